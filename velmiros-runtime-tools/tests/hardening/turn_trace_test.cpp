// The turn trace event's members and the switches of reply compression.
#include "velmiros/runtime/hardening/turn_trace.hpp"

#include <gtest/gtest.h>
#include <cmath>
#include <nlohmann/json.hpp>

#include "test_env.hpp"

namespace velmiros::runtime {
namespace {

using nlohmann::json;

TEST(TurnTraceEvent, CarriesTheTraceCompressionAndEcoStateItIsGiven) {
  // Parts that are not given are left out of the event and do not appear as null.
  EXPECT_EQ(build_turn_trace_event("a1", std::nullopt, std::nullopt, std::nullopt),
            (json{{"agent_id", "a1"}}));
  // A context whose trace_id is empty counts as no trace, so the event has no trace_id member.
  types::OrchestrationContext empty_trace;
  EXPECT_EQ(build_turn_trace_event("a1", empty_trace, std::nullopt, std::nullopt),
            (json{{"agent_id", "a1"}}));

  types::OrchestrationContext context;
  context.trace_id = "t-9";
  vesk::compression::CompressionMetrics metrics;
  metrics.original_tokens = 100;
  metrics.compressed_tokens = 60;
  metrics.tokens_saved = 40;
  metrics.elapsed_ms = 3;
  // JSON has no NaN, so this value must arrive as null. The preservation score is never set at
  // this stage and becomes null as well.
  metrics.savings_pct = std::nanf("");
  const json event = build_turn_trace_event("a1", context, metrics, json::array({1, "x"}));
  EXPECT_EQ(event, (json{{"agent_id", "a1"},
                         {"trace_id", "t-9"},
                         {"adaptive_eco", json::array({1, "x"})},
                         {"compression",
                          {{"mode", "off"},
                           {"original_tokens_est", 100},
                           {"compressed_tokens_est", 60},
                           {"tokens_saved_est", 40},
                           {"savings_ratio_pct", nullptr},
                           {"semantic_preservation_score", nullptr},
                           {"elapsed_ms", 3}}}}));
  // The exact text is pinned too. nlohmann::json keeps the members of an object sorted by key, so
  // the order does not depend on how the event is built.
  EXPECT_EQ(event.dump(),
            R"({"adaptive_eco":[1,"x"],"agent_id":"a1","compression":{"compressed_tokens_est":60,)"
            R"("elapsed_ms":3,"mode":"off","original_tokens_est":100,"savings_ratio_pct":null,)"
            R"("semantic_preservation_score":null,"tokens_saved_est":40},"trace_id":"t-9"})");
  // The comparison above cannot show this, because nlohmann::json holds a signed 100 and an
  // unsigned 100 to be equal.
  for (const char* count :
       {"original_tokens_est", "compressed_tokens_est", "tokens_saved_est", "elapsed_ms"}) {
    EXPECT_TRUE(event["compression"][count].is_number_unsigned()) << count;
  }
  metrics.mode = vesk::compression::EfficientMode::Balanced;
  metrics.savings_pct = 40.0f;
  // 0.75 is exact in binary, so the float still equals the double 0.75 in the check below. A value
  // such as 0.7 would not.
  metrics.semantic_preservation_score = 0.75f;
  const json scored = build_turn_trace_event("a1", std::nullopt, metrics, std::nullopt);
  EXPECT_EQ(scored["compression"]["mode"], "balanced");
  EXPECT_TRUE(scored["compression"]["savings_ratio_pct"].is_number_float());
  EXPECT_EQ(scored["compression"]["semantic_preservation_score"], 0.75);
}

TEST(OutputCompression, OnlyTheSwitchAndARecognisedModeCompress) {
  // The reply is long and full of filler, so that a mode which compresses has something to remove.
  // With a terse reply an unchanged result would say nothing about the switch.
  std::string reply;
  for (int i = 0; i < 40; ++i) {
    reply +=
        "Basically, I would really like to say that the actual result is essentially that "
        "the build has definitely completed and it is really quite successful in the end. ";
  }
  struct Row {
    std::map<std::string, std::string, std::less<>> env;
    bool changed;
  };
  // The switch alone is enough: with " TRUE " and no mode the reply is compressed by the default
  // mode. An unknown mode such as "fast" does not fall back to that default but leaves the reply
  // as it is.
  const std::vector<Row> rows = {
      {{}, false},
      {{{"VESK_OUTPUT_COMPRESSION", "2"}}, false},
      {{{"VESK_OUTPUT_COMPRESSION", ""}}, false},
      {{{"VESK_OUTPUT_COMPRESSION", " TRUE "}}, true},
      {{{"VESK_OUTPUT_COMPRESSION", "on"}, {"VESK_OUTPUT_COMPRESSION_MODE", "ultra eco"}}, true},
      {{{"VESK_OUTPUT_COMPRESSION", "on"}, {"VESK_OUTPUT_COMPRESSION_MODE", "eco off"}}, false},
      {{{"VESK_OUTPUT_COMPRESSION", "on"}, {"VESK_OUTPUT_COMPRESSION_MODE", "fast"}}, false},
  };
  for (const Row& row : rows) {
    const std::string out = apply_output_compression(reply, test_env(row.env));
    EXPECT_EQ(out != reply, row.changed) << out;
  }
  // A blank reply comes back with its spaces, even with the switch on.
  EXPECT_EQ(apply_output_compression("   ", test_env({{"VESK_OUTPUT_COMPRESSION", "1"}})), "   ");
}

}  // namespace
}  // namespace velmiros::runtime
