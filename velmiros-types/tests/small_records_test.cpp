// Small records with a fixed wire form: the workflow step mode, the procedure verification
// block, the secrets catalog query and the adaptive-eco records.
#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmiros/types/api/secrets_catalog_query.hpp"
#include "velmiros/types/learning/procedure_verification.hpp"
#include "velmiros/types/models/adaptive_eco_records.hpp"
#include "velmiros/types/orchestration/workflow_step_mode.hpp"

namespace velmiros::types {
namespace {

// Each expected value is the dumped text, so member order and explicit nulls count as well as the
// values. Modes without settings are written as a bare string, the others as an object whose
// single key names the mode.
TEST(StepMode, JsonForm) {
  using M = StepMode;
  struct Case {
    StepMode mode;
    std::string_view json;
  };
  // The two Adaptive rows keep an absent allowlist apart from an empty one: `{}` is written as
  // null, an empty vector as `[]`. An unset max_tokens is likewise written as null, not left out.
  const Case cases[] = {
      {M{M::Sequential{}}, R"("sequential")"},
      {M{M::FanOut{}}, R"("fan_out")"},
      {M{M::Collect{}}, R"("collect")"},
      {M{M::Conditional{"score > 3"}}, R"({"conditional":{"condition":"score > 3"}})"},
      {M{M::Loop{3, "DONE"}}, R"({"loop":{"max_iterations":3,"until":"DONE"}})"},
      {M{M::Adaptive{5, {}, true, {}}},
       R"({"adaptive":{"max_iterations":5,"tool_allowlist":null,"allow_subagents":true,)"
       R"("max_tokens":null}})"},
      {M{M::Adaptive{5, std::vector<std::string>{}, false, 100}},
       R"({"adaptive":{"max_iterations":5,"tool_allowlist":[],"allow_subagents":false,)"
       R"("max_tokens":100}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(step_mode_json(c.mode).dump(), c.json);
}

TEST(ProcedureVerification, JsonForm) {
  // The first inner list is the checks, the second the success criteria. An empty list still
  // appears as `[]`.
  EXPECT_EQ(procedure_verification_json({{"tests pass"}, {}}).dump(),
            R"({"checks":["tests pass"],"success_criteria":[]})");
}

TEST(SecretsCatalogQuery, Reading) {
  struct Case {
    std::string_view query;
    SecretsCatalogQuery expected;
  };
  // Expected values give the tool first, then the agent. Unknown keys such as `page` are skipped,
  // and so is the empty pair in `&&`. `for_tool=` yields an empty string, which differs from an
  // absent value. In `a+b%2Fc` the plus becomes a space and `%2F` a slash, giving `a b/c`.
  // Malformed escapes stay as typed, while `%FF` decodes to a byte that is not valid UTF-8 and
  // becomes U+FFFD, the three bytes EF BF BD.
  const Case cases[] = {
      {"", {}},
      {"for_tool=web_search&page=2", {"web_search", {}}},
      {"for_agent=a+b%2Fc&&for_tool=", {"", "a b/c"}},
      {"for_tool=%zz%4", {"%zz%4", {}}},
      {"for_tool=%FF", {"\xEF\xBF\xBD", {}}},
  };
  for (const auto& c : cases) {
    auto r = read_secrets_catalog_query(c.query);
    // ASSERT stops the test here, because dereferencing a failed result below would be undefined.
    // The streamed message is evaluated on failure alone, so `error()` is not called on a good
    // result.
    ASSERT_TRUE(r) << c.query << ": " << r.error().message;
    EXPECT_EQ(*r, c.expected) << c.query;
  }
  auto twice = read_secrets_catalog_query("for_agent=a&for_agent=b");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `for_agent`");
}

TEST(AdaptiveEco, ReportsWriteEveryMemberInOrder) {
  EXPECT_EQ(write_adaptive_eco_summary({"7d", 10, 2, 1, 0}).dump(),
            R"({"window":"7d","events":10,"shadow_mismatch_turns":2,"circuit_breaker_trips":1,)"
            R"("hysteresis_blocks":0})");

  AdaptiveEcoReplayReport report;
  report.window = "all";
  // JSON has no NaN or infinity, so both must come out as null, while the finite 0.25 and 0.5 pass
  // through unchanged.
  report.shadow_mismatch_rate = std::nan("");
  report.effective_mode_flip_rate = 0.25;
  report.adaptive_confidence_p50 = INFINITY;
  report.adaptive_confidence_mean = 0.5;
  nlohmann::ordered_json json = write_adaptive_eco_replay_report(report);
  ASSERT_EQ(json.size(), 20u);
  // ordered_json keeps insertion order, so the first and last keys pin the ends of the written
  // order.
  EXPECT_EQ(json.begin().key(), "window");
  EXPECT_EQ((--json.end()).key(), "adaptive_confidence_bucket_high");
  EXPECT_TRUE(json["shadow_mismatch_rate"].is_null());
  // The three semantic members were not set above, so their defaults must be written as null too.
  EXPECT_TRUE(json["compression_semantic_p50"].is_null());
  EXPECT_TRUE(json["compression_semantic_p95"].is_null());
  EXPECT_TRUE(json["compression_semantic_mean"].is_null());
  EXPECT_TRUE(json["adaptive_confidence_p50"].is_null());
  EXPECT_EQ(json["adaptive_confidence_mean"], 0.5);
  EXPECT_EQ(json["effective_mode_flip_rate"], 0.25);
  EXPECT_EQ(json.dump().find("NaN"), std::string::npos);
}

TEST(AdaptiveEco, TurnSnapshotReading) {
  // `future_key` must be ignored, and the two members checked last are left out of the input and
  // must read as unset or false.
  auto r = read_json_text<AdaptiveEcoTurnSnapshot>(
      R"({"effective_mode": "balanced", "recommended_mode": "aggressive", "reason_codes": ["x"],
          "provider": "openai", "model": "gpt-4o", "cache_capability": "explicit_prompt_cache",
          "shadow_only": true, "enforce": false, "cache_prompt_streak": 3, "future_key": 1})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->effective_mode, "balanced");
  EXPECT_EQ(r->cache_prompt_streak, 3u);
  EXPECT_FALSE(r->base_mode_before_circuit);
  EXPECT_FALSE(r->circuit_breaker_tripped);

  auto wrong = read_json_text<AdaptiveEcoTurnSnapshot>("7");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message,
            "invalid type: integer `7`, expected struct AdaptiveEcoTurnSnapshot");
  auto missing = read_json_text<AdaptiveEcoTurnSnapshot>(R"({"effective_mode": "off"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `recommended_mode`");
  // A record can also be given as an array, matched by position: the ninth of these twelve
  // elements, `none`, lands in cache_capability.
  auto positional = read_json_text<AdaptiveEcoTurnSnapshot>(
      R"(["off", "off", null, false, false, [], "p", "m", "none", null, false, false])");
  ASSERT_TRUE(positional) << positional.error().message;
  EXPECT_EQ(positional->cache_capability, "none");
}

}  // namespace
}  // namespace velmiros::types
