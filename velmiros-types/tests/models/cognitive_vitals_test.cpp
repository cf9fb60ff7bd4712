// The cognitive vitals record: its six keys read and written, and the values refused.
#include "velmiros/types/models/cognitive_vitals.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmiros::types {
namespace {

// Turns JSON text into a vitals record and back into ordered JSON. The keys arrive shuffled beside
// an unknown one, yet the written text has its own fixed order and drops `other`. The second test
// covers an incomplete record, a wrongly cased variant and a fractional count.
TEST(CognitiveVitals, ReadsAndWritesAllSixKeys) {
  auto vitals = read_json_text<CognitiveVitals>(
      R"({"sample_tokens":12,"phase":"reasoning:0.8","gate":"warn","trust":1.5,
          "mean_logprob":1,"entropy":0.25,"other":true})");
  ASSERT_TRUE(vitals) << vitals.error().json_text();
  EXPECT_EQ(vitals->gate, VitalsGate::Warn);
  EXPECT_EQ(vitals->trust, 1.5f);  // taken as it comes
  // The integer 1 read for `mean_logprob` comes back as 1.0.
  EXPECT_EQ(write_ordered_json(*vitals).dump(),
            R"({"gate":"warn","phase":"reasoning:0.8","trust":1.5,"mean_logprob":1.0,)"
            R"("entropy":0.25,"sample_tokens":12})");
}

TEST(CognitiveVitals, Refusals) {
  // Five keys are absent here; the error names `phase`, the first of them in written order.
  EXPECT_EQ(read_json_text<CognitiveVitals>(R"({"gate":"pass"})").error().message,
            "missing field `phase`");
  EXPECT_FALSE(read_json_text<CognitiveVitals>(
      R"({"gate":"Pass","phase":"","trust":0,"mean_logprob":0,"entropy":0,"sample_tokens":0})"));
  EXPECT_FALSE(read_json_text<CognitiveVitals>(
      R"({"gate":"pass","phase":"","trust":0,"mean_logprob":0,"entropy":0,"sample_tokens":1.5})"));
}

}  // namespace
}  // namespace velmiros::types
