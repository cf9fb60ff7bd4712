// The usage store's hourly and per-family breakdowns.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "usage_rows.hpp"
#include "velmiros/memory/db/sql.hpp"
#include "velmiros/memory/db/stored_values.hpp"
#include "velmiros/memory/usage/usage_store.hpp"

namespace velmiros::memory {
namespace {

using usage_rows::non_negative;
using usage_rows::rows_of;

// CASE takes the first WHEN that matches, so the order of the arms decides names that fit several:
// a hosted "groq/deepseek-r1" counts as open_weights_hosted_family because the groq arm stands
// above the deepseek one. The o3 and o4 patterns are anchored at the start, so "o3-mini" matches
// but "router/o3-mini" falls through to other_family. A NULL model matches no LIKE and also ends
// in other_family. The day is compared as text with the first ten characters of the timestamp.
constexpr std::string_view kFamilySql = R"(
            SELECT model_family, COUNT(*) AS c
            FROM (
                SELECT CASE
                    WHEN LOWER(model) LIKE '%claude%' OR LOWER(model) LIKE '%anthropic%' THEN 'anthropic_family'
                    WHEN LOWER(model) LIKE '%gpt%'
                        OR LOWER(model) LIKE 'o3%'
                        OR LOWER(model) LIKE 'o4%'
                        OR LOWER(model) LIKE '%openai%' THEN 'openai_family'
                    WHEN LOWER(model) LIKE '%gemini%' OR LOWER(model) LIKE '%gemma%' THEN 'google_family'
                    WHEN LOWER(model) LIKE '%groq%'
                        OR LOWER(model) LIKE '%llama%'
                        OR LOWER(model) LIKE '%mixtral%' THEN 'open_weights_hosted_family'
                    WHEN LOWER(model) LIKE '%deepseek%' THEN 'deepseek_family'
                    WHEN LOWER(model) LIKE '%mistral%' OR LOWER(model) LIKE '%pixtral%' THEN 'mistral_family'
                    WHEN LOWER(model) LIKE '%qwen%' THEN 'qwen_family'
                    WHEN LOWER(model) LIKE '%grok%' THEN 'xai_family'
                    ELSE 'other_family'
                END AS model_family
                FROM usage_events
                WHERE substr(timestamp, 1, 10) = ?1
            )
            GROUP BY model_family
        )";

// One object per hour row of the prompt-accounting breakdown. A row that cannot be read is left
// out; a failed step ends the walk with what was read.
std::vector<nlohmann::json> hourly_accounting_rows(base::Statement& statement) {
  std::vector<nlohmann::json> hours;
  while (next_row(statement).value_or(false)) {
    RowReader row(statement);
    std::string hour = row.text(0);
    std::int64_t turns = row.integer(1);
    std::int64_t with = row.integer(2);
    std::int64_t without = row.integer(3);
    // The four reads come first and one check covers them all, so a row with a single bad column
    // is dropped whole rather than reported with a made-up value.
    if (row.error()) continue;
    // The counts stay signed up to here because the difference may be negative: 1200 tokens with
    // memory against 1500 without gives -300.
    hours.push_back(nlohmann::json{{"hour", hour},
                                   {"turns", turns},
                                   {"tokens_with_memory_o200k", with},
                                   {"tokens_without_memory_o200k", without},
                                   {"tokens_added_by_memory_o200k_est", with - without}});
  }
  return hours;
}

}  // namespace

// The window is rolling while the buckets are clock hours, so the oldest bucket is usually
// partial. At 14:30 with hours = 2 the window opens at 12:30 and can give three buckets: 12:00,
// 13:00 and 14:00. An hour without events has no bucket at all, so a caller drawing a continuous
// axis has to fill the gaps.
MemoryResult<std::vector<CompressionHourlyBucket>> UsageStore::compression_hourly(
    std::uint32_t hours) const {
  // Zero hours would put the bound at the present moment and match nothing recorded so far, so it
  // is read as one hour.
  hours = std::max<std::uint32_t>(hours, 1);
  return rows_of(
      connection(),
      "SELECT strftime('%Y-%m-%d %H:00:00', timestamp) as hr, COUNT(*), "
      "COALESCE(SUM(original_tokens_est), 0), COALESCE(SUM(compressed_tokens_est), 0), "
      "COALESCE(SUM(input_tokens_saved), 0), "
      "COALESCE(SUM(COALESCE(est_input_cost_saved_usd, 0.0)), 0.0) FROM eco_compression_events "
      "WHERE julianday(timestamp) > julianday(?1) GROUP BY hr ORDER BY hr ASC",
      {db_timestamp(now() - std::chrono::hours(hours))}, [](RowReader& row) {
        // Columns are read by position, so this list and the SELECT above must change together.
        return CompressionHourlyBucket{row.text(0),
                                       non_negative(row.integer(1)),
                                       non_negative(row.integer(2)),
                                       non_negative(row.integer(3)),
                                       non_negative(row.integer(4)),
                                       row.real(5)};
      });
}

// Ranks by estimated dollars saved; the turn count only breaks ties, which matters when several
// models have no recorded saving and all sum to 0.0.
MemoryResult<std::vector<CompressionModelLastHour>> UsageStore::top_compression_models_last_hour(
    std::uint32_t limit) const {
  // The limit is written into the SQL text, not bound, so it is brought into 1 to 24 first: 0
  // becomes 1 and 100 becomes 24.
  limit = std::clamp<std::uint32_t>(limit, 1, 24);
  return rows_of(
      connection(),
      fmt::format("SELECT COALESCE(provider, '') AS provider, COALESCE(model, '') AS model, "
                  "COUNT(*) AS turns, COALESCE(SUM(COALESCE(est_input_cost_saved_usd, 0.0)), "
                  "0.0) AS est_saved FROM eco_compression_events WHERE julianday(timestamp) > "
                  "julianday(?1) GROUP BY provider, model ORDER BY est_saved DESC, turns DESC "
                  "LIMIT {}",
                  limit),
      {db_timestamp(now() - std::chrono::hours(1))}, [](RowReader& row) {
        return CompressionModelLastHour{row.text(0), row.text(1), non_negative(row.integer(2)),
                                        row.real(3)};
      });
}

MemoryResult<std::map<std::string, std::uint64_t>> UsageStore::model_family_breakdown(
    std::string_view day) const {
  std::map<std::string, std::uint64_t> families;
  // Text that is not a day gives an empty map, not an error, so a caller cannot tell it from a day
  // without usage.
  if (!is_day_text(day)) return families;
  auto rows = rows_of(connection(), kFamilySql, {day}, [](RowReader& row) {
    return std::pair(row.text(0), non_negative(row.integer(1)));
  });
  if (!rows) return std::unexpected(rows.error());
  for (auto& [family, count] : *rows) {
    if (family.size() <= 64) families[family] = count;
  }
  return families;
}

MemoryResult<std::vector<nlohmann::json>> UsageStore::graph_memory_hourly(
    std::optional<std::uint32_t> days_given) const {
  // No value means seven days, while an explicit 0 is raised to one day.
  const std::uint32_t days = std::max<std::uint32_t>(days_given.value_or(7), 1);
  // The local keeps the connection held while the statement is walked; the statement is declared
  // later and so is destroyed first.
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement = prepare_bound(
      connection->db(),
      "SELECT strftime('%Y-%m-%d %H:00:00', timestamp) AS hour, COUNT(*) AS turns, "
      "COALESCE(SUM(tokens_with_o200k),0) AS with_tok, COALESCE(SUM(tokens_without_o200k),0) AS "
      "without_tok FROM graph_memory_prompt_accounting WHERE julianday(timestamp) >= "
      "julianday(?1) GROUP BY hour ORDER BY hour ASC",
      // Whole seconds, as the window's two ends are read: a row of the bound's second counts.
      {usage_rows::days_back_bound(std::chrono::floor<std::chrono::seconds>(now()), days)});
  if (!statement) return std::unexpected(statement.error());
  // Only connection and prepare failures reach the caller as errors. A failure during the walk
  // shows up as a shorter list.
  return hourly_accounting_rows(*statement);
}

}  // namespace velmiros::memory
