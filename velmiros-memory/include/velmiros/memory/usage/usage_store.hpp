// The metering view of the main database: one usage row per metered LLM call, one quota-block
// row per refused turn, the spend windows the budget checks read, the usage reports, and the
// upkeep of the stored rows. Every operation holds one pooled connection for its run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/memory/db/connection_pool.hpp"
#include "velmiros/memory/memory_error.hpp"
#include "velmiros/memory/usage/eco_counterfactual.hpp"
#include "velmiros/memory/usage/prompt_accounting.hpp"
#include "velmiros/types/models/adaptive_eco_records.hpp"
#include "velmiros/types/models/model_catalog_entry.hpp"

namespace velmiros::memory {

struct UsageRecord {
  base::Uuid agent_id;
  std::string model;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double cost_usd = 0.0;
  std::uint64_t cache_creation_input_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
  std::uint32_t tool_calls = 0;
  std::optional<std::string> mission_id;
  std::optional<std::string> feature_id;
};

struct QuotaBlockRecord {
  base::Uuid agent_id;
  std::string reason;  // the key of the refusing quota, such as "daily_cost_usd"
  std::uint64_t est_input_tokens = 0;
  std::uint64_t est_output_tokens = 0;
  double est_cost_usd = 0.0;
};

struct UsageTotals {
  double cost_usd = 0.0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t calls = 0;
  bool operator==(const UsageTotals&) const = default;
};

struct UsageRow {
  std::string model;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  double cost_usd = 0.0;
};

struct FreeModelShare {
  std::int64_t calls = 0;
  std::int64_t free_calls = 0;
  double cost_usd = 0.0;
};

struct QuotaBlockSummary {
  std::uint64_t count = 0;
  double est_cost_usd = 0.0;
};

struct UsageSummary {
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  double total_cost_usd = 0.0;
  std::uint64_t call_count = 0;
  std::uint64_t total_tool_calls = 0;
  bool operator==(const UsageSummary&) const = default;
};

struct ModelUsage {
  std::string model;
  double total_cost_usd = 0.0;
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  std::uint64_t call_count = 0;
  bool operator==(const ModelUsage&) const = default;
};

struct DailyUsage {
  std::string date;  // YYYY-MM-DD
  double cost_usd = 0.0;
  std::uint64_t tokens = 0;
  std::uint64_t calls = 0;
  std::uint64_t metered_tokens = 0;       // of rows that cost something
  std::uint64_t free_catalog_tokens = 0;  // of rows that cost nothing
  std::uint64_t compression_tokens_saved = 0;
  bool operator==(const DailyUsage&) const = default;
};

struct AgentUsageToday {
  std::string agent_id;
  std::uint64_t llm_calls = 0;
  std::uint64_t tool_calls = 0;
  double cost_usd = 0.0;
  bool operator==(const AgentUsageToday&) const = default;
};

struct ModelUsageLastHour {
  std::string model;
  std::uint64_t calls = 0;
  double cost_usd = 0.0;
  std::uint64_t tokens = 0;
  bool free_route = false;
};

struct CompressionHourlyBucket {
  std::string hour;  // YYYY-MM-DD HH:00:00
  std::uint64_t turns = 0;
  std::uint64_t original_input_tokens = 0;
  std::uint64_t compressed_input_tokens = 0;
  std::uint64_t input_tokens_saved = 0;
  double est_input_cost_saved_usd = 0.0;
};

struct CompressionModelLastHour {
  std::string provider;
  std::string model;
  std::uint64_t turns = 0;
  double est_saved_usd = 0.0;
};

struct ModeCompressionStats {
  std::uint64_t turns = 0;
  std::uint64_t compressed_turns = 0;
  double compression_hit_rate_pct = 0.0;
  std::uint64_t sample_count = 0;
  std::uint8_t savings_pct_p50 = 0;
  std::uint8_t savings_pct_p95 = 0;
  double savings_pct_mean = 0.0;
  std::optional<double> semantic_score_mean;
  std::optional<double> semantic_score_p50;
  std::optional<double> semantic_score_p95;
  std::uint64_t semantic_score_samples = 0;
  std::uint64_t estimated_original_tokens = 0;
  std::uint64_t estimated_compressed_tokens = 0;
  double estimated_token_reduction_pct = 0.0;
};

struct AgentCompressionSavings {
  std::string agent_id;
  std::map<std::string, ModeCompressionStats> modes;
  double est_input_cost_saved_usd = 0.0;
};

struct ProviderModelSavings {
  std::string provider;
  std::string model;
  std::uint64_t turns = 0;
  std::uint64_t original_input_tokens = 0;
  std::uint64_t compressed_input_tokens = 0;
  std::uint64_t billed_input_tokens = 0;
  std::uint64_t input_tokens_saved = 0;
  double input_price_per_million_usd = 0.0;  // weighted by the saved tokens
  double est_input_cost_saved_usd = 0.0;
  double billed_input_cost_usd = 0.0;
};

struct AdaptiveEcoSection {
  types::AdaptiveEcoReplayReport replay;
  types::AdaptiveEcoSummary summary;
};

struct CompressionReport {
  std::string window;
  std::map<std::string, ModeCompressionStats> modes;
  std::vector<AgentCompressionSavings> agents;  // ascending by agent id
  std::uint64_t estimated_compression_tokens_saved = 0;
  std::uint64_t cache_read_input_tokens = 0;
  std::uint64_t estimated_total_input_tokens_saved = 0;
  double estimated_cache_cost_saved_usd = 0.0;
  double estimated_compression_cost_saved_usd = 0.0;
  double estimated_total_cost_saved_usd = 0.0;
  std::uint64_t original_input_tokens_total = 0;
  std::uint64_t billed_input_tokens_total = 0;
  double billed_input_cost_usd_total = 0.0;
  std::vector<ProviderModelSavings> by_provider_model;
  std::optional<AdaptiveEcoSection> adaptive_eco;  // absent when either report failed
};

struct QuotaBlockReasonStats {
  std::uint64_t count = 0;
  std::uint64_t est_input_tokens = 0;
  std::uint64_t est_output_tokens = 0;
  double est_cost_usd = 0.0;
};

struct QuotaBlockReport {
  std::string window;  // "all" or "<days>d"
  std::uint64_t block_count = 0;
  std::uint64_t total_est_input_tokens_avoided = 0;
  std::uint64_t total_est_output_tokens_avoided = 0;
  double total_est_cost_avoided_usd = 0.0;
  std::map<std::string, QuotaBlockReasonStats> by_reason;
};

// The counts that the free-tier cost repair matched.
struct FreeCostRepair {
  std::int64_t usage_rows = 0;
  std::int64_t compression_rows = 0;
};

// What prompt compression did on one LLM turn.
struct CompressionEventRecord {
  std::string mode;  // stored lower-cased
  std::string model;
  std::string provider;
  std::optional<float> semantic_preservation_score;
  base::Uuid agent_id;
  std::uint64_t original_tokens_est = 0;
  std::uint64_t compressed_tokens_est = 0;
  std::uint64_t input_tokens_saved = 0;  // 0: the writer takes original minus compressed
  double input_price_per_million_usd = 0.0;
  double est_input_cost_saved_usd = 0.0;  // 0: the writer prices the saved tokens
  std::uint64_t billed_input_tokens = 0;
  double billed_input_cost_usd = 0.0;  // not above 0: the writer prices the billed tokens
  std::uint8_t savings_pct = 0;
};

// What the adaptive eco policy recommended and applied on one turn.
struct AdaptiveEcoEventRecord {
  std::string effective_mode;
  std::string recommended_mode;
  std::optional<std::string> base_mode_before_circuit;
  bool circuit_breaker_tripped = false;
  bool hysteresis_blocked = false;
  bool shadow_only = true;
  bool enforce = false;
  std::vector<std::string> reason_codes;
  std::string provider;
  std::string model;
  std::string cache_capability;
  std::optional<double> input_price_per_million;
  base::Uuid agent_id;
  std::optional<float> semantic_preservation_score;
  std::optional<float> adaptive_confidence;
  std::optional<EcoCounterfactual> counterfactual;
};

// The fallback input price in US dollars per million tokens, by the first known model family
// the lower-cased id contains (":free" 0.0 first; 1.0 when none matches).
double model_input_price_per_million(std::string_view model);
// The share of the input price a prompt-cache read saves: 0.9 for Anthropic models, 0.5 for
// GPT-4o, else 0.
double cache_read_discount_fraction(std::string_view model);
// The value at percentile_rank(q, n) of the sorted values; 0 for none.
std::uint8_t savings_pct_percentile(std::vector<std::uint8_t> values, double q);

// The integer nearest to q x (n - 1), a half going up, at most n - 1 (n at least 1).
std::size_t percentile_rank(double q, std::size_t n);

// True when the lower-cased model name contains ":free".
bool is_free_tier_model(std::string_view model);
// A day as the reports take it: ten bytes of ASCII digits and dashes.
bool is_day_text(std::string_view day);

// The model catalog's entry for a model name, or none; the kernel passes its catalog lookup.
using CatalogLookup = std::function<const types::ModelCatalogEntry*(std::string_view model)>;

class UsageStore {
 public:
  using Clock = std::function<base::TimePoint()>;

  // `clock` gives "now" for every window; the system clock unless a test sets another.
  explicit UsageStore(std::shared_ptr<ConnectionPool> pool, Clock clock = {});

  // Writers. record_usage returns the new row's id.
  MemoryResult<std::string> record_usage(const UsageRecord& record) const;
  MemoryResult<void> insert_quota_block_event(const QuotaBlockRecord& record) const;

  // Eco telemetry of one turn. The compression writer completes the saved tokens and the
  // saved and billed costs the record leaves at zero.
  MemoryResult<void> record_compression_event(const CompressionEventRecord& record) const;
  MemoryResult<void> record_adaptive_eco_event(const AdaptiveEcoEventRecord& record) const;

  // Graph-memory prompt accounting: the row and the node counts in one transaction.
  MemoryResult<void> record_prompt_accounting(const base::Uuid& agent_id, std::string_view model,
                                              const PromptReceipt& receipt,
                                              const std::optional<MeteredUsage>& metered) const;
  // The same with the receipt's stored text (prompt_receipt_json(receipt).dump()) worked out
  // beforehand, outside the transaction it is written in.
  MemoryResult<void> record_prompt_accounting(const base::Uuid& agent_id, std::string_view model,
                                              const PromptReceipt& receipt,
                                              const std::optional<MeteredUsage>& metered,
                                              std::string_view receipt_text) const;
  // The newest rows (limit brought into 1..500), of one agent or of all.
  MemoryResult<std::vector<nlohmann::json>> recent_prompt_accounting(
      std::uint32_t limit, const std::optional<base::Uuid>& agent_id) const;
  // The summary of the last `days` (at least 1; 7 when absent) x 24 hours.
  MemoryResult<nlohmann::json> prompt_accounting_report(std::optional<std::uint32_t> days) const;
  MemoryResult<std::vector<NodeTurnCount>> load_node_turn_counts() const;
  // Today's prompt-cache read tokens and the dollars they saved at list price.
  MemoryResult<std::pair<std::uint64_t, double>> prompt_cache_savings_today() const;

  // Spend windows of the whole system: from 00:00 UTC today, from 00:00 UTC on the first of the
  // month, and later than one hour ago (as instants).
  MemoryResult<double> cost_today() const;
  MemoryResult<double> cost_this_month() const;
  MemoryResult<double> cost_last_hour() const;
  // The same windows for one agent.
  MemoryResult<double> agent_cost_today(const base::Uuid& agent_id) const;
  MemoryResult<double> agent_cost_this_month(const base::Uuid& agent_id) const;
  MemoryResult<double> agent_cost_last_hour(const base::Uuid& agent_id) const;

  MemoryResult<std::optional<std::string>> first_usage_timestamp() const;
  MemoryResult<UsageTotals> usage_totals_today() const;
  MemoryResult<std::uint64_t> tokens_today_paid() const;
  MemoryResult<std::vector<UsageRow>> usage_rows_today() const;
  MemoryResult<FreeModelShare> free_model_share_last_hour() const;
  MemoryResult<QuotaBlockSummary> quota_block_summary() const;
  // Zeros, without a query, for a day that fails is_day_text.
  MemoryResult<UsageTotals> usage_for_day(std::string_view day) const;

  // Reports.
  MemoryResult<UsageSummary> usage_summary(const std::optional<base::Uuid>& agent_id) const;
  // All of time, the most expensive model first.
  MemoryResult<std::vector<ModelUsage>> usage_by_model() const;
  // Days with usage in the last `days` x 24 hours (brought into 1..62), oldest first.
  MemoryResult<std::vector<DailyUsage>> daily_usage(std::uint32_t days) const;
  MemoryResult<std::map<std::string, std::int64_t>> compression_saved_by_day(
      std::uint32_t days) const;
  // Today's calls per agent, the busiest first.
  MemoryResult<std::vector<AgentUsageToday>> usage_by_agent() const;
  // The last hour's models by calls, then tokens; `limit` brought into 1..24.
  MemoryResult<std::vector<ModelUsageLastHour>> top_models_last_hour(std::uint32_t limit) const;
  // Compression per hour of the last `hours` (at least 1), oldest first; hours without events
  // are not filled in.
  MemoryResult<std::vector<CompressionHourlyBucket>> compression_hourly(std::uint32_t hours) const;
  // The last hour's compression routes by dollars saved, then turns; `limit` into 1..24.
  MemoryResult<std::vector<CompressionModelLastHour>> top_compression_models_last_hour(
      std::uint32_t limit) const;
  // Calls of one UTC day per model family ("anthropic_family" ...); empty for a day that fails
  // is_day_text.
  MemoryResult<std::map<std::string, std::uint64_t>> model_family_breakdown(
      std::string_view day) const;
  // Graph-memory accounting per hour of the last `days` (7 when absent, at least 1): objects
  // {hour, turns, tokens_with_memory_o200k, tokens_without_memory_o200k,
  // tokens_added_by_memory_o200k_est}, oldest hour first. Unreadable rows are skipped and a
  // failed step ends the list with the hours read so far.
  MemoryResult<std::vector<nlohmann::json>> graph_memory_hourly(
      std::optional<std::uint32_t> days) const;
  // Eco savings. The adaptive-eco counters of the last `days` x 24 hours ("<days>d"), or of all
  // of time ("all").
  MemoryResult<types::AdaptiveEcoSummary> adaptive_eco_counts(
      std::optional<std::uint32_t> days) const;
  // Eco-mode savings per mode, agent and route over the window, with the prompt-cache saving
  // and the adaptive-eco section.
  MemoryResult<CompressionReport> compression_report(std::optional<std::uint32_t> days) const;
  // The adaptive policy's behaviour over the same window: the counters, compressed turns,
  // semantic-score and confidence percentiles, and how often the effective mode flipped.
  MemoryResult<types::AdaptiveEcoReplayReport> adaptive_eco_report(
      std::optional<std::uint32_t> days) const;
  // The agent's newest semantic preservation scores, at most `limit`, newest first.
  MemoryResult<std::vector<float>> recent_semantic_scores(const base::Uuid& agent_id,
                                                          std::size_t limit) const;
  MemoryResult<std::uint64_t> compression_tokens_saved_today() const;
  MemoryResult<double> compression_cost_saved_today() const;
  // All of time without `days`, else the rows at or after now minus `days` x 24 hours.
  MemoryResult<QuotaBlockReport> quota_block_report(std::optional<std::uint32_t> days) const;

  // Upkeep. The boot back-fills: catalog prices, savings, billed costs and providers that
  // compression rows lack (free-tier models and models the catalog lacks stay as they are);
  // then the billed input tokens from the same agent's usage row nearest in time, under 60
  // seconds away. Each runs in one transaction and returns the rows it changed.
  MemoryResult<std::int64_t> backfill_compression_pricing(const CatalogLookup& catalog) const;
  MemoryResult<std::int64_t> backfill_billed_input_tokens() const;
  MemoryResult<FreeCostRepair> zero_free_model_costs() const;
  // Deletes usage and quota-block rows older than `days` days; returns the usage rows deleted.
  MemoryResult<std::int64_t> prune_usage_events(std::uint32_t days) const;

  base::TimePoint now() const { return clock_(); }

 private:
  MemoryResult<PooledConnection> connection() const;
  MemoryResult<double> cost_since(std::string_view window_sql, std::string_view bound,
                                  const std::optional<base::Uuid>& agent_id) const;

  std::shared_ptr<ConnectionPool> pool_;
  Clock clock_;
};

// The bounds the windows compare with, for a given "now": SQLite datetime text of the day's and
// the month's midnight ("2026-03-01 00:00:00"), and the stored form of an instant.
std::string day_start_bound(base::TimePoint now);
std::string month_start_bound(base::TimePoint now);

}  // namespace velmiros::memory
