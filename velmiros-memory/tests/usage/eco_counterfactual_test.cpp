// The eco counterfactual record: the mandatory members alone and the full form, keys in
// ascending order as every JSON object of the usage records.
#include "velmiros/memory/usage/eco_counterfactual.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmiros::memory {
namespace {

TEST(EcoCounterfactualTest, MandatoryMembersOnlyAndFullForm) {
  EcoCounterfactual c{
      .applied_mode = "off", .original_tokens_est = 100, .applied_compressed_tokens_est = 100};
  EXPECT_EQ(
      eco_counterfactual_json(c),
      R"({"applied_compressed_tokens_est":100,"applied_mode":"off","original_tokens_est":100,)"
      R"("vs_off_savings_pct":0,"vs_off_tokens_saved":0})");
  c.applied_mode = "balanced";
  c.vs_off_tokens_saved = 40;
  c.vs_off_savings_pct = 40;
  c.recommended_mode = "aggressive";
  c.recommended_compressed_tokens_est = 50;
  c.tokens_saved_delta_recommended_minus_applied = -10;
  c.balanced_compressed_tokens_est = 60;
  c.aggressive_extra_tokens_saved_vs_balanced = 10;
  EXPECT_EQ(
      eco_counterfactual_json(c),
      R"({"aggressive_extra_tokens_saved_vs_balanced":10,"applied_compressed_tokens_est":100,)"
      R"("applied_mode":"balanced","balanced_compressed_tokens_est":60,)"
      R"("original_tokens_est":100,"recommended_compressed_tokens_est":50,)"
      R"("recommended_mode":"aggressive",)"
      R"("tokens_saved_delta_recommended_minus_applied":-10,)"
      R"("vs_off_savings_pct":40,"vs_off_tokens_saved":40})");
}

}  // namespace
}  // namespace velmiros::memory
