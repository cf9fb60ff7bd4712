// List prices, quota keys and audit texts of metered turns.
#include "velmiros/kernel/turn_state/metering.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velmiros/kernel/turn_state/message_dispatch.hpp"
#include "velmiros/runtime/text_guards.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::kernel {
namespace {

// Prices turns from catalog list prices, estimates a request's tokens from its bytes, and
// translates quota block reasons to key texts and back. Both pricing paths end in list_price_usd,
// which has fallback rates for a model without a catalog entry. They differ on free models: the
// catalog list price drops the suffix and charges the plain model's rate, while a quota refusal
// costs nothing. The functions keep no state between calls.
bool ends_with_free(std::string_view name) {
  if (name.size() < 5) return false;
  std::string_view tail = name.substr(name.size() - 5);
  constexpr std::string_view kFree = ":free";
  for (std::size_t i = 0; i < 5; ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kFree[i]) return false;
  }
  return true;
}

}  // namespace

// Only a suffix at the very end is removed, in any letter case: " some-model:FREE " becomes
// "some-model". The result is a view into the caller's text, which must outlive it.
std::string_view catalog_price_name(std::string_view model) {
  std::string_view name = text::trim_white_space(model);
  if (ends_with_free(name)) {
    name = text::trim_white_space(name.substr(0, name.size() - 5));
  }
  return name;
}

// Prices are per million tokens, and a null entry means 1.0 for input and 3.0 for output. 500,000
// tokens in and 100,000 out then cost 0.5 + 0.3 = 0.8.
double list_price_usd(const runtime::ModelCatalogEntry* entry, std::uint64_t input_tokens,
                      std::uint64_t output_tokens) {
  const double input_price = entry ? entry->input_cost_per_m : 1.0;
  const double output_price = entry ? entry->output_cost_per_m : 3.0;
  return static_cast<double>(input_tokens) / 1'000'000.0 * input_price +
         static_cast<double>(output_tokens) / 1'000'000.0 * output_price;
}

double catalog_list_price_usd(const runtime::ModelCatalog& catalog, std::string_view model,
                              std::uint64_t input_tokens, std::uint64_t output_tokens) {
  return list_price_usd(runtime::find_catalog_model(catalog, catalog_price_name(model)),
                        input_tokens, output_tokens);
}

// Adds up bytes, divides by four and adds a fixed 200. 1,000 base bytes and one 600-byte text
// block give 1,600 / 4 + 200 = 600 tokens.
std::uint64_t estimate_request_tokens(
    std::uint64_t base_bytes, const std::optional<std::vector<types::ContentBlock>>& blocks) {
  // The caps apply to each block on its own, so one image adds at most 100,000 tokens but several
  // images add up.
  constexpr std::uint64_t kImageBytesCap = 400'000;
  constexpr std::uint64_t kToolInputBytesCap = 50'000;
  constexpr std::uint64_t kToolResultBytesCap = 100'000;
  constexpr std::uint64_t kOtherBlockBytes = 64;
  constexpr std::uint64_t kBytesPerToken = 4;
  constexpr std::uint64_t kAddedTokens = 200;
  // A block the size of memory cannot wrap the sum round to a small estimate.
  auto add = [](std::uint64_t a, std::uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
  };
  std::uint64_t sum = base_bytes;
  // A named empty vector makes both arms of the conditional below lvalues; a temporary in its
  // place would force a copy of the blocks.
  static const std::vector<types::ContentBlock> kNoBlocks;
  // Read where they lie: the blocks (images among them) are never copied to be counted.
  for (const auto& block : blocks ? *blocks : kNoBlocks) {
    std::visit(
        [&](const auto& body) {
          using Body = std::decay_t<decltype(body)>;
          if constexpr (std::is_same_v<Body, types::ContentBlock::Text>) {
            sum = add(sum, body.text.size());
          } else if constexpr (std::is_same_v<Body, types::ContentBlock::Thinking>) {
            sum = add(sum, body.thinking.size());
          } else if constexpr (std::is_same_v<Body, types::ContentBlock::Image>) {
            sum = add(sum, std::min<std::uint64_t>(body.data.size(), kImageBytesCap));
          } else if constexpr (std::is_same_v<Body, types::ContentBlock::ToolUse>) {
            // By default dump throws on invalid UTF-8; the replace handler lets such tool input
            // still be counted.
            const auto input =
                body.input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
            sum =
                add(add(sum, body.name.size()), std::min<std::uint64_t>(input, kToolInputBytesCap));
          } else if constexpr (std::is_same_v<Body, types::ContentBlock::ToolResult>) {
            sum = add(sum, std::min<std::uint64_t>(body.content.size(), kToolResultBytesCap));
          } else {
            sum = add(sum, kOtherBlockBytes);
          }
        },
        block.value);
  }
  return sum / kBytesPerToken + kAddedTokens;
}

// A missing model is looked up as "unknown", and a null catalog leads to the fallback rates, so a
// refusal gets a cost in either case.
double quota_refusal_cost_usd(const runtime::ModelCatalog* catalog,
                              const std::optional<std::string>& model, std::uint64_t input_tokens,
                              std::uint64_t output_tokens) {
  const std::string_view name = model ? std::string_view(*model) : std::string_view("unknown");
  if (is_free_model(name)) return 0.0;
  return list_price_usd(catalog ? runtime::find_catalog_model(*catalog, name) : nullptr,
                        input_tokens, output_tokens);
}

std::string_view quota_block_key(QuotaBlockReason reason) {
  switch (reason) {
    case QuotaBlockReason::HourlyTokens:
      return "hourly_llm_tokens";
    case QuotaBlockReason::HourlyCost:
      return "hourly_cost_usd";
    case QuotaBlockReason::DailyCost:
      return "daily_cost_usd";
    case QuotaBlockReason::MonthlyCost:
      return "monthly_cost_usd";
    case QuotaBlockReason::GlobalHourlyCost:
      return "global_hourly_usd";
    case QuotaBlockReason::GlobalDailyCost:
      return "global_daily_usd";
    case QuotaBlockReason::GlobalMonthlyCost:
      return "global_monthly_usd";
    // Unknown leaves the switch and shares the final return with any value outside the
    // enumerators.
    case QuotaBlockReason::Unknown:
      break;
  }
  return "quota_unknown";
}

// Finds the reason by comparing against quota_block_key, so the two directions cannot drift apart
// in spelling. Only the listed cost windows are tried: a new one must be added here as well, or
// its refusals come back as Unknown.
QuotaBlockReason quota_block_reason(const memory::SpendRefusal& refusal) {
  static constexpr std::array kCostWindows{
      QuotaBlockReason::HourlyCost,      QuotaBlockReason::DailyCost,
      QuotaBlockReason::MonthlyCost,     QuotaBlockReason::GlobalHourlyCost,
      QuotaBlockReason::GlobalDailyCost, QuotaBlockReason::GlobalMonthlyCost,
  };
  for (const auto reason : kCostWindows) {
    if (refusal.reason == quota_block_key(reason)) return reason;
  }
  return QuotaBlockReason::Unknown;
}

std::string audit_turn_detail(std::uint64_t tokens_in, std::uint64_t tokens_out) {
  return fmt::format("tokens_in={}, tokens_out={}", tokens_in, tokens_out);
}

std::string audit_outcome_text(std::string_view text, std::size_t max_bytes) {
  return std::string(text.substr(0, text::floor_char_boundary(text, max_bytes)));
}

}  // namespace velmiros::kernel
