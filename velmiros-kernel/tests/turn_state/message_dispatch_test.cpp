// The pure steps of message delivery: the reply's preview, the routing tier names, free models
// and the refusal texts of the cost windows.
#include "velmiros/kernel/turn_state/message_dispatch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "velmiros/types/models/task_complexity.hpp"

namespace velmiros::kernel {
namespace {

TEST(MessageDispatchSteps, PreviewTierNamesFreeModelsAndRefusalTexts) {
  EXPECT_EQ(reply_preview(std::string(300, 'a')), std::string(220, 'a'));
  EXPECT_EQ(reply_preview(std::string(219, 'a') + "\xE2\x82\xAC"), std::string(219, 'a'));
  EXPECT_EQ(reply_preview(" \n\t "), "");
  EXPECT_EQ(reply_preview("\n hi \n"), "hi");
  // Unicode spaces count too: a no-break space and an ideographic space at the ends.
  EXPECT_EQ(reply_preview("\xC2\xA0hi\xE3\x80\x80"), "hi");

  EXPECT_EQ(types::task_complexity_text(types::TaskComplexity::Simple), "simple");
  EXPECT_EQ(types::task_complexity_text(types::TaskComplexity::Medium), "medium");
  EXPECT_EQ(types::task_complexity_text(types::TaskComplexity::Complex), "complex");

  EXPECT_TRUE(is_free_model("openrouter/some-model:FREE"));
  EXPECT_TRUE(is_free_model("x:free-tier"));
  EXPECT_FALSE(is_free_model("freebie"));
  EXPECT_FALSE(is_free_model("model-free"));

  EXPECT_EQ(cost_refusal_text(QuotaBlockReason::DailyCost, "a-b", 1.0, 1.0),
            "Agent a-b exceeded daily cost quota: $1.0000 / $1.0000");
  EXPECT_EQ(cost_refusal_text(QuotaBlockReason::GlobalHourlyCost, std::nullopt, 12.345678, 0.5),
            "Global hourly budget exceeded: $12.3457 / $0.5000");
  EXPECT_EQ(cost_refusal_text(QuotaBlockReason::GlobalMonthlyCost, std::nullopt, 2.0, 1.0),
            "Global monthly budget exceeded: $2.0000 / $1.0000");
}

}  // namespace
}  // namespace velmiros::kernel
