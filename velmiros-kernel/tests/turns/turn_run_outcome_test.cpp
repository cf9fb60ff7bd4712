// The account a finished turn writes into its telemetry run: its fourteen members, the reply cut
// at 200,000 characters or redacted to its length, and numbers that cannot be written as null.
#include "velmiros/kernel/turns/turn_run_outcome.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace velmiros::kernel {
namespace {

TEST(TurnRunOutcomeTest, TheAccountHoldsItsFourteenMembersAndCutsOrRedactsTheReply) {
  runtime::AgentLoopResult result;
  result.iterations = 3;
  result.total_usage.input_tokens = 10;
  result.total_usage.output_tokens = 4;
  result.latency_ms = 250;
  result.fallback_model = "backup";
  // JSON has no infinity, and nlohmann would hold one as a number whose is_null() is false. The
  // null checks below therefore pass only if the account puts a real null in place of this score
  // and of the NaN cost.
  result.compression_semantic_score = std::numeric_limits<float>::infinity();
  std::string reply;
  // Each é is two bytes in UTF-8, so the reply is 200,001 characters or 400,002 bytes, one
  // character over the limit. The cut must drop exactly one character and leave 400,000 bytes.
  for (int i = 0; i < 200001; ++i) reply += "\u00e9";
  result.response = reply;

  auto outcome = turn_outcome_json(result, {.model = "main",
                                            .provider = "openai",
                                            .usage_event_id = "u-1",
                                            .estimated_cost_usd = std::nan("")});
  std::vector<std::string> keys;
  for (const auto& [key, value] : outcome.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "actual_model", "actual_provider", "compression_savings_pct",
                      "eco_semantic_score", "estimated_cost_usd", "graph_memory_receipt",
                      "iterations", "latency_ms", "llm_fallback_note", "outcome", "response",
                      "silent", "total_usage", "usage_event_id"}));
  // The fallback model that answered counts over the requested "main", while the provider still
  // comes from the options.
  EXPECT_EQ(outcome["actual_model"], "backup");
  EXPECT_EQ(outcome["actual_provider"], "openai");
  EXPECT_TRUE(outcome["eco_semantic_score"].is_null());
  EXPECT_TRUE(outcome["estimated_cost_usd"].is_null());
  EXPECT_EQ(outcome["outcome"], "Completed");
  EXPECT_EQ(outcome["usage_event_id"], "u-1");
  EXPECT_EQ(outcome["total_usage"]["input_tokens"], 10);
  // Cut by characters: 200,000 two-byte characters stay whole.
  EXPECT_EQ(outcome["response"].get<std::string>().size(), 400000u);

  auto redacted = turn_outcome_json(result, {.redact = true});
  // Redaction reports the full length in characters, taken before any cut: 200,001, not 200,000
  // and not the 400,002 bytes.
  EXPECT_EQ(redacted["response"], (nlohmann::json{{"chars", 200001}, {"redacted", true}}));
  EXPECT_TRUE(redacted["usage_event_id"].is_null());
  EXPECT_EQ(redacted["actual_model"], "backup");
  EXPECT_TRUE(redacted["actual_provider"].is_null());
}

}  // namespace
}  // namespace velmiros::kernel
