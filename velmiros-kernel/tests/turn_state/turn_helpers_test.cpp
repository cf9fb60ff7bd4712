// Routing by complexity, the one-shot and process-wide tables of a turn, session records, and the
// efficient-mode resolution with the circuit breaker and the damping rules.
#include "velmiros/kernel/turn_state/turn_helpers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::kernel {
namespace {

// Each text becomes one user message, in order. The list is taken by value so that its strings can
// be moved into the request, and an empty list gives a request without messages whose system
// prompt can then be tested alone.
runtime::CompletionRequest request_of(std::vector<std::string> texts) {
  runtime::CompletionRequest request;
  for (auto& t : texts) request.messages.push_back(types::Message{types::Role::user, std::move(t)});
  return request;
}

TEST(RouteModel, ScoreAndTiers) {
  // Three messages, 400 bytes in all, the last with a code fence and "def ": 2*30 + 100.
  auto coded = request_of(
      {std::string(150, 'a'), std::string(150, 'b'), "```py\ndef " + std::string(90, 'c')});
  // The last text is 10 bytes of fence and "def " plus 90 of filler, so the total is 150 + 150 +
  // 100 = 400 bytes. At four bytes a point that is 100, and the two code markers add 30 each.
  EXPECT_EQ(request_complexity_score(coded), 160u);

  auto ten = request_of(std::vector<std::string>(10, ""));
  auto twenty = request_of(std::vector<std::string>(20, ""));
  EXPECT_EQ(request_complexity_score(ten), 0u);
  // Only the number of messages differs from the case of ten, so the ten further messages account
  // for the whole 150, or 15 each on average.
  EXPECT_EQ(request_complexity_score(twenty), 150u);

  auto sys = request_of({});
  sys.system = std::string(500, 's');
  EXPECT_EQ(request_complexity_score(sys), 0u);
  // A system prompt of 500 bytes costs nothing, and the ten bytes beyond it add one point. Counted
  // like message text, at four bytes a point, the prompt would score far more.
  sys.system = std::string(510, 's');
  EXPECT_EQ(request_complexity_score(sys), 1u);

  types::ModelRoutingConfig routing;
  routing.simple_threshold = 100;
  routing.complex_threshold = 300;
  using types::TaskComplexity;
  // Both thresholds belong to the tier above them: 99 is still Simple while 100 is Medium, and 299
  // is Medium while 300 is Complex. At least one row has to name std::pair, since the type of the
  // list can't be deduced from bare braces.
  for (auto [score, tier] : {std::pair{99u, TaskComplexity::Simple},
                             {100u, TaskComplexity::Medium},
                             {299u, TaskComplexity::Medium},
                             {300u, TaskComplexity::Complex}}) {
    // Plain filler has no code markers, so its length alone sets the score: 99 * 4 = 396 bytes
    // give 99.
    auto r = request_of({std::string(score * 4, 'x')});
    EXPECT_EQ(route_model(routing, r).first, tier) << score;
  }
}

TEST(TurnTables, OneShotContextsTracesAndMissions) {
  TurnTables tables;
  const auto agent = base::new_uuid_v4();
  tables.set_pending_orchestration_context(agent, types::OrchestrationContext{});
  // A context with nothing but default fields still counts as pending. Taking it also removes it,
  // so the second take finds nothing.
  EXPECT_TRUE(tables.take_pending_orchestration_context(agent));
  EXPECT_FALSE(tables.take_pending_orchestration_context(agent));

  tables.in_flight_insert("t1");
  EXPECT_TRUE(tables.in_flight_contains("t1"));
  EXPECT_EQ(tables.in_flight_remove("t1"), "t1");
  // Removing an id twice is harmless: the second call reports that nothing was there.
  EXPECT_EQ(tables.in_flight_remove("t1"), std::nullopt);

  // The attribution functions are free functions and don't go through `tables`, so their rows
  // outlive this object. A blank first id records nothing.
  register_mission_attribution("a1", "   ", "f");
  EXPECT_EQ(mission_attribution_for("a1"), std::nullopt);
  // A blank second id doesn't reject the row; it is stored as absent, while the first id keeps its
  // spaces.
  register_mission_attribution("a1", " m1 ", " ");
  auto row = mission_attribution_for("a1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->first, " m1 ");
  EXPECT_EQ(row->second, std::nullopt);
  // Ids are kept as given: usage is attributed under the mission's own id.
  register_mission_attribution("a1", " m1 ", " f1 ");
  row = mission_attribution_for("a1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->second, " f1 ");
  // A blank first id leaves the earlier row as it was, so registering a blank can't be used to
  // clear. Only the call below removes the row, which also keeps it from reaching later tests in
  // the same process.
  register_mission_attribution("a1", "\t", "f2");
  EXPECT_EQ(mission_attribution_for("a1")->second, " f1 ");
  clear_mission_attribution("a1");
  EXPECT_EQ(mission_attribution_for("a1"), std::nullopt);
}

TEST(TurnTables, SessionRecordsAndWorkspaces) {
  test_support::TestDir home;
  auto memory = memory::open_memory_substrate(home.path() / "m.db", 0.1f, {});
  ASSERT_TRUE(memory);
  const auto agent = base::new_uuid_v4();
  auto session = create_session_record(**memory, agent, "work");
  ASSERT_TRUE(session);
  auto loaded = (*memory)->sessions().get_session(session->id);
  // Two checks are needed before the double dereference below: the outer one for a call that
  // failed, the inner one for a session that wasn't found.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->label, "work");
  EXPECT_TRUE(append_canonical_session(**memory, agent, {types::Message{types::Role::user, "hi"}}));

  types::KernelConfig config;
  config.home_dir = "/h";
  EXPECT_EQ(effective_workspaces_dir(config), std::filesystem::path("/h/workspaces"));
  // Once set, this directory takes precedence over the one derived from home_dir.
  config.workspaces_dir = "/w";
  EXPECT_EQ(effective_workspaces_dir(config), std::filesystem::path("/w"));
}

// Drives EfficientModeState with scores and time held by the fixture. The callbacks capture `this`
// and read the members when called, so a test can change `scores` after construction and the next
// resolve sees it. Time stands still unless a test moves `clock`.
struct EcoFixture : ::testing::Test {
  std::vector<float> scores;
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
  EfficientModeState state{[this](const base::Uuid&, std::size_t) { return scores; },
                           [this] { return clock; }};
  types::KernelConfig config;
  const base::Uuid agent = base::new_uuid_v4();

  // The resolved mode is read back from the manifest, where the call writes it, so a manifest that
  // is used again carries the earlier result into the next call.
  std::string resolve(types::AgentManifest& manifest, const types::AdaptiveEcoConfig& eco) {
    state.resolve_efficient_mode(config, eco, nullptr, manifest, "hello", std::nullopt, agent);
    return manifest.metadata["efficient_mode"].get<std::string>();
  }
};

TEST_F(EcoFixture, InactiveAdaptiveEcoKeepsTheRequestedMode) {
  types::AgentManifest manifest;
  types::AdaptiveEcoConfig eco;
  EXPECT_EQ(resolve(manifest, eco), "off");
  EXPECT_FALSE(manifest.metadata.contains("adaptive_eco"));

  // A fresh manifest with no mode of its own shows that the value comes from the orchestration
  // context.
  types::AgentManifest from_context;
  types::OrchestrationContext context;
  context.efficient_mode = "aggressive";
  state.resolve_efficient_mode(config, eco, nullptr, from_context, "x", context, agent);
  EXPECT_EQ(from_context.metadata["efficient_mode"], "aggressive");
}

TEST_F(EcoFixture, CircuitBreakerStepsDownAndIsRecorded) {
  types::AgentManifest manifest;
  manifest.metadata["efficient_mode"] = "Adaptive";
  types::AdaptiveEcoConfig eco;  // not enabled: "adaptive" switches it on for the call
  // The test sets neither floor nor window, so whether these scores trip the breaker depends on
  // the config's defaults. A change to those can alter the outcome here.
  scores = {0.5f, 0.6f, 0.7f, 0.95f};
  EXPECT_EQ(resolve(manifest, eco), "off");  // balanced stepped down
  const auto& snap = manifest.metadata["adaptive_eco"];
  EXPECT_TRUE(snap["circuit_breaker_tripped"].get<bool>());
  EXPECT_EQ(snap["base_mode_before_circuit"], "balanced");
  const auto reasons = snap["reason_codes"].get<std::vector<std::string>>();
  // The codes are searched for one by one, so further codes or another order don't break the test.
  EXPECT_NE(std::ranges::find(reasons, "user_mode:efficient_mode_adaptive"), reasons.end());
  EXPECT_NE(std::ranges::find(reasons, "circuit_breaker:semantic_floor"), reasons.end());

  // A base mode of off never trips.
  types::AgentManifest off;
  off.metadata["efficient_mode"] = "off";
  // With adaptive eco enabled a snapshot is written even for "off". Without one, reading the flag
  // below would throw on a null value. The low scores from above are still in place, so it is the
  // base mode that prevents the trip.
  eco.enabled = true;
  EXPECT_EQ(resolve(off, eco), "off");
  EXPECT_FALSE(off.metadata["adaptive_eco"]["circuit_breaker_tripped"].get<bool>());
  EXPECT_FALSE(off.metadata["adaptive_eco"].contains("base_mode_before_circuit"));
}

}  // namespace
}  // namespace velmiros::kernel
