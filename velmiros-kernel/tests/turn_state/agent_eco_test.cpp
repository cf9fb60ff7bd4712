// Eco mode helpers: parsing, cache classes, the circuit breaker, the TTL stretch, the
// structured-payload guard, the change gate and the usage row of a turn's decision.
#include "velmiros/kernel/turn_state/agent_eco.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

namespace velmiros::kernel {
namespace {

// Parsing ignores outer spaces and letter case. Empty text means "off" and an unknown word
// "balanced", yet "offbeat" is taken as "off".
TEST(AgentEcoTest, ModesAndCacheClasses) {
  EXPECT_EQ(parse_efficient_mode("  Aggressive "), "aggressive");
  EXPECT_EQ(parse_efficient_mode(""), "off");
  EXPECT_EQ(parse_efficient_mode("maybe"), "balanced");
  EXPECT_EQ(parse_efficient_mode("offbeat"), "off");
  // Stepping down goes one level at a time, from aggressive to balanced to off.
  EXPECT_EQ(step_down_eco_mode("balanced"), "off");
  EXPECT_EQ(step_down_eco_mode("aggressive"), "balanced");
  EXPECT_EQ(provider_cache_capability(" OpenRouter "), "routed_provider_dependent");
  EXPECT_EQ(provider_cache_capability("azure"), "unknown");
}

TEST(AgentEcoTest, CircuitBreakerAndTtl) {
  types::AdaptiveEcoConfig config;
  config.circuit_breaker_window = 5;
  config.semantic_floor = 0.8f;
  config.circuit_breaker_min_below_floor = 2;
  // Two of the four scores, 0.7 and 0.75, lie under the floor of 0.8, which reaches the minimum of
  // two. The window of five takes in all four. The mode drops by one step, not straight to "off".
  auto tripped = eco_circuit_breaker("aggressive", config, {0.9f, 0.7f, 0.75f, 0.95f});
  EXPECT_EQ(tripped.mode, "balanced");
  EXPECT_TRUE(tripped.tripped);
  // "off" has no lower step, so even two scores far under the floor do not trip it.
  EXPECT_FALSE(eco_circuit_breaker("off", config, {0.1f, 0.1f}).tripped);
  config.circuit_breaker_enabled = false;
  EXPECT_EQ(eco_circuit_breaker("aggressive", config, {0.1f, 0.1f}).mode, "aggressive");

  // The figures fit a tenth more for each unit of the second argument, up to double: 300 × 1.3 =
  // 390, while 12 would give 660 and stops at 600. 60000 × 1.5 = 90000 stops at the upper bound of
  // 86400.
  EXPECT_EQ(effective_cache_ttl(300, 3), 390u);
  EXPECT_EQ(effective_cache_ttl(300, 12), 600u);
  EXPECT_EQ(effective_cache_ttl(60000, 5), 86400u);
}

TEST(AgentEcoTest, RecommendationReasonsAndStructuredGuard) {
  types::AdaptiveEcoConfig config;
  types::AgentManifest manifest;
  manifest.name = "eco-guard";
  manifest.model.provider = " anthropic ";
  manifest.metadata["efficient_mode"] = "aggressive";
  std::string message(200, 'x');
  // Each replacement swaps three characters for three, so the message stays at 200 while it gains
  // an opening and a closing fence. That pair is what makes the guard cap "aggressive" at
  // "balanced".
  message.replace(10, 3, "```");
  message.replace(100, 3, "```");
  auto r = recommend_eco_mode(config, manifest, message, nullptr, false);
  EXPECT_EQ(r.provider, "anthropic");
  EXPECT_EQ(r.base_mode, "aggressive");
  EXPECT_EQ(r.recommended_mode, "balanced");
  // Compared as a vector, so the order of the reasons counts as well as their presence.
  EXPECT_EQ(r.reason_codes,
            (std::vector<std::string>{
                "adaptive_eco:v2_vesk_compression", "provider_capability:explicit_prompt_cache",
                "pricing_unresolved_for_model", "structured_payload_guard:cap_aggressive",
                "shadow_only:enforce_off"}));
  manifest.metadata["efficient_mode"] = "off";
  auto off = recommend_eco_mode(config, manifest, "a long prose message", nullptr, true);
  EXPECT_EQ(off.recommended_mode, "off");
  // The streak is carried from call to call: this call gives 1 and the next one 2, so the two may
  // not change places.
  EXPECT_EQ(off.cache_prompt_streak, 1u);
  EXPECT_EQ(recommend_eco_mode(config, manifest, "again", nullptr, true).cache_prompt_streak, 2u);
}

TEST(AgentEcoTest, ChangeGateNeedsConsecutiveTurns) {
  EcoChangeGate gate;
  auto agent = base::new_uuid_v4();
  EXPECT_TRUE(gate.gate(agent, "off", "balanced", 3).blocked);
  EXPECT_TRUE(gate.gate(agent, "off", "balanced", 3).blocked);
  EXPECT_TRUE(gate.gate(agent, "off", "aggressive", 3).blocked);  // restarts the count
  EXPECT_TRUE(gate.gate(agent, "off", "aggressive", 3).blocked);
  // The third "aggressive" in a row passes. The two "balanced" turns before it do not count
  // towards it, since another proposal begins the count again.
  auto passed = gate.gate(agent, "off", "aggressive", 3);
  EXPECT_FALSE(passed.blocked);
  EXPECT_EQ(passed.mode, "aggressive");
  // With one turn required, a new proposal passes at once.
  EXPECT_FALSE(gate.gate(agent, "off", "balanced", 1).blocked);
}

TEST(AgentEcoTest, TheEventRowComesFromTheTurnsSnapshot) {
  const nlohmann::json snapshot = {{"effective_mode", "Balanced"},
                                   {"recommended_mode", "aggressive"},
                                   {"reason_codes", {"user_mode:efficient_mode_adaptive"}},
                                   {"provider", "openai"},
                                   {"model", "gpt-4o"},
                                   {"cache_capability", "implicit_automatic"},
                                   {"input_price_per_million", 2.5},
                                   {"shadow_only", false},
                                   {"enforce", true}};
  struct Case {
    const char* what;
    nlohmann::json snapshot;
    bool enabled;
    bool recorded;
  };
  // Each helper changes a copy of the full snapshot, so a case differs from it in one member only.
  auto with = [&](const char* key, nlohmann::json value) {
    auto changed = snapshot;
    changed[key] = std::move(value);
    return changed;
  };
  auto without = [&](const char* key) {
    auto changed = snapshot;
    changed.erase(key);
    return changed;
  };
  // Either the switch or the user's reason code is enough for a row. The code has to match
  // exactly: a longer one or one in capitals does not count. Without "enforce" there is no row
  // even with the switch on.
  const Case cases[] = {
      {"asked for by the user", snapshot, false, true},
      {"switched on", with("reason_codes", nlohmann::json::array()), true, true},
      {"a reason that only begins so", with("reason_codes", {"user_mode:efficient_mode_adaptive2"}),
       false, false},
      {"in capitals", with("reason_codes", {"USER_MODE:EFFICIENT_MODE_ADAPTIVE"}), false, false},
      {"no enforce member", without("enforce"), true, false},
  };
  for (const auto& c : cases) {
    types::AgentManifest manifest;
    manifest.metadata["adaptive_eco"] = c.snapshot;
    auto event = adaptive_eco_event_of(manifest, c.enabled);
    EXPECT_EQ(event.has_value(), c.recorded) << c.what;
  }
  types::AgentManifest manifest;
  // No snapshot in the metadata, no row, even when switched on.
  EXPECT_FALSE(adaptive_eco_event_of(manifest, true));
  manifest.metadata["adaptive_eco"] = snapshot;
  // The switch is off, so this row rests on the reason code alone.
  auto event = adaptive_eco_event_of(manifest, false);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->cache_capability, "implicit_automatic");
  EXPECT_EQ(event->provider, "openai");
  EXPECT_EQ(event->model, "gpt-4o");
  EXPECT_EQ(event->input_price_per_million, 2.5);
  EXPECT_TRUE(event->enforce);
  EXPECT_FALSE(event->shadow_only);
  // The snapshot does not name this member; it reads as false, and the row is still made.
  EXPECT_FALSE(event->circuit_breaker_tripped);
}

}  // namespace
}  // namespace velmiros::kernel
