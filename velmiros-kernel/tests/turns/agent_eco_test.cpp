// Eco mode helpers: parsing, cache classes, the circuit breaker, the TTL stretch, the
// structured-payload guard and the change gate.
#include "velmiros/kernel/turns/agent_eco.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace velmiros::kernel {
namespace {

TEST(AgentEcoTest, ModesAndCacheClasses) {
  EXPECT_EQ(parse_efficient_mode("  Aggressive "), "aggressive");
  EXPECT_EQ(parse_efficient_mode(""), "off");
  // An unrecognised word gives "balanced", not "off". "offbeat" below still gives "off", so the
  // match isn't on the whole word.
  EXPECT_EQ(parse_efficient_mode("maybe"), "balanced");
  EXPECT_EQ(parse_efficient_mode("offbeat"), "off");
  // Stepping down moves one level at a time, from aggressive to balanced and from balanced to off.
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
  // All four scores fit in the window of 5. Two of them, 0.7 and 0.75, lie below the floor of 0.8,
  // which just meets the minimum of 2, so the mode drops one level.
  auto tripped = eco_circuit_breaker("aggressive", config, {0.9f, 0.7f, 0.75f, 0.95f});
  EXPECT_EQ(tripped.mode, "balanced");
  EXPECT_TRUE(tripped.tripped);
  EXPECT_FALSE(eco_circuit_breaker("off", config, {0.1f, 0.1f}).tripped);
  // The same two low scores would meet the minimum, but with the breaker disabled the mode passes
  // through unchanged.
  config.circuit_breaker_enabled = false;
  EXPECT_EQ(eco_circuit_breaker("aggressive", config, {0.1f, 0.1f}).mode, "aggressive");

  // The results fit a stretch of 10% per step with two limits. Three steps turn 300 into 390;
  // twelve would give 660 but stop at double, 600; and 60000 with five would give 90000 but is cut
  // to 86400, one day in seconds.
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
  // Each replacement swaps three characters for three, so the message stays 200 long and now holds
  // an opening and a closing fence, which brings in the structured-payload guard.
  message.replace(10, 3, "```");
  message.replace(100, 3, "```");
  auto r = recommend_eco_mode(config, manifest, message, nullptr, false);
  EXPECT_EQ(r.provider, "anthropic");
  EXPECT_EQ(r.base_mode, "aggressive");
  EXPECT_EQ(r.recommended_mode, "balanced");
  // The whole list is compared, so the order of the codes matters as well as their presence.
  EXPECT_EQ(r.reason_codes,
            (std::vector<std::string>{
                "adaptive_eco:v2_vesk_compression", "provider_capability:explicit_prompt_cache",
                "pricing_unresolved_for_model", "structured_payload_guard:cap_aggressive",
                "shadow_only:enforce_off"}));
  manifest.metadata["efficient_mode"] = "off";
  auto off = recommend_eco_mode(config, manifest, "a long prose message", nullptr, true);
  EXPECT_EQ(off.recommended_mode, "off");
  EXPECT_EQ(off.cache_prompt_streak, 1u);
  // The streak goes from 1 to 2 although the message text changed and the test passes in no
  // counter, so the count is kept between calls.
  EXPECT_EQ(recommend_eco_mode(config, manifest, "again", nullptr, true).cache_prompt_streak, 2u);
}

TEST(AgentEcoTest, ChangeGateNeedsConsecutiveTurns) {
  EcoChangeGate gate;
  auto agent = base::new_uuid_v4();
  EXPECT_TRUE(gate.gate(agent, "off", "balanced", 3).blocked);
  EXPECT_TRUE(gate.gate(agent, "off", "balanced", 3).blocked);
  EXPECT_TRUE(gate.gate(agent, "off", "aggressive", 3).blocked);  // restarts the count
  EXPECT_TRUE(gate.gate(agent, "off", "aggressive", 3).blocked);
  // Aggressive was proposed twice just before, so this third turn in a row meets the required 3.
  // The two earlier balanced turns don't count towards it.
  auto passed = gate.gate(agent, "off", "aggressive", 3);
  EXPECT_FALSE(passed.blocked);
  EXPECT_EQ(passed.mode, "aggressive");
  // With a requirement of 1 the first proposal is enough, so a change passes at once.
  EXPECT_FALSE(gate.gate(agent, "off", "balanced", 1).blocked);
}

}  // namespace
}  // namespace velmiros::kernel
