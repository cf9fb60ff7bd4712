// The usage store: writers, spend windows, reports and upkeep of the metering tables.
#include "velmiros/memory/usage/usage_store.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "usage_rows.hpp"
#include "velmiros/memory/db/sql.hpp"
#include "velmiros/memory/db/stored_values.hpp"
#include "velmiros/memory/turn_writes/checkout.hpp"

namespace velmiros::memory {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using usage_rows::all_rows;
using usage_rows::non_negative;
using usage_rows::one_row;
using usage_rows::query_single_row;
using usage_rows::rows_of;

// Writes a time in the stored text form, for new rows as well as for window bounds, so both sides
// of a comparison come from the same formatter.
std::string instant_bound(base::TimePoint time) {
  return db_timestamp(time);
}

// A plain text comparison, used with both the day and the month bounds. Those bounds have a space
// where stored times have a T, and a space sorts before T. A row stored as
// "2026-03-05T00:00:00+00:00" is therefore greater than "2026-03-05 00:00:00", and the first
// instant of the day counts in spite of the strict sign.
constexpr std::string_view kTodayWhere = "timestamp > ?1";
// Rows later than the bound as instants; julianday reads the stored text as a time.
constexpr std::string_view kAfterInstantWhere = "julianday(timestamp) > julianday(?1)";

}  // namespace

// Checks length and characters only, not the calendar: "2026-02-31" passes and then simply matches
// no stored day, while "2026-3-5" fails on its length.
bool is_day_text(std::string_view day) {
  return day.size() == 10 && std::all_of(day.begin(), day.end(),
                                         [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

// Rounds down to midnight of the system clock's day, which is UTC: 14:20 on 5 March 2026 gives
// "2026-03-05 00:00:00". The zero padding is needed because the result is compared as text, where
// "2026-3" would sort after "2026-12".
std::string day_start_bound(base::TimePoint now) {
  auto day = std::chrono::floor<std::chrono::days>(now);
  std::chrono::year_month_day date{day};
  return fmt::format("{:04}-{:02}-{:02} 00:00:00", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

// Same text form as the day bound, with the day fixed at 01: any time in March 2026 gives
// "2026-03-01 00:00:00".
std::string month_start_bound(base::TimePoint now) {
  std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(now)};
  return fmt::format("{:04}-{:02}-01 00:00:00", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()));
}

// An empty clock is replaced by the system clock, so now() can be called whichever way the store
// was built. Passing a clock fixes the time that rows are stamped with and windows are measured
// from.
UsageStore::UsageStore(std::shared_ptr<ConnectionPool> pool, Clock clock)
    : pool_(std::move(pool)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

// Dereferences the pool without a test, so the store must be built with a non-null pool. A failed
// checkout comes back as an error, which callers either return themselves or hand to one_row and
// rows_of to return.
MemoryResult<PooledConnection> UsageStore::connection() const {
  return checkout(*pool_);
}

// Inserts one metering row under a fresh random id and returns that id. The timestamp comes from
// the store's clock and not from the record, so rows and report windows follow the same clock.
MemoryResult<std::string> UsageStore::record_usage(const UsageRecord& record) const {
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  std::string id = base::to_string(base::new_uuid_v4());
  // The values are bound by position, so their order must follow the column list exactly. Token
  // counts are cast because SQLite integers are signed 64-bit.
  auto inserted = execute(
      connection->db(),
      "INSERT INTO usage_events (id, agent_id, timestamp, model, input_tokens, output_tokens, "
      "cost_usd, tool_calls, mission_id, feature_id, cache_creation_input_tokens, "
      "cache_read_input_tokens) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
      {id, base::UuidText(record.agent_id), instant_bound(now()), record.model,
       static_cast<std::int64_t>(record.input_tokens),
       static_cast<std::int64_t>(record.output_tokens), record.cost_usd, record.tool_calls,
       record.mission_id, record.feature_id,
       static_cast<std::int64_t>(record.cache_creation_input_tokens),
       static_cast<std::int64_t>(record.cache_read_input_tokens)});
  if (!inserted) return std::unexpected(inserted.error());
  return id;
}

// Writes one row for a blocked request, holding estimates only. These rows live in their own
// table, so they never add to the spend sums taken from usage_events.
MemoryResult<void> UsageStore::insert_quota_block_event(const QuotaBlockRecord& record) const {
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  auto inserted = execute(
      connection->db(),
      "INSERT INTO quota_block_events (id, timestamp, agent_id, reason, est_input_tokens, "
      "est_output_tokens, est_cost_usd) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      {base::UuidText(base::new_uuid_v4()), instant_bound(now()), base::UuidText(record.agent_id),
       record.reason, static_cast<std::int64_t>(record.est_input_tokens),
       static_cast<std::int64_t>(record.est_output_tokens), record.est_cost_usd});
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

// Shared query behind the six cost windows. The window text is pasted into the SQL, so it must be
// one of the constant conditions and never outside input. It must use ?1 for its bound, since the
// agent filter takes ?2, and must stay a single condition because " AND agent_id = ?2" is appended
// without brackets.
MemoryResult<double> UsageStore::cost_since(std::string_view window_sql, std::string_view bound,
                                            const std::optional<base::Uuid>& agent_id) const {
  // SUM over no rows is NULL, which COALESCE turns into 0.0, so an empty window costs zero. An
  // aggregate without GROUP BY gives exactly one row, which is what one_row requires.
  std::string sql = fmt::format("SELECT COALESCE(SUM(cost_usd), 0.0) FROM usage_events WHERE {}{}",
                                window_sql, agent_id ? " AND agent_id = ?2" : "");
  const auto read = [](RowReader& row) { return row.real(0); };
  // The parameter list has to match the placeholders in the text, so the agent id is bound only
  // when its condition was added above.
  return agent_id ? one_row(connection(), sql, {bound, base::UuidText(*agent_id)}, read)
                  : one_row(connection(), sql, {bound}, read);
}

MemoryResult<double> UsageStore::cost_today() const {
  return cost_since(kTodayWhere, day_start_bound(now()), std::nullopt);
}
// Reuses the text comparison with a month bound. The window is the calendar month so far, not the
// last thirty days.
MemoryResult<double> UsageStore::cost_this_month() const {
  return cost_since(kTodayWhere, month_start_bound(now()), std::nullopt);
}
// A sliding window of sixty minutes, unlike the calendar windows. Its bound goes through
// julianday, so two texts that write the same instant differently still compare as equal times.
MemoryResult<double> UsageStore::cost_last_hour() const {
  return cost_since(kAfterInstantWhere, instant_bound(now() - hours(1)), std::nullopt);
}
MemoryResult<double> UsageStore::agent_cost_today(const base::Uuid& agent_id) const {
  return cost_since(kTodayWhere, day_start_bound(now()), agent_id);
}
MemoryResult<double> UsageStore::agent_cost_this_month(const base::Uuid& agent_id) const {
  return cost_since(kTodayWhere, month_start_bound(now()), agent_id);
}
MemoryResult<double> UsageStore::agent_cost_last_hour(const base::Uuid& agent_id) const {
  return cost_since(kAfterInstantWhere, instant_bound(now() - hours(1)), agent_id);
}

// MIN over an empty table still gives one row, holding NULL, so an empty store is an empty
// optional and not an error. The minimum is taken on text, which matches time order as long as the
// rows share one timestamp form.
MemoryResult<std::optional<std::string>> UsageStore::first_usage_timestamp() const {
  return one_row(connection(), "SELECT MIN(timestamp) FROM usage_events", {},
                 [](RowReader& row) { return row.optional_text(0); });
}

MemoryResult<UsageTotals> UsageStore::usage_totals_today() const {
  return one_row(connection(),
                 "SELECT COALESCE(SUM(cost_usd), 0.0), "
                 "COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0), "
                 "COUNT(*) FROM usage_events WHERE timestamp > ?1",
                 {day_start_bound(now())}, [](RowReader& row) {
                   return UsageTotals{row.real(0), row.integer(1), row.integer(2), row.integer(3)};
                 });
}

// Counts tokens only from rows with a cost above zero. A NULL cost fails that test too, so
// unpriced rows are left out along with free ones.
MemoryResult<std::uint64_t> UsageStore::tokens_today_paid() const {
  return one_row(connection(),
                 "SELECT COALESCE(SUM(input_tokens + output_tokens), 0) FROM "
                 "usage_events WHERE timestamp > ?1 AND cost_usd > 0.0",
                 {day_start_bound(now())},
                 [](RowReader& row) { return non_negative(row.integer(0)); });
}

// Returns today's rows one by one without grouping. A NULL cost reads as 0.0, so here it cannot be
// told apart from a free call.
MemoryResult<std::vector<UsageRow>> UsageStore::usage_rows_today() const {
  return rows_of(connection(),
                 "SELECT model, input_tokens, output_tokens, COALESCE(cost_usd, "
                 "0.0) FROM usage_events WHERE timestamp > ?1",
                 {day_start_bound(now())}, [](RowReader& row) {
                   return UsageRow{row.text(0), row.integer(1), row.integer(2), row.real(3)};
                 });
}

// Returns the total calls, the calls on ":free" models and the cost of the last hour. The SQL
// pattern applies the same rule as is_free_tier_model, so the two must change together or reports
// will disagree about what is free.
MemoryResult<FreeModelShare> UsageStore::free_model_share_last_hour() const {
  return one_row(
      connection(),
      fmt::format("SELECT COUNT(*), COALESCE(SUM(CASE WHEN lower(model) LIKE '%:free%' THEN 1 "
                  "ELSE 0 END), 0), COALESCE(SUM(cost_usd), 0.0) FROM usage_events WHERE {}",
                  kAfterInstantWhere),
      {instant_bound(now() - hours(1))}, [](RowReader& row) {
        return FreeModelShare{row.integer(0), row.integer(1), row.real(2)};
      });
}

MemoryResult<QuotaBlockSummary> UsageStore::quota_block_summary() const {
  return one_row(connection(),
                 "SELECT COUNT(*), COALESCE(SUM(est_cost_usd), 0.0) FROM "
                 "quota_block_events WHERE timestamp > ?1",
                 {day_start_bound(now())}, [](RowReader& row) {
                   double cost = row.real(1);
                   // Keeps the summary's cost a usable number: NaN becomes 0.0 explicitly, since
                   // std::max alone would pass it through, and a negative sum is raised to 0.0.
                   return QuotaBlockSummary{non_negative(row.integer(0)),
                                            std::isnan(cost) ? 0.0 : std::max(cost, 0.0)};
                 });
}

// Text that is not shaped like a day gives zero totals without a query, so the caller sees the
// same result as for a day with no usage. A valid day is matched against the first ten characters
// of the stored timestamp, which is the date as written in the row.
MemoryResult<UsageTotals> UsageStore::usage_for_day(std::string_view day) const {
  if (!is_day_text(day)) return UsageTotals{};
  return one_row(connection(),
                 "SELECT COALESCE(SUM(cost_usd), 0.0), "
                 "COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0), "
                 "COUNT(*) FROM usage_events WHERE substr(timestamp, 1, 10) = ?1",
                 {day}, [](RowReader& row) {
                   return UsageTotals{row.real(0), row.integer(1), row.integer(2), row.integer(3)};
                 });
}

// Sums the whole table, or one agent's rows, with no time window. Both forms share one column list
// and one reader, so a column added to the select must also be added to the reader at the same
// index.
MemoryResult<UsageSummary> UsageStore::usage_summary(
    const std::optional<base::Uuid>& agent_id) const {
  constexpr std::string_view kSelect =
      "SELECT COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0), "
      "COALESCE(SUM(cost_usd), 0.0), COUNT(*), COALESCE(SUM(tool_calls), 0) FROM usage_events";
  const auto read = [](RowReader& row) {
    return UsageSummary{non_negative(row.integer(0)), non_negative(row.integer(1)), row.real(2),
                        non_negative(row.integer(3)), non_negative(row.integer(4))};
  };
  // The formatted text is a temporary that one_row receives as a view. It lives until the whole
  // call has finished, so the statement is prepared and read while the text still exists.
  return agent_id ? one_row(connection(), fmt::format("{} WHERE agent_id = ?1", kSelect),
                            {base::UuidText(*agent_id)}, read)
                  : one_row(connection(), kSelect, {}, read);
}

// Totals per model over all time, dearest first. The order uses the raw sum, so a model whose
// costs are all NULL comes last even though its cost reads as 0.0.
MemoryResult<std::vector<ModelUsage>> UsageStore::usage_by_model() const {
  return rows_of(
      connection(),
      "SELECT model, COALESCE(SUM(cost_usd), 0.0), COALESCE(SUM(input_tokens), 0), "
      "COALESCE(SUM(output_tokens), 0), COUNT(*) FROM usage_events GROUP BY model ORDER BY "
      "SUM(cost_usd) DESC",
      {}, [](RowReader& row) {
        return ModelUsage{row.text(0), row.real(1), non_negative(row.integer(2)),
                          non_negative(row.integer(3)), non_negative(row.integer(4))};
      });
}

// Maps each date to the tokens saved by compression, for daily_usage to join by date. Dates
// without events are absent from the map.
MemoryResult<std::map<std::string, std::int64_t>> UsageStore::compression_saved_by_day(
    std::uint32_t days) const {
  // Zero is raised to 1 and larger requests are cut to 62. daily_usage applies the same limits, so
  // both queries span the same number of days.
  days = std::clamp<std::uint32_t>(days, 1, 62);
  auto rows = rows_of(
      connection(),
      fmt::format("SELECT date(timestamp) AS day, COALESCE(SUM(input_tokens_saved), 0) FROM "
                  "eco_compression_events WHERE {} GROUP BY day",
                  kAfterInstantWhere),
      {usage_rows::days_back_bound(now(), days)}, [](RowReader& row) {
        return std::pair<std::string, std::int64_t>(row.text(0), row.integer(1));
      });
  if (!rows) return std::unexpected(rows.error());
  return std::map<std::string, std::int64_t>(rows->begin(), rows->end());
}

// Builds one entry per date with usage, oldest first, then adds the compression savings from a
// second table. A date with compression events but no usage row gets no entry. The window starts
// at the current time of day, so one day back from 15:00 on the 5th covers part of the 4th and
// yields up to two dates.
MemoryResult<std::vector<DailyUsage>> UsageStore::daily_usage(std::uint32_t days) const {
  days = std::clamp<std::uint32_t>(days, 1, 62);
  // Runs to its end before the next query starts. Each query's connection belongs to the helper
  // call that uses it, so this method does not hold two at once.
  auto saved = compression_saved_by_day(days);
  if (!saved) return std::unexpected(saved.error());
  // The two CASE sums split the tokens by cost, with NULL counted as free, so each row falls on
  // exactly one side. A row costing 0.02 with 100 input and 50 output tokens adds 150 to the
  // first, and a row with NULL cost and 10 and 5 tokens adds 15 to the second.
  auto rows = rows_of(
      connection(),
      fmt::format(
          "SELECT date(timestamp) as day, COALESCE(SUM(cost_usd), 0.0), "
          "COALESCE(SUM(input_tokens) + SUM(output_tokens), 0), COUNT(*), "
          "COALESCE(SUM(CASE WHEN COALESCE(cost_usd, 0.0) > 0.0 THEN (COALESCE(input_tokens, 0) "
          "+ COALESCE(output_tokens, 0)) ELSE 0 END), 0), "
          "COALESCE(SUM(CASE WHEN COALESCE(cost_usd, 0.0) <= 0.0 THEN (COALESCE(input_tokens, 0) "
          "+ COALESCE(output_tokens, 0)) ELSE 0 END), 0) "
          "FROM usage_events WHERE {} GROUP BY day ORDER BY day ASC",
          kAfterInstantWhere),
      {usage_rows::days_back_bound(now(), days)}, [](RowReader& row) {
        return DailyUsage{row.text(0),
                          row.real(1),
                          non_negative(row.integer(2)),
                          non_negative(row.integer(3)),
                          non_negative(row.integer(4)),
                          non_negative(row.integer(5)),
                          0};
      });
  if (!rows) return std::unexpected(rows.error());
  // Both queries make their key with date(timestamp), so the texts match exactly. Dates not found
  // in the map keep the zero set when the row was read.
  for (DailyUsage& day : *rows) {
    if (auto found = saved->find(day.date); found != saved->end()) {
      day.compression_tokens_saved = non_negative(found->second);
    }
  }
  return rows;
}

MemoryResult<std::vector<AgentUsageToday>> UsageStore::usage_by_agent() const {
  return rows_of(
      connection(),
      "SELECT agent_id, COUNT(*) AS llm_calls, COALESCE(SUM(tool_calls), 0), "
      "COALESCE(SUM(cost_usd), 0.0) FROM usage_events WHERE timestamp > ?1 GROUP BY agent_id "
      "ORDER BY llm_calls DESC",
      {day_start_bound(now())}, [](RowReader& row) {
        return AgentUsageToday{row.text(0), non_negative(row.integer(1)),
                               non_negative(row.integer(2)), row.real(3)};
      });
}

// Ranks models by calls in the last hour, with total tokens breaking ties. A limit of 0 becomes 1
// and 100 becomes 24.
MemoryResult<std::vector<ModelUsageLastHour>> UsageStore::top_models_last_hour(
    std::uint32_t limit) const {
  limit = std::clamp<std::uint32_t>(limit, 1, 24);
  // The limit is pasted into the SQL, which cannot carry foreign text because it is a clamped
  // integer. The time bound is still a bound parameter.
  return rows_of(
      connection(),
      fmt::format("SELECT model, COUNT(*) AS calls, COALESCE(SUM(cost_usd), 0.0), "
                  "COALESCE(SUM(input_tokens + output_tokens), 0) FROM usage_events WHERE {} "
                  "GROUP BY model ORDER BY calls DESC, SUM(input_tokens + output_tokens) DESC "
                  "LIMIT {}",
                  kAfterInstantWhere, limit),
      {instant_bound(now() - hours(1))}, [](RowReader& row) {
        ModelUsageLastHour usage{row.text(0), non_negative(row.integer(1)), row.real(2),
                                 non_negative(row.integer(3)), false};
        // Set after the row is built because it is worked out from the model name and not read
        // from a column.
        usage.free_route = is_free_tier_model(usage.model);
        return usage;
      });
}

// Reports blocked requests overall and by reason, on one connection. Without a day count it covers
// the whole table. The count is not clamped here: days_back_bound deals with very large values,
// while the window label shows the number as asked for.
MemoryResult<QuotaBlockReport> UsageStore::quota_block_report(
    std::optional<std::uint32_t> days) const {
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  QuotaBlockReport report;
  report.window = days ? fmt::format("{}d", *days) : "all";
  std::string where = days ? "WHERE julianday(timestamp) >= julianday(?1)" : "";
  std::string bound = days ? usage_rows::days_back_bound(now(), *days) : std::string();
  // Keeps the text and the parameters in step: ?1 appears in the condition only when days is set,
  // so the bound is passed only then.
  auto bind = [&](std::string_view sql) {
    return days ? prepare_bound(connection->db(), sql, {bound})
                : prepare_bound(connection->db(), sql);
  };
  // The totals are best effort: a failure leaves them at zero and the report goes on.
  if (auto totals = bind(
          fmt::format("SELECT COUNT(*), COALESCE(SUM(est_input_tokens), 0), "
                      "COALESCE(SUM(est_output_tokens), 0), COALESCE(SUM(est_cost_usd), 0.0) FROM "
                      "quota_block_events {}",
                      where))) {
    auto row = query_single_row(*totals, [](RowReader& r) {
      return std::tuple(non_negative(r.integer(0)), non_negative(r.integer(1)),
                        non_negative(r.integer(2)), r.real(3));
    });
    if (row) {
      std::tie(report.block_count, report.total_est_input_tokens_avoided,
               report.total_est_output_tokens_avoided, report.total_est_cost_avoided_usd) = *row;
    }
  }
  // Unlike the totals, the breakdown is required: a failure to prepare or read it fails the whole
  // report.
  auto by_reason =
      bind(fmt::format("SELECT reason, COUNT(*), COALESCE(SUM(est_input_tokens), 0), "
                       "COALESCE(SUM(est_output_tokens), 0), COALESCE(SUM(est_cost_usd), 0.0) FROM "
                       "quota_block_events {} GROUP BY reason ORDER BY COUNT(*) DESC",
                       where));
  if (!by_reason) return std::unexpected(by_reason.error());
  auto rows = all_rows(*by_reason, [](RowReader& r) {
    return std::pair(r.text(0),
                     QuotaBlockReasonStats{non_negative(r.integer(1)), non_negative(r.integer(2)),
                                           non_negative(r.integer(3)), r.real(4)});
  });
  if (!rows) return std::unexpected(rows.error());
  for (auto& [reason, stats] : *rows) report.by_reason[reason] = stats;
  return report;
}

// Sets the stored costs of ":free" models to zero in both the usage and the compression tables.
// Neither update tests the present cost, so rows already at zero match as well, and running it
// again leaves the same values. If the first update fails, the second is not tried.
MemoryResult<FreeCostRepair> UsageStore::zero_free_model_costs() const {
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  FreeCostRepair repair;
  auto usage = execute(connection->db(),
                       "UPDATE usage_events SET cost_usd = 0.0 WHERE lower(model) LIKE '%:free%'");
  if (!usage) return std::unexpected(usage.error());
  repair.usage_rows = *usage;
  auto compression = execute(connection->db(),
                             "UPDATE eco_compression_events SET input_price_per_million_usd = "
                             "0.0, est_input_cost_saved_usd = 0.0, billed_input_cost_usd = 0.0 "
                             "WHERE lower(model) LIKE '%:free%'");
  if (!compression) return std::unexpected(compression.error());
  repair.compression_rows = *compression;
  return repair;
}

// Deletes usage rows older than the given number of days and returns how many went. A row exactly
// at the cutoff stays, as does one whose timestamp SQLite cannot read as a time, because its
// julianday is NULL. Zero days removes everything before now, while a count past the reach of
// days_back_bound removes nothing dated later than year 0.
MemoryResult<std::int64_t> UsageStore::prune_usage_events(std::uint32_t days) const {
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  std::string cutoff = usage_rows::days_back_bound(now(), days);
  auto removed =
      execute(connection->db(),
              "DELETE FROM usage_events WHERE julianday(timestamp) < julianday(?1)", {cutoff});
  if (!removed) return std::unexpected(removed.error());
  // Old quota-block rows are tidied on the same pass; a failure there leaves them for the next.
  (void)execute(connection->db(),
                "DELETE FROM quota_block_events WHERE julianday(timestamp) < julianday(?1)",
                {cutoff});
  return *removed;
}

}  // namespace velmiros::memory
