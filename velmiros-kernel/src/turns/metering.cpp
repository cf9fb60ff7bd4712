// List prices, quota keys and audit texts of metered turns.
#include "velmiros/kernel/turns/metering.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "velmiros/runtime/text_guards.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::kernel {
namespace {

// Compares the last five bytes with ":free", folding only ASCII capitals, so "m:FREE" matches; a
// name shorter than the suffix is turned away before substr could underflow.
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

// Prices a free variant like its base model: the suffix is cut before the catalog lookup, and the
// second trim drops any space left before it.
double catalog_list_price_usd(const runtime::ModelCatalog& catalog, std::string_view model,
                              std::uint64_t input_tokens, std::uint64_t output_tokens) {
  std::string_view name = text::trim_white_space(model);
  if (ends_with_free(name)) {
    name = text::trim_white_space(name.substr(0, name.size() - 5));
  }
  // These per-million prices stand when the catalog has no such model: 500,000 tokens in and
  // 100,000 out then cost 0.5 + 0.3 = 0.8.
  double input_price = 1.0;
  double output_price = 3.0;
  if (const auto* entry = runtime::find_catalog_model(catalog, name)) {
    input_price = entry->input_cost_per_m;
    output_price = entry->output_cost_per_m;
  }
  return static_cast<double>(input_tokens) / 1'000'000.0 * input_price +
         static_cast<double>(output_tokens) / 1'000'000.0 * output_price;
}

// Finds the key by case-sensitive substring search, the first table row that matches winning; a
// refusal whose wording matches no row yields "quota_unknown".
std::string_view quota_block_reason(std::string_view refusal) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kKeys{{
      {"Token limit exceeded", "hourly_llm_tokens"},
      {"hourly cost quota", "hourly_cost_usd"},
      {"daily cost quota", "daily_cost_usd"},
      {"monthly cost quota", "monthly_cost_usd"},
      {"Global hourly budget", "global_hourly_usd"},
      {"Global daily budget", "global_daily_usd"},
      {"Global monthly budget", "global_monthly_usd"},
  }};
  for (const auto& [text, key] : kKeys) {
    if (refusal.find(text) != std::string_view::npos) return key;
  }
  return "quota_unknown";
}

std::string audit_turn_detail(std::uint64_t tokens_in, std::uint64_t tokens_out) {
  return fmt::format("tokens_in={}, tokens_out={}", tokens_in, tokens_out);
}

// The cut moves back to a character boundary, so a multi-byte character straddling max_bytes is
// dropped whole rather than split.
std::string audit_outcome_text(std::string_view text, std::size_t max_bytes) {
  return std::string(text.substr(0, text::floor_char_boundary(text, max_bytes)));
}

}  // namespace velmiros::kernel
