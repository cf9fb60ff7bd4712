// Eco telemetry rows of the usage store and the model price table of the eco reports.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "usage_rows.hpp"
#include "velmiros/memory/db/sql.hpp"
#include "velmiros/memory/db/stored_values.hpp"
#include "velmiros/memory/usage/usage_store.hpp"

namespace velmiros::memory {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Widening keeps the float's exact value, so 0.9f is stored as about 0.899999976 and not as 0.9.
std::optional<double> widened(const std::optional<float>& value) {
  if (!value) return std::nullopt;
  return static_cast<double>(*value);
}

// A missing value is bound as NULL, not 0.0, so that the IS NOT NULL filters of the reports leave
// the row out of their samples.
SqlParam optional_real(const std::optional<double>& value) {
  return value ? SqlParam(*value) : SqlParam(nullptr);
}

// Column 0 of every row as a float, in row order. A row whose value does not read as a float
// is skipped; a database error ends the collection with the values read so far.
MemoryResult<std::vector<double>> collect_number_column(base::Statement& statement) {
  std::vector<double> out;
  while (true) {
    auto has_row = next_row(statement);
    if (!has_row || !*has_row) return out;
    RowReader row(statement);
    const double value = row.real(0);
    if (!row.error()) out.push_back(value);
  }
}

}  // namespace

// Looks for each part anywhere in the lower-cased name and returns the dollars per million input
// tokens of the first hit. "claude-opus-4-6" has to meet its own entry before the plain "opus"
// one, or it would cost 15.0 instead of 5.0, and "claude-haiku:free" costs 0.0, not 0.25. A model
// that no entry names costs 1.0. New entries belong above any shorter part they contain, and the
// array size must grow with them.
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

// The fraction of the input price saved on a cached token; compression_report multiplies by it.
// The "gpt-4o" test covers the mini model too. Any other model gets 0.0, so its cached tokens
// still count in the report but add no dollars.
double cache_read_discount_fraction(std::string_view model) {
  std::string lower = ascii_lower(model);
  if (lower.find("anthropic/") != std::string::npos || lower.find("claude") != std::string::npos) {
    return 0.9;
  }
  return lower.find("gpt-4o") != std::string::npos ? 0.5 : 0.0;
}

// Uses the same ":free" marker, in any letter case, that makes model_input_price_per_million
// return 0.0.
bool is_free_tier_model(std::string_view model) {
  return ascii_lower(model).find(":free") != std::string::npos;
}

// Zero in the saved tokens, the estimated cost or the billed cost is read as not supplied, and the
// value is then worked out from the other fields where they allow it. The steps depend on each
// other: the cost estimate uses the saved count after it has been filled in.
MemoryResult<void> UsageStore::record_compression_event(
    const CompressionEventRecord& record) const {
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  std::uint64_t saved = record.input_tokens_saved;
  // With 1200 original and 900 compressed tokens the saving becomes 300. The comparison also keeps
  // the unsigned subtraction from wrapping when the text grew, in which case the saving stays 0.
  if (saved == 0 && record.original_tokens_est > record.compressed_tokens_est) {
    saved = record.original_tokens_est - record.compressed_tokens_est;
  }
  const double price = record.input_price_per_million_usd;
  double estimated = record.est_input_cost_saved_usd;
  // Prices are per million tokens, so 300 tokens saved at 3.0 come to 0.0009 dollars. Without a
  // positive price the estimate stays 0.0, and compression_report may then fall back to an average
  // price.
  if (estimated == 0.0 && saved != 0 && price > 0.0) {
    estimated = static_cast<double>(saved) / 1'000'000.0 * price;
  }
  double billed = 0.0;
  // A supplied cost wins over the computed one. Otherwise 500,000 billed tokens at 3.0 give 1.5
  // dollars, and with no price or no tokens the cost is 0.0.
  if (record.billed_input_cost_usd > 0.0) {
    billed = record.billed_input_cost_usd;
  } else if (price > 0.0 && record.billed_input_tokens != 0) {
    billed = price * (static_cast<double>(record.billed_input_tokens) / 1'000'000.0);
  }
  // The values are bound by position, so the column list, the placeholders and the braces below
  // must keep one order. The mode is stored in lower case, but model and provider are stored as
  // given; compression_report folds those when it groups.
  auto inserted = execute(
      connection->db(),
      "INSERT INTO eco_compression_events (id, agent_id, timestamp, mode, model, "
      "original_tokens_est, compressed_tokens_est, savings_pct, semantic_preservation_score, "
      "input_tokens_saved, input_price_per_million_usd, est_input_cost_saved_usd, provider, "
      "billed_input_tokens, billed_input_cost_usd) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
      "?10, ?11, ?12, ?13, ?14, ?15)",
      {base::UuidText(base::new_uuid_v4()), base::UuidText(record.agent_id), db_timestamp(now()),
       ascii_lower(record.mode), record.model,
       static_cast<std::int64_t>(record.original_tokens_est),
       static_cast<std::int64_t>(record.compressed_tokens_est), record.savings_pct,
       optional_real(widened(record.semantic_preservation_score)), static_cast<std::int64_t>(saved),
       price, estimated, record.provider, static_cast<std::int64_t>(record.billed_input_tokens),
       billed});
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

// The two JSON columns are treated differently on failure: reason codes that cannot be written,
// for example because of invalid UTF-8, reject the event, while a counterfactual that cannot be
// written only leaves its column empty.
MemoryResult<void> UsageStore::record_adaptive_eco_event(
    const AdaptiveEcoEventRecord& record) const {
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  // Serialized before the insert, so a failure here returns without having written any row.
  std::string reason_codes;
  try {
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
  // Both modes are lower-cased because adaptive_eco_counts compares them as text, where "Eco" and
  // "eco" would count as a mismatch. The flags are stored as 1 or 0, which is what its "= 1"
  // filters look for.
  auto inserted = execute(
      connection->db(),
      "INSERT INTO adaptive_eco_events (id, agent_id, timestamp, effective_mode, "
      "recommended_mode, base_mode_before_circuit, circuit_breaker_tripped, hysteresis_blocked, "
      "shadow_only, enforce, provider, model, cache_capability, input_price_per_million, "
      "reason_codes_json, semantic_preservation_score, adaptive_confidence, counterfactual_json) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)",
      {base::UuidText(base::new_uuid_v4()), base::UuidText(record.agent_id), db_timestamp(now()),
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

namespace velmiros::memory {

// Runs one COUNT per figure, all with the same window bound. Any failing query returns its error,
// so a caller never receives a partly filled summary.
MemoryResult<types::AdaptiveEcoSummary> UsageStore::adaptive_eco_counts(
    std::optional<std::uint32_t> days) const {
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  types::AdaptiveEcoSummary counts;
  counts.window = days ? fmt::format("{}d", *days) : "all";
  std::string bound = days ? usage_rows::days_back_bound(now(), *days) : "";
  // The condition 1=1 stands in when there is no window, so that every extra filter can begin with
  // AND in both cases.
  const std::string window = days ? "julianday(timestamp) > julianday(?1)" : "1=1";
  auto count = [&](std::string_view extra) -> MemoryResult<std::uint64_t> {
    std::string sql =
        fmt::format("SELECT COUNT(*) FROM adaptive_eco_events WHERE {}{}", window, extra);
    auto statement =
        days ? prepare_bound(connection->db(), sql, {bound}) : prepare_bound(connection->db(), sql);
    if (!statement) return std::unexpected(statement.error());
    return usage_rows::query_single_row(
        *statement, [](RowReader& row) { return usage_rows::non_negative(row.integer(0)); });
  };
  // Each pair joins the field to fill with the filter that narrows the count. The pointers refer
  // to the local counts object, which has to stay in place until the loop is done. Mismatches are
  // counted only among shadow_only rows, so an enforced turn with differing modes is not one of
  // them.
  std::array<std::pair<std::uint64_t*, std::string_view>, 4> reads{{
      {&counts.events, ""},
      {&counts.shadow_mismatch_turns,
       " AND shadow_only = 1 AND recommended_mode != effective_mode"},
      {&counts.circuit_breaker_trips, " AND circuit_breaker_tripped = 1"},
      {&counts.hysteresis_blocks, " AND hysteresis_blocked = 1"},
  }};
  for (auto& [slot, extra] : reads) {
    auto value = count(extra);
    if (!value) return std::unexpected(value.error());
    *slot = *value;
  }
  return counts;
}

// Returns the newest scores first. NULL scores are filtered out before LIMIT applies, so the limit
// counts scored turns, not recent turns of any kind.
MemoryResult<std::vector<float>> UsageStore::recent_semantic_scores(const base::Uuid& agent_id,
                                                                    std::size_t limit) const {
  // Answers before a connection is requested, so a zero limit succeeds even when the database
  // cannot be reached.
  if (limit == 0) return std::vector<float>{};
  // SQLite reads a negative LIMIT as no limit. A size above the signed maximum would turn negative
  // in the cast, so it is capped first.
  const auto bounded = static_cast<std::int64_t>(
      std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
  return usage_rows::rows_of(connection(),
                             "SELECT semantic_preservation_score FROM eco_compression_events "
                             "WHERE agent_id = ?1 AND semantic_preservation_score IS NOT NULL "
                             "ORDER BY timestamp DESC LIMIT ?2",
                             {base::UuidText(agent_id), bounded},
                             [](RowReader& row) { return static_cast<float>(row.real(0)); });
}

// The timestamps are compared as plain text here, not through julianday as in the windowed
// reports. That gives time order only while stored timestamps and the bound share one format.
MemoryResult<std::uint64_t> UsageStore::compression_tokens_saved_today() const {
  return usage_rows::one_row(connection(),
                             "SELECT COALESCE(SUM(input_tokens_saved), 0) FROM "
                             "eco_compression_events WHERE timestamp > ?1",
                             {day_start_bound(now())}, [](RowReader& row) {
                               return usage_rows::non_negative(row.integer(0));
                             });
}

MemoryResult<double> UsageStore::compression_cost_saved_today() const {
  return usage_rows::one_row(connection(),
                             "SELECT COALESCE(SUM(COALESCE(est_input_cost_saved_usd, 0.0)), "
                             "0.0) FROM eco_compression_events WHERE timestamp > ?1",
                             {day_start_bound(now())}, [](RowReader& row) {
                               double saved = row.real(0);
                               // NaN fails every comparison, so the test for negative values would
                               // let it through; it needs its own check to come out as 0.0.
                               return std::isnan(saved) || saved < 0.0 ? 0.0 : saved;
                             });
}

}  // namespace velmiros::memory

namespace velmiros::memory {

// Gives the zero-based index into n sorted values, rounding q * (n - 1) to the nearest whole
// number with halves going up. For n = 10 and q = 0.95 that is floor(8.55 + 0.5) = 9, the last
// element. An empty set also gives 0, so callers check for emptiness before they index.
std::size_t percentile_rank(double q, std::size_t n) {
  if (n == 0) return 0;
  double rank = std::floor(q * static_cast<double>(n - 1) + 0.5);
  // Written as a negation so that NaN is caught along with zero and negative ranks; converting NaN
  // or a negative number of that kind to an unsigned type is undefined.
  if (!(rank > 0.0)) return 0;
  // The cap keeps a q above 1 from pointing past the end.
  return std::min(static_cast<std::size_t>(rank), n - 1);
}

// Starts from the figures of adaptive_eco_counts and adds what needs more than a filter: score and
// confidence distributions, and how often an agent's mode changed. Any failing prepare or count
// ends the report with an error, but the two number columns are read by collect_number_column,
// which returns what it has when a step fails.
MemoryResult<types::AdaptiveEcoReplayReport> UsageStore::adaptive_eco_report(
    std::optional<std::uint32_t> days) const {
  auto counts = adaptive_eco_counts(days);
  if (!counts) return std::unexpected(counts.error());
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  types::AdaptiveEcoReplayReport report;
  report.window = counts->window;
  report.adaptive_eco_events = counts->events;
  report.shadow_mismatch_turns = counts->shadow_mismatch_turns;
  report.circuit_breaker_trips = counts->circuit_breaker_trips;
  report.hysteresis_blocks = counts->hysteresis_blocks;
  report.shadow_mismatch_rate = counts->events == 0
                                    ? 0.0
                                    : static_cast<double>(counts->shadow_mismatch_turns) /
                                          static_cast<double>(counts->events);

  std::string bound = days ? usage_rows::days_back_bound(now(), *days) : "";
  const std::string window = days ? "julianday(timestamp) > julianday(?1)" : "1=1";
  auto prepare = [&](const std::string& sql) {
    return days ? prepare_bound(connection->db(), sql, {bound})
                : prepare_bound(connection->db(), sql);
  };
  auto integer = [&](const std::string& sql) -> MemoryResult<std::uint64_t> {
    auto statement = prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    return usage_rows::query_single_row(
        *statement, [](RowReader& row) { return usage_rows::non_negative(row.integer(0)); });
  };
  auto reals = [&](const std::string& sql) -> MemoryResult<std::vector<double>> {
    auto statement = prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    return collect_number_column(*statement);
  };
  // Divides by the size unchecked, so both uses below sit behind a test that the samples are not
  // empty.
  auto mean = [](const std::vector<double>& values) {
    double sum = 0.0;
    for (double value : values) sum += value;
    return sum / static_cast<double>(values.size());
  };

  // This figure and the scores after it come from eco_compression_events, not the adaptive table.
  // The scores are not limited to turns with a saving, so there may be more of them than
  // compressed turns.
  auto compressed = integer(fmt::format(
      "SELECT COUNT(*) FROM eco_compression_events WHERE {} AND savings_pct > 0", window));
  if (!compressed) return std::unexpected(compressed.error());
  report.eco_compression_turns = *compressed;
  // ORDER BY delivers the scores sorted, and the percentile lookups below rely on that because
  // they index the vector directly.
  auto scores = reals(
      fmt::format("SELECT semantic_preservation_score FROM eco_compression_events WHERE {} AND "
                  "semantic_preservation_score IS NOT NULL ORDER BY semantic_preservation_score",
                  window));
  if (!scores) return std::unexpected(scores.error());
  if (!scores->empty()) {
    // For an even number of samples this takes the upper of the two middle values and does not
    // average them: with four scores it is index 2.
    report.compression_semantic_p50 = (*scores)[scores->size() / 2];
    report.compression_semantic_p95 = (*scores)[percentile_rank(0.95, scores->size())];
    report.compression_semantic_mean = mean(*scores);
  }
  // LAG pairs each event with the previous one of the same agent, so different agents never
  // produce a flip between them. Modes eco, eco, off, eco in time order give two flips. The window
  // filter sits inside the subquery, so an agent's first event in the window has no predecessor
  // and is not counted, even if older events exist.
  auto flips = integer(fmt::format(
      "SELECT COUNT(*) FROM (SELECT LAG(effective_mode) OVER (PARTITION BY agent_id ORDER BY "
      "timestamp) AS prev_mode, effective_mode FROM adaptive_eco_events WHERE {}) WHERE "
      "prev_mode IS NOT NULL AND prev_mode != effective_mode",
      window));
  if (!flips) return std::unexpected(flips.error());
  report.effective_mode_flip_turns = *flips;
  // An agent with n events has n - 1 chances to change mode: agents with five events and one event
  // give 4 + 0 = 4 slots. The filter is the same as for the flips, which makes this the matching
  // denominator. COALESCE covers a window without events, where SUM is NULL.
  auto slots = integer(fmt::format(
      "SELECT COALESCE(SUM(cnt - 1), 0) FROM (SELECT COUNT(*) AS cnt FROM adaptive_eco_events "
      "WHERE {} GROUP BY agent_id)",
      window));
  if (!slots) return std::unexpected(slots.error());
  report.effective_mode_transition_slots = *slots;
  // Two flips in an agent's four events make 2 / 3. When no agent has a second event there are no
  // slots, and the rate is 0.0.
  report.effective_mode_flip_rate =
      *slots == 0 ? 0.0 : static_cast<double>(*flips) / static_cast<double>(*slots);
  auto confidences = reals(fmt::format(
      "SELECT adaptive_confidence FROM adaptive_eco_events WHERE {} AND adaptive_confidence IS "
      "NOT NULL ORDER BY adaptive_confidence",
      window));
  if (!confidences) return std::unexpected(confidences.error());
  report.adaptive_confidence_samples = confidences->size();
  if (!confidences->empty()) {
    report.adaptive_confidence_p50 = (*confidences)[confidences->size() / 2];
    report.adaptive_confidence_p95 = (*confidences)[percentile_rank(0.95, confidences->size())];
    report.adaptive_confidence_mean = mean(*confidences);
  }
  // The bounds belong to the upper bucket: exactly 0.33 counts as mid and exactly 0.66 as high.
  // Every sample lands in one bucket, so the three counts add up to adaptive_confidence_samples.
  for (double value : *confidences) {
    if (value < 0.33) {
      report.adaptive_confidence_bucket_low++;
    } else if (value < 0.66) {
      report.adaptive_confidence_bucket_mid++;
    } else {
      report.adaptive_confidence_bucket_high++;
    }
  }
  return report;
}

}  // namespace velmiros::memory
