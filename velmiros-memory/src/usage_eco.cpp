// Eco telemetry rows of the usage store and the model price table of the eco reports.
#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "velmiros/memory/sql.hpp"
#include "velmiros/memory/stored_values.hpp"
#include "velmiros/memory/substrate.hpp"
#include "velmiros/memory/usage_store.hpp"

namespace velmiros::memory {
namespace {

// Changes only the letters A to Z, whatever the locale, so the bytes of UTF-8 text stay intact.
// SQLite's built-in lower() treats ASCII the same way, which keeps matching here in line with the
// ":free" queries.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Widens a score for binding and keeps "no value" apart from 0.0, so a missing score is not stored
// as a real zero.
std::optional<double> widened(const std::optional<float>& value) {
  if (!value) return std::nullopt;
  return static_cast<double>(*value);
}

// Both branches name SqlParam because a double and a null pointer have no common type for the
// conditional.
SqlParam optional_real(const std::optional<double>& value) {
  return value ? SqlParam(*value) : SqlParam(nullptr);
}

}  // namespace

// Returns the price of the first table entry found anywhere in the lowercased name, so a longer
// name must stand before any shorter one it contains. "claude-opus-4-6" stops at 5.0 and would
// cost 15.0 if "opus" came first. A name with none of the listed parts is priced at 1.0.
double model_input_price_per_million(std::string_view model) {
  // Order matters: ":free" first, each mini model before its base model.
  static constexpr std::array<std::pair<std::string_view, double>, 13> kPrices{{
      {":free", 0.0},
      {"haiku", 0.25},
      {"opus-4-6", 5.0},
      {"opus", 15.0},
      {"sonnet", 3.0},
      {"gpt-4o-mini", 0.15},
      {"gpt-4o", 2.5},
      {"gpt-4.1-mini", 0.4},
      {"gpt-4.1", 2.0},
      {"gemini-2.5-pro", 1.25},
      {"gemini-2.5-flash", 0.15},
      {"deepseek", 0.27},
      {"", 1.0},
  }};
  std::string lower = ascii_lower(model);
  for (const auto& [part, price] : kPrices) {
    if (lower.find(part) != std::string::npos) return price;
  }
  return 1.0;
}

// Gives the share of the input price taken off for cached reads: 0.9 means a cached token costs a
// tenth. The "gpt-4o" test also covers "gpt-4o-mini", and other models get no discount.
double cache_read_discount_fraction(std::string_view model) {
  std::string lower = ascii_lower(model);
  if (lower.find("anthropic/") != std::string::npos || lower.find("claude") != std::string::npos) {
    return 0.9;
  }
  return lower.find("gpt-4o") != std::string::npos ? 0.5 : 0.0;
}

bool is_free_tier_model(std::string_view model) {
  return ascii_lower(model).find(":free") != std::string::npos;
}

// Stores one compression event and fills in savings and costs that the caller left at zero.
// Figures the caller did supply are kept, so the derived ones are only a fallback.
MemoryResult<void> UsageStore::record_compression_event(
    const CompressionEventRecord& record) const {
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  std::uint64_t saved = record.input_tokens_saved;
  // The comparison guards the unsigned subtraction, which would wrap to a huge number if the text
  // had grown. With 1200 tokens before, 900 after and no saving given, saved becomes 300.
  if (saved == 0 && record.original_tokens_est > record.compressed_tokens_est) {
    saved = record.original_tokens_est - record.compressed_tokens_est;
  }
  const double price = record.input_price_per_million_usd;
  double estimated = record.est_input_cost_saved_usd;
  // Prices are per million tokens: 300 saved at 3.0 gives 0.0009. Without a price or a saving the
  // estimate stays at zero.
  if (estimated == 0.0 && saved != 0 && price > 0.0) {
    estimated = static_cast<double>(saved) / 1'000'000.0 * price;
  }
  double billed = 0.0;
  // A billed cost above zero wins. Otherwise it is worked out from the billed tokens, so 900
  // tokens at 3.0 give 0.0027, and with no price or no tokens it stays at 0.0.
  if (record.billed_input_cost_usd > 0.0) {
    billed = record.billed_input_cost_usd;
  } else if (price > 0.0 && record.billed_input_tokens != 0) {
    billed = price * (static_cast<double>(record.billed_input_tokens) / 1'000'000.0);
  }
  auto inserted = execute(
      connection->db(),
      "INSERT INTO eco_compression_events (id, agent_id, timestamp, mode, model, "
      "original_tokens_est, compressed_tokens_est, savings_pct, semantic_preservation_score, "
      "input_tokens_saved, input_price_per_million_usd, est_input_cost_saved_usd, provider, "
      "billed_input_tokens, billed_input_cost_usd) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
      "?10, ?11, ?12, ?13, ?14, ?15)",
      {base::to_string(base::new_uuid_v4()), base::to_string(record.agent_id), db_timestamp(now()),
       ascii_lower(record.mode), record.model,
       static_cast<std::int64_t>(record.original_tokens_est),
       static_cast<std::int64_t>(record.compressed_tokens_est), record.savings_pct,
       optional_real(widened(record.semantic_preservation_score)), static_cast<std::int64_t>(saved),
       price, estimated, record.provider, static_cast<std::int64_t>(record.billed_input_tokens),
       billed});
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

// Stores one adaptive decision with its reasons as JSON text. The reason codes are required, so if
// they cannot be written the event fails before anything is inserted, whereas the counterfactual
// is optional.
MemoryResult<void> UsageStore::record_adaptive_eco_event(
    const AdaptiveEcoEventRecord& record) const {
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  std::string reason_codes;
  try {
    // dump() throws on text that is not valid UTF-8, and the catch turns that into an error result
    // so no exception leaves the method.
    reason_codes = nlohmann::json(record.reason_codes).dump();
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(MemoryError::internal(error.what()));
  }
  std::optional<std::string> counterfactual;
  if (record.counterfactual) {
    try {
      counterfactual = eco_counterfactual_json(*record.counterfactual);
    } catch (const nlohmann::json::exception&) {
      // A counterfactual that cannot be written is left out of the row.
    }
  }
  // Eighteen values are bound by position and must follow the column list. Flags are stored as 1
  // or 0, and the effective and recommended modes are lowercased while the base mode is stored as
  // given.
  auto inserted = execute(
      connection->db(),
      "INSERT INTO adaptive_eco_events (id, agent_id, timestamp, effective_mode, "
      "recommended_mode, base_mode_before_circuit, circuit_breaker_tripped, hysteresis_blocked, "
      "shadow_only, enforce, provider, model, cache_capability, input_price_per_million, "
      "reason_codes_json, semantic_preservation_score, adaptive_confidence, counterfactual_json) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)",
      {base::to_string(base::new_uuid_v4()), base::to_string(record.agent_id), db_timestamp(now()),
       ascii_lower(record.effective_mode), ascii_lower(record.recommended_mode),
       record.base_mode_before_circuit, record.circuit_breaker_tripped ? 1 : 0,
       record.hysteresis_blocked ? 1 : 0, record.shadow_only ? 1 : 0, record.enforce ? 1 : 0,
       record.provider, record.model, record.cache_capability,
       optional_real(record.input_price_per_million), reason_codes,
       optional_real(widened(record.semantic_preservation_score)),
       optional_real(widened(record.adaptive_confidence)), counterfactual});
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

}  // namespace velmiros::memory
