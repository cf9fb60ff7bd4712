// List prices of free routes, the estimate and price of a refused request, quota keys of
// refused turns and audit texts.
#include "velmiros/kernel/turn_state/metering.hpp"

#include <gtest/gtest.h>

namespace velmiros::kernel {
namespace {

TEST(Metering, ListPriceOfTheBaseModel) {
  runtime::ModelCatalog catalog;
  types::ModelCatalogEntry entry;
  entry.id = "cat/model";
  entry.input_cost_per_m = 0.5;
  entry.output_cost_per_m = 1.5;
  catalog.models.push_back(entry);
  EXPECT_DOUBLE_EQ(catalog_list_price_usd(catalog, "  unknown/x:FREE  ", 1'000'000, 1'000'000),
                   4.0);
  EXPECT_DOUBLE_EQ(catalog_list_price_usd(catalog, "cat/model:free", 200'000, 100'000), 0.25);
  EXPECT_DOUBLE_EQ(catalog_list_price_usd(catalog, "cat/model", 200'000, 100'000), 0.25);
}

TEST(Metering, ARefusedRequestIsEstimatedFromItsBytesAndBlocksAndPricedWithItsModel) {
  using Block = types::ContentBlock;
  struct Case {
    const char* name;
    std::uint64_t bytes;
    std::vector<Block> blocks;
    std::uint64_t tokens;
  };
  const std::vector<Case> cases = {
      {"empty", 0, {}, 200},
      {"1000 bytes", 1000, {}, 450},
      {"image capped at 400,000 bytes",
       0,
       {Block{Block::Image{"image/png", std::string(1'000'000, 'a')}}},
       100'200},
      {"text and thinking", 2, {Block{Block::Text{"abcdef"}}, Block{Block::Thinking{"gh"}}}, 202},
      {"tool call name and input", 0, {Block{Block::ToolUse{"id", "tool", {{"a", 1}}}}}, 202},
      {"tool result capped at 100,000",
       0,
       {Block{Block::ToolResult{"id", "tool", std::string(500'000, 'r')}}},
       25'200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(estimate_request_tokens(c.bytes, c.blocks), c.tokens) << c.name;
  }
  EXPECT_EQ(estimate_request_tokens(7, std::nullopt), 201u);

  runtime::ModelCatalog catalog;
  types::ModelCatalogEntry entry;
  entry.id = "cat/model";
  entry.input_cost_per_m = 0.5;
  entry.output_cost_per_m = 1.5;
  catalog.models.push_back(entry);
  // A model the catalog lacks, and an owner that is not registered, take 1.0 and 3.0.
  EXPECT_DOUBLE_EQ(quota_refusal_cost_usd(&catalog, "other", 1'000'000, 512), 1.001536);
  EXPECT_DOUBLE_EQ(quota_refusal_cost_usd(&catalog, std::nullopt, 1'000'000, 512), 1.001536);
  EXPECT_DOUBLE_EQ(quota_refusal_cost_usd(&catalog, "cat/model", 2'000'000, 1'000'000), 2.5);
  // Free in any letter case, even for a model the catalog prices.
  EXPECT_EQ(quota_refusal_cost_usd(&catalog, "cat/model:FREE", 2'000'000, 1'000'000), 0.0);
}

TEST(Metering, QuotaKeysAndAuditTexts) {
  // Each window of the spend guard is read back as its reason, whose key is the one stored.
  for (std::string_view window : {"hourly_cost_usd", "daily_cost_usd", "monthly_cost_usd",
                                  "global_hourly_usd", "global_daily_usd", "global_monthly_usd"}) {
    EXPECT_EQ(quota_block_key(quota_block_reason(memory::SpendRefusal{std::string(window)})),
              window);
  }
  EXPECT_EQ(quota_block_reason(memory::SpendRefusal{"daily budget"}), QuotaBlockReason::Unknown);
  EXPECT_EQ(quota_block_key(QuotaBlockReason::HourlyTokens), "hourly_llm_tokens");
  EXPECT_EQ(quota_block_key(QuotaBlockReason::Unknown), "quota_unknown");
  EXPECT_EQ(audit_turn_detail(12, 3), "tokens_in=12, tokens_out=3");
  std::string failure = std::string(399, 'x') + "\xC3\xA9" + std::string(600, 'y');
  EXPECT_EQ(audit_outcome_text(failure), std::string(399, 'x'));
}

}  // namespace
}  // namespace velmiros::kernel
