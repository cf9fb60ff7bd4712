// The usage store: writers, spend windows at their bounds, reports over a fixture of rows, the
// upkeep, and the budget check that reserves a turn's spend.
#include "velmiros/memory/usage/usage_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "memory_test_support.hpp"
#include "velmiros/memory/usage/spend_guard.hpp"

namespace velmiros::memory {
namespace {

// Checks the usage store's writers, spend windows, reports and repairs, and the spend guard that
// admits turns on top of it. Most tests plant rows with fixed stamps by SQL, set the clock and
// compare what a store call derives; others write through the store and read the columns back. The
// store asks the fixture's clock, so set_now has to come before the call it is meant to affect.
// The guard adds reservations still held to the costs stored, which ties its answers to how long
// earlier decisions are kept.
const base::Uuid kAgentA = *base::parse_uuid("aaaaaaaa-0000-4000-8000-000000000001");
const base::Uuid kAgentB = *base::parse_uuid("bbbbbbbb-0000-4000-8000-000000000002");

// A row id as the writers store it: a fresh random (version 4, RFC 4122 variant) UUID in its
// hyphenated lower-case text.
bool is_stored_id(const std::string& text) {
  // Parsing and rewriting rejects upper case and missing hyphens. The equality also proves 36
  // characters, and && keeps the indexing behind it: position 14 holds the version digit and 19
  // the variant digit.
  const auto id = base::parse_uuid(text);
  return id && base::to_string(*id) == text && !id->is_nil() && text[14] == '4' &&
         std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

// Gives each test a store over the substrate's pool with a clock that the test sets itself. The
// store is shared because the spend guard is handed it too.
class UsageStoreTest : public testing::SubstrateFixture {
 protected:
  void SetUp() override {
    SubstrateFixture::SetUp();
    // The lambda captures the fixture and not the time, so a later set_now also affects the store
    // already built.
    store_ = std::make_shared<UsageStore>(substrate_->pool(), [this] { return now_; });
  }

  void set_now(std::string_view text) { now_ = *base::parse_rfc3339(text); }

  // Inserts by SQL because record_usage stamps rows with the current clock, while these tests need
  // rows at chosen moments in the past.
  void plant(const base::Uuid& agent, std::string_view stamp, std::string_view model, double cost,
             int in = 100, int out = 10, int tools = 0) {
    // The counter runs on across tests, so row ids never repeat within the process.
    static int next = 0;
    exec(fmt::format(
        "INSERT INTO usage_events (id, agent_id, timestamp, model, input_tokens, output_tokens, "
        "cost_usd, tool_calls) VALUES ('row-{}', '{}', '{}', '{}', {}, {}, {}, {})",
        next++, base::to_string(agent), stamp, model, in, out, cost, tools));
  }

  // Half an hour past midnight on the first of a month: the last hour then reaches into yesterday
  // and into the previous month, which separates the three kinds of window.
  base::TimePoint now_ = *base::parse_rfc3339("2026-03-01T00:30:00Z");
  std::shared_ptr<UsageStore> store_;
};

TEST_F(UsageStoreTest, RecordUsageStoresOneRowAndReturnsItsId) {
  auto id = store_->record_usage({.agent_id = kAgentA,
                                  .model = "m1",
                                  .input_tokens = 7,
                                  .output_tokens = 3,
                                  .cost_usd = 0.25,
                                  .cache_creation_input_tokens = 5,
                                  .cache_read_input_tokens = 2,
                                  .tool_calls = 1});
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_TRUE(is_stored_id(*id)) << *id;
  // The stamp is the fixture's clock with a +00:00 offset and no fraction. Tool calls are selected
  // ahead of the two cache counts, hence 1, 5, 2, and the mission and feature ids that were not
  // given are stored as NULL.
  EXPECT_EQ(rows("SELECT id, agent_id, timestamp, model, input_tokens, output_tokens, cost_usd, "
                 "tool_calls, cache_creation_input_tokens, cache_read_input_tokens, mission_id, "
                 "feature_id FROM usage_events"),
            std::vector<std::string>{*id + "|" + base::to_string(kAgentA) +
                                     "|2026-03-01T00:30:00+00:00|m1|7|3|0.25|1|5|2|NULL|NULL"});

  ASSERT_TRUE(store_->insert_quota_block_event({.agent_id = kAgentA,
                                                .reason = "daily_cost_usd",
                                                .est_input_tokens = 9,
                                                .est_cost_usd = 1.5}));
  EXPECT_EQ(value("SELECT reason || '|' || est_input_tokens || '|' || est_cost_usd FROM "
                  "quota_block_events"),
            "daily_cost_usd|9|1.5");
  // The block event takes its time from the same clock as the usage row.
  EXPECT_EQ(value("SELECT agent_id || '|' || timestamp FROM quota_block_events"),
            base::to_string(kAgentA) + "|2026-03-01T00:30:00+00:00");
  EXPECT_TRUE(is_stored_id(value("SELECT id FROM quota_block_events")));
}

// Now is 00:30 UTC on the first of a month; each row's cost is a power of two, so a sum
// names the rows it holds.
TEST_F(UsageStoreTest, SpendWindowsAtTheirBounds) {
  plant(kAgentA, "2026-02-28T23:29:00+00:00", "m", 1);  // 61 minutes ago, yesterday
  plant(kAgentA, "2026-02-28T23:31:00+00:00", "m", 2);  // 59 minutes ago, yesterday
  plant(kAgentA, "2026-02-28T23:59:59+00:00", "m", 4);  // last second of yesterday
  plant(kAgentA, "2026-03-01T00:00:00+00:00", "m", 8);  // midnight today
  // A stamp with a fraction of a second must still count as before now.
  plant(kAgentA, "2026-03-01T00:29:59.5+00:00", "m", 16);
  plant(kAgentB, "2026-03-01T00:10:00+00:00", "m", 32);  // another agent

  // The hour opens at 23:30 yesterday, so the cost of 1 stamped 23:29 is left out: 2 + 4 + 8 + 16
  // = 30.
  EXPECT_EQ(*store_->agent_cost_last_hour(kAgentA), 2 + 4 + 8 + 16);
  // The day opens at midnight UTC and includes a row stamped exactly then, giving 8 + 16 = 24.
  EXPECT_EQ(*store_->agent_cost_today(kAgentA), 8 + 16);
  EXPECT_EQ(*store_->agent_cost_this_month(kAgentA), 8 + 16);
  // Without an agent the other agent's 32 joins in: 62 for the hour, and 56 for the day and the
  // month.
  EXPECT_EQ(*store_->cost_last_hour(), 2 + 4 + 8 + 16 + 32);
  EXPECT_EQ(*store_->cost_today(), 8 + 16 + 32);
  EXPECT_EQ(*store_->cost_this_month(), 8 + 16 + 32);

  // On the first, day and month cannot be told apart. Two weeks on, the month still holds 24 while
  // the day and the hour are empty.
  set_now("2026-03-15T12:00:00Z");
  EXPECT_EQ(*store_->agent_cost_this_month(kAgentA), 8 + 16);
  EXPECT_EQ(*store_->agent_cost_today(kAgentA), 0);
  EXPECT_EQ(*store_->agent_cost_last_hour(kAgentA), 0);
  // An agent without a single row costs 0; it is not an error.
  EXPECT_EQ(*store_->agent_cost_today(*base::parse_uuid("cccccccc-0000-4000-8000-000000000003")),
            0);
}

TEST_F(UsageStoreTest, TodaysTotalsRowsAndFreeShare) {
  // An empty table gives zero totals, and a first timestamp that was read successfully but is
  // absent.
  EXPECT_EQ(*store_->usage_totals_today(), UsageTotals{});
  EXPECT_FALSE(*store_->first_usage_timestamp());
  plant(kAgentA, "2026-02-28T23:59:59+00:00", "x/y:free", 0, 50, 5);
  // The free mark is recognised in capitals too: this row counts as a free call below.
  plant(kAgentA, "2026-03-01T00:05:00+00:00", "X/Y:FREE", 0, 40, 4);
  plant(kAgentA, "2026-03-01T00:06:00+00:00", "paid", 0.5, 30, 3);

  // Yesterday's row stays out: 40 + 30 = 70 input tokens, 4 + 3 = 7 output tokens, two calls.
  EXPECT_EQ(*store_->usage_totals_today(), (UsageTotals{0.5, 70, 7, 2}));
  // The paid row's 30 + 3; today's free row adds nothing.
  EXPECT_EQ(*store_->tokens_today_paid(), 33u);
  EXPECT_EQ(store_->usage_rows_today()->size(), 2u);
  // The last hour opens at 23:30, so yesterday's free row counts here although today's totals
  // leave it out.
  auto share = *store_->free_model_share_last_hour();
  EXPECT_EQ(share.calls, 3);
  EXPECT_EQ(share.free_calls, 2);
  // The first star opens the result and the second the optional inside it.
  EXPECT_EQ(**store_->first_usage_timestamp(), "2026-02-28T23:59:59+00:00");
  EXPECT_EQ(*store_->usage_for_day("2026-03-01"), (UsageTotals{0.5, 70, 7, 2}));
  // A malformed day gives empty totals, not an error. The last one is a true prefix of today's
  // stamps, so a plain prefix match would have found both rows.
  for (std::string_view bad : {"2026-3-01", "2026/03/01", "2026-03-01T"}) {
    EXPECT_EQ(*store_->usage_for_day(bad), UsageTotals{}) << bad;
  }
}

TEST_F(UsageStoreTest, UsagePerAgentModelAndDay) {
  set_now("2026-03-03T12:00:00Z");
  plant(kAgentA, "2026-03-01T09:00:00+00:00", "model-a", 1.0, 100, 10, 2);
  plant(kAgentA, "2026-03-02T09:00:00+00:00", "model-b", 3.0, 200, 20, 1);
  plant(kAgentA, "2026-03-03T09:00:00+00:00", "model-a", 0.0, 300, 30, 0);
  plant(kAgentB, "2026-03-03T10:00:00+00:00", "model-b", 0.5, 400, 40, 4);
  plant(kAgentB, "2026-03-03T11:30:00+00:00", "model-b", 0.5, 500, 50, 0);
  // This event's agent is neither of the two above; its 40 saved tokens appear in the daily usage
  // of the second of March.
  exec(
      "INSERT INTO eco_compression_events (id, agent_id, timestamp, mode, model, "
      "original_tokens_est, compressed_tokens_est, savings_pct, input_tokens_saved) VALUES "
      "('c1', 'a', '2026-03-02T10:00:00+00:00', 'balanced', 'model-b', 100, 60, 40, 40)");

  // For agent A: 100 + 200 + 300 input tokens, 60 output tokens, a cost of 1 + 3 + 0, three calls
  // and 2 + 1 + 0 tool calls.
  EXPECT_EQ(*store_->usage_summary(kAgentA), (UsageSummary{600, 60, 4.0, 3, 3}));
  EXPECT_EQ(*store_->usage_summary(kAgentB), (UsageSummary{900, 90, 1.0, 2, 4}));
  EXPECT_EQ(*store_->usage_summary(std::nullopt), (UsageSummary{1500, 150, 5.0, 5, 7}));

  // The costlier model comes first: model-b with 3.0 + 0.5 + 0.5 = 4.0 over three calls.
  EXPECT_EQ(*store_->usage_by_model(), (std::vector<ModelUsage>{{"model-b", 4.0, 1100, 110, 3},
                                                                {"model-a", 1.0, 400, 40, 2}}));

  // On the third day 330 + 440 + 550 = 1320 tokens split into 990 from rows that cost something
  // and 330 from the row that cost nothing, though its model name has no free mark.
  EXPECT_EQ(*store_->daily_usage(7),
            (std::vector<DailyUsage>{{"2026-03-01", 1.0, 110, 1, 110, 0, 0},
                                     {"2026-03-02", 3.0, 220, 1, 220, 0, 40},
                                     {"2026-03-03", 1.0, 1320, 3, 990, 330, 0}}));
  // One day back reaches 12:00 yesterday, after yesterday's only row.
  auto last_day = *store_->daily_usage(1);
  ASSERT_EQ(last_day.size(), 1u);
  EXPECT_EQ(last_day.front().date, "2026-03-03");

  // Covers today alone: B has two calls and four tool calls, and A has just its zero-cost row.
  EXPECT_EQ(*store_->usage_by_agent(),
            (std::vector<AgentUsageToday>{{base::to_string(kAgentB), 2, 4, 1.0},
                                          {base::to_string(kAgentA), 1, 0, 0.0}}));
  // A limit of 0 still returns one model. The hour opens at 11:00, so the 11:30 row of model-b is
  // the one it can name.
  auto top = *store_->top_models_last_hour(0);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].model, "model-b");
}

TEST_F(UsageStoreTest, QuotaBlockReportGroupsByReason) {
  set_now("2026-03-10T00:00:00Z");
  exec(
      "INSERT INTO quota_block_events (id, timestamp, agent_id, reason, est_input_tokens, "
      "est_output_tokens, est_cost_usd) VALUES "
      "('q1', '2026-03-09T00:00:00+00:00', 'a', 'daily_cost_usd', 10, 1, 0.5),"
      "('q2', '2026-03-09T01:00:00+00:00', 'a', 'daily_cost_usd', 10, 1, 0.5),"
      "('q3', '2026-02-01T00:00:00+00:00', 'a', 'global_hourly_usd', 5, 0, 0.25)");
  // Without a window all three rows count, the one from February included.
  auto all = *store_->quota_block_report(std::nullopt);
  EXPECT_EQ(all.window, "all");
  EXPECT_EQ(all.block_count, 3u);
  EXPECT_EQ(all.by_reason.size(), 2u);
  // Seven days back from the tenth is the third of March, which leaves out the February row and
  // with it the global_hourly_usd reason.
  auto week = *store_->quota_block_report(7);
  EXPECT_EQ(week.window, "7d");
  EXPECT_EQ(week.block_count, 2u);
  // Two blocked requests of 10 estimated input tokens each.
  EXPECT_EQ(week.total_est_input_tokens_avoided, 20u);
  EXPECT_EQ(week.by_reason.at("daily_cost_usd").count, 2u);
}

TEST_F(UsageStoreTest, PruneRemovesRowsOlderThanTheRetentionAndFreeCostsAreZeroed) {
  // Ninety days before this is midnight on 3 March: 31 days of May, 30 of April and 29 of March.
  // The first two rows lie an hour to either side of it.
  set_now("2026-06-01T00:00:00Z");
  plant(kAgentA, "2026-03-02T23:00:00+00:00", "m", 1);  // 90 days and an hour old
  plant(kAgentA, "2026-03-03T01:00:00+00:00", "m", 1);  // under 90 days
  plant(kAgentA, "2026-05-31T00:00:00+00:00", "a:free", 2);
  EXPECT_EQ(*store_->prune_usage_events(90), 1);
  EXPECT_EQ(value("SELECT COUNT(*) FROM usage_events"), "2");
  // Pruning has already removed one cost of 1. Once the free row's 2 is set to zero, the sum left
  // is the 1.0 of the row that was kept.
  auto repaired = *store_->zero_free_model_costs();
  EXPECT_EQ(repaired.usage_rows, 1);
  EXPECT_EQ(value("SELECT SUM(cost_usd) FROM usage_events"), "1.0");
}

// The longest window a request can name reaches back further than a time point can: each report
// then covers every row, as a window of all time would, instead of a bound that wrapped around.
TEST_F(UsageStoreTest, TheLongestWindowCoversEveryRow) {
  set_now("2026-03-10T00:00:00Z");
  // 4,294,967,295 days, more than eleven million years.
  constexpr std::uint32_t kLongest = std::numeric_limits<std::uint32_t>::max();
  exec(
      "INSERT INTO quota_block_events (id, timestamp, agent_id, reason) VALUES "
      "('q1', '1990-01-01T00:00:00+00:00', 'a', 'daily_cost_usd')");
  exec(
      "INSERT INTO eco_compression_events (id, agent_id, timestamp, mode) VALUES "
      "('e1', 'a', '1990-01-01T00:00:00+00:00', 'balanced')");
  exec(
      "INSERT INTO adaptive_eco_events (id, agent_id, timestamp, effective_mode, "
      "recommended_mode) VALUES ('a1', 'a', '1990-01-01T00:00:00+00:00', 'off', 'off')");
  exec(
      "INSERT INTO graph_memory_prompt_accounting (id, agent_id, timestamp, receipt_json) VALUES "
      "('g1', 'a', '1990-01-01T00:00:00+00:00', '{}')");
  // The reports return different types, so each case wraps its call in a function that gives one
  // row count. The loop below makes the calls, after all four tables have been filled.
  const struct {
    const char* report;
    std::function<std::uint64_t()> rows;
  } cases[] = {
      {"quota_block_report", [&] { return store_->quota_block_report(kLongest)->block_count; }},
      {"compression_report",
       [&] { return store_->compression_report(kLongest)->modes.at("balanced").turns; }},
      {"adaptive_eco_counts", [&] { return store_->adaptive_eco_counts(kLongest)->events; }},
      {"adaptive_eco_report",
       [&] { return store_->adaptive_eco_report(kLongest)->adaptive_eco_events; }},
      {"prompt_accounting_report",
       [&] {
         // This report is JSON, so its count has to be converted before it can be compared like
         // the others.
         return store_->prompt_accounting_report(kLongest)->at("turns").get<std::uint64_t>();
       }},
      {"graph_memory_hourly", [&] { return store_->graph_memory_hourly(kLongest)->size(); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rows(), 1u) << c.report;
}

// A score the report cannot read as a number is passed over; the others still make the figures.
TEST_F(UsageStoreTest, AdaptiveEcoReportPassesOverAScoreItCannotRead) {
  set_now("2026-03-10T00:00:00Z");
  // The second score is text. SQLite keeps it as it is in the column, so the row exists and the
  // reader has to deal with it.
  exec(
      "INSERT INTO eco_compression_events (id, agent_id, timestamp, mode, "
      "semantic_preservation_score) VALUES "
      "('e1', 'a', '2026-03-09T00:00:00+00:00', 'balanced', 0.5),"
      "('e2', 'a', '2026-03-09T01:00:00+00:00', 'balanced', 'n/a'),"
      "('e3', 'a', '2026-03-09T02:00:00+00:00', 'balanced', 0.9)");
  auto report = store_->adaptive_eco_report(7);
  ASSERT_TRUE(report) << report.error().text();
  ASSERT_TRUE(report->compression_semantic_mean);
  // (0.5 + 0.9) / 2. Reading the text as zero would have given 1.4 / 3, about 0.47.
  EXPECT_DOUBLE_EQ(*report->compression_semantic_mean, 0.7);
}

// An hour whose sums cannot be read as integers is left out; the other hours still come back.
TEST_F(UsageStoreTest, GraphMemoryHourlyLeavesOutAnHourItCannotRead) {
  set_now("2026-03-01T12:00:00Z");
  // The 1.5 makes the sum for ten o'clock a fraction, which cannot be read as an integer.
  exec(
      "INSERT INTO graph_memory_prompt_accounting (id, agent_id, timestamp, tokens_with_o200k, "
      "tokens_without_o200k, receipt_json) VALUES "
      "('g1', 'a', '2026-03-01T09:10:00+00:00', 100, 120, '{}'),"
      "('g2', 'a', '2026-03-01T10:10:00+00:00', 1.5, 1, '{}'),"
      "('g3', 'a', '2026-03-01T11:10:00+00:00', 300, 200, '{}')");
  auto read = store_->graph_memory_hourly(std::nullopt);
  ASSERT_TRUE(read) << read.error().text();
  std::vector<std::string> hours;
  for (const auto& hour : *read) {
    // Joins the hour and its added tokens into one string, so a single comparison checks which
    // hours came back, their order and their figures.
    hours.push_back(hour.at("hour").get<std::string>() + " " +
                    hour.at("tokens_added_by_memory_o200k_est").dump());
  }
  // The first hour shows 100 - 120 = -20: the difference is signed and is not cut off at zero.
  EXPECT_EQ(hours,
            (std::vector<std::string>{"2026-03-01 09:00:00 -20", "2026-03-01 11:00:00 100"}));
}

// The graph-memory windows are counted in whole seconds at both ends: a row stamped within the
// second the window opens counts, one of the second before does not.
TEST_F(UsageStoreTest, GraphMemoryWindowsAreCountedInWholeSeconds) {
  // To the fraction, seven days back is 12:00:00.700 on the first. The row at 12:00:00.300 is
  // earlier than that but in the same second, so it counts; the one at 11:59:59.900 belongs to the
  // second before.
  set_now("2026-03-08T12:00:00.700Z");
  exec(
      "INSERT INTO graph_memory_prompt_accounting (id, agent_id, timestamp, tokens_with_o200k, "
      "tokens_without_o200k, receipt_json) VALUES "
      "('in', 'a', '2026-03-01T12:00:00.300+00:00', 10, 5, '{}'),"
      "('out', 'a', '2026-03-01T11:59:59.900+00:00', 10, 5, '{}')");
  auto read = store_->graph_memory_hourly(7);
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->at(0).at("hour"), "2026-03-01 12:00:00");
  EXPECT_EQ(read->at(0).at("turns"), 1);
  // The report must draw the line at the same second as the hourly list, or the two would disagree
  // on the number of turns.
  auto report = store_->prompt_accounting_report(7);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->at("turns"), 1);
}

// A small pool with a short check-out time, so that holding every connection fails fast.
class UsageStorePoolTest : public UsageStoreTest {
 protected:
  // Two connections are quickly used up, and a wait of 50 ms keeps the failing calls below short.
  types::MemoryConfig settings() const override {
    return {.max_connections = 2, .acquire_timeout_ms = 50};
  }
};

TEST_F(UsageStorePoolTest, EveryOperationFailsWithThePoolTextWhenNoConnectionIsHad) {
  // Kept in a variable so that the connections stay taken while the calls below try to get one.
  auto held = exhaust_pool();
  auto today = store_->cost_today();
  ASSERT_FALSE(today);
  EXPECT_TRUE(today.error().text().starts_with("Internal error: timed out waiting for connection"));
  // A writer reports the missing connection through its result, as the reader above does.
  EXPECT_FALSE(store_->record_usage({.agent_id = kAgentA}));
}

TEST_F(UsageStoreTest, BudgetCheckReservesTheTurnsSpendSoConcurrentTurnsCannotOvertakeIt) {
  // Stored spend that counts toward the agent's day and toward the global hour as well.
  plant(kAgentA, "2026-03-01T00:10:00+00:00", "m", 0.4);
  auto guard = SpendGuard::create(store_);
  SpendLimits limits{.per_day_usd = 1.0};

  auto first = *guard->reserve_agent(kAgentA, limits, 0.5);
  ASSERT_TRUE(std::holds_alternative<SpendReservation>(first));
  // 0.4 stored and 0.5 in flight: the next turn's check sees 0.9 and passes, then 1.4.
  auto second = *guard->reserve_agent(kAgentA, limits, 0.5);
  ASSERT_TRUE(std::holds_alternative<SpendReservation>(second));
  // The check looks at what is already spent or reserved and leaves out the estimate of the turn
  // that asks. This is why the second turn passed at 0.9 and this one is refused at 0.4 + 0.5 +
  // 0.5 = 1.4.
  auto third = *guard->reserve_agent(kAgentA, limits, 0.5);
  ASSERT_TRUE(std::holds_alternative<SpendRefusal>(third));
  EXPECT_EQ(std::get<SpendRefusal>(third).reason, "daily_cost_usd");
  EXPECT_DOUBLE_EQ(std::get<SpendRefusal>(third).spent, 1.4);
  // Another agent has its own windows; the global windows their own reservations.
  EXPECT_TRUE(std::holds_alternative<SpendReservation>(*guard->reserve_agent(kAgentB, limits, 5)));
  // The stored 0.4 equals the hourly limit, and reaching the limit is enough to be refused.
  auto global = *guard->reserve_global({.per_hour_usd = 0.4}, 0.1);
  ASSERT_TRUE(std::holds_alternative<SpendRefusal>(global));
  EXPECT_EQ(std::get<SpendRefusal>(global).reason, "global_hourly_usd");

  // Assigning another alternative destroys the reservation held in the variant, which gives its
  // 0.5 back. The first turn's 0.5 is still held.
  second = SpendRefusal{};  // that turn ended: its reservation goes
  EXPECT_DOUBLE_EQ(guard->reserved_for(kAgentA), 0.5);
  // The agent is back at 0.4 + 0.5 = 0.9, below 1.0, so a further turn passes again.
  EXPECT_TRUE(std::holds_alternative<SpendReservation>(*guard->reserve_agent(kAgentA, limits, 0)));
}

// Eight threads ask for 0.3 each against a limit of 1.0 with nothing stored. If checking and
// reserving were separate steps, several could see the same total and too many would pass.
TEST_F(UsageStoreTest, ConcurrentBudgetChecksLetThroughOnlyWhatFitsTheLimit) {
  auto guard = SpendGuard::create(store_);
  std::atomic<int> admitted = 0;
  // Holds the reservations beyond the life of the threads. Dropped inside a thread, a reservation
  // would return its share and let a later turn in. The slots exist beforehand, so each thread
  // writes to its own without resizing the vector.
  std::vector<std::optional<SpendDecision>> decisions(8);
  {
    // A jthread joins when destroyed, so the end of this block waits for all turns before the
    // count is read.
    std::vector<std::jthread> turns;
    for (int i = 0; i < 8; ++i) {
      // The index is captured by value because the loop goes on changing its variable while the
      // threads run.
      turns.emplace_back([&, i] {
        auto decision = guard->reserve_global({.per_day_usd = 1.0}, 0.3);
        ASSERT_TRUE(decision);
        if (std::holds_alternative<SpendReservation>(*decision)) admitted++;
        decisions[i].emplace(std::move(*decision));
      });
    }
  }
  EXPECT_EQ(admitted.load(), 4);  // 0, 0.3, 0.6 and 0.9 are below 1.0
  // Destroys the reservations, after which the guard must hold nothing for the global windows.
  decisions.clear();
  EXPECT_DOUBLE_EQ(guard->reserved_global(), 0.0);
}

}  // namespace
}  // namespace velmiros::memory

namespace velmiros::memory {
namespace {

TEST_F(UsageStoreTest, CompressionEventsCompleteTheirSavedAndBilledFigures) {
  // Saved tokens are not given and must be worked out: 1,000,000 - 600,000 = 400,000, worth 0.8 at
  // 2.0 per million. The negative billed cost is replaced by one computed from the 500,000 billed
  // tokens, which is 1.0.
  ASSERT_TRUE(store_->record_compression_event({.mode = "Balanced",
                                                .model = "m",
                                                .provider = "p",
                                                .agent_id = kAgentA,
                                                .original_tokens_est = 1'000'000,
                                                .compressed_tokens_est = 600'000,
                                                .input_price_per_million_usd = 2.0,
                                                .billed_input_tokens = 500'000,
                                                .billed_input_cost_usd = -1.0,
                                                .savings_pct = 40}));
  // In SQLite a NULL joined with || makes the whole text NULL, hence the coalesce around the
  // missing score. The mode comes back in lower case.
  EXPECT_EQ(value("SELECT mode || '|' || input_tokens_saved || '|' || est_input_cost_saved_usd || "
                  "'|' || billed_input_cost_usd || '|' || savings_pct || '|' || "
                  "coalesce(semantic_preservation_score, 'NULL') FROM eco_compression_events"),
            "balanced|400000|0.8|1.0|40|NULL");
  EXPECT_EQ(value("SELECT agent_id || '|' || timestamp FROM eco_compression_events"),
            base::to_string(kAgentA) + "|2026-03-01T00:30:00+00:00");
  EXPECT_TRUE(is_stored_id(value("SELECT id FROM eco_compression_events")));

  EcoCounterfactual counterfactual{.applied_mode = "balanced", .original_tokens_est = 10};
  // shadow_only is not set here and is stored as 1, and both mode names are stored in lower case.
  ASSERT_TRUE(store_->record_adaptive_eco_event({.effective_mode = "Off",
                                                 .recommended_mode = "BALANCED",
                                                 .reason_codes = {"a", "b"},
                                                 .agent_id = kAgentA,
                                                 .adaptive_confidence = 0.5f,
                                                 .counterfactual = counterfactual}));
  // 0.5 has an exact binary form, so the float's text is short. The counterfactual is compared
  // with the output of the same JSON function, so this checks that it is stored unchanged, not
  // what it looks like.
  EXPECT_EQ(value("SELECT effective_mode || '|' || recommended_mode || '|' || shadow_only || '|' "
                  "|| reason_codes_json || '|' || adaptive_confidence || '|' || "
                  "counterfactual_json FROM adaptive_eco_events"),
            "off|balanced|1|[\"a\",\"b\"]|0.5|" + eco_counterfactual_json(counterfactual));
  EXPECT_EQ(value("SELECT agent_id || '|' || timestamp FROM adaptive_eco_events"),
            base::to_string(kAgentA) + "|2026-03-01T00:30:00+00:00");
  EXPECT_TRUE(is_stored_id(value("SELECT id FROM adaptive_eco_events")));
}

TEST(ModelPrices, FirstMatchingFamilyWins) {
  struct Case {
    std::string_view model;
    double price;
  };
  // Names can fit more than one family, so the order of matching decides: both opus models share a
  // word but cost 5.0 and 15.0, and gpt-4o-mini contains gpt-4o. The free mark beats the family,
  // case is ignored, and an unknown model gets 1.0.
  for (const Case& c : {Case{"openrouter/claude-opus-4-6", 5.0}, Case{"claude-3-opus", 15.0},
                        Case{"GPT-4o-mini", 0.15}, Case{"gpt-4o", 2.5}, Case{"x/haiku:free", 0.0},
                        Case{"mystery", 1.0}}) {
    EXPECT_EQ(model_input_price_per_million(c.model), c.price) << c.model;
  }
  // The first is recognised by its provider prefix alone. A model of no known family gets no
  // discount.
  EXPECT_EQ(cache_read_discount_fraction("anthropic/x"), 0.9);
  EXPECT_EQ(cache_read_discount_fraction("gpt-4o-mini"), 0.5);
  EXPECT_EQ(cache_read_discount_fraction("llama"), 0.0);
}

}  // namespace
}  // namespace velmiros::memory

namespace velmiros::memory {
namespace {

TEST_F(UsageStoreTest, BootBackfillsPriceCompressionRowsAndTakeBilledTokensFromUsage) {
  // Three rows without a price: one model that the catalog knows, one marked free and one that
  // neither covers.
  exec(
      "INSERT INTO eco_compression_events (id, agent_id, timestamp, mode, model, "
      "input_tokens_saved) VALUES "
      "('known', 'a', '2026-03-01T00:10:00+00:00', 'balanced', 'cat-model', 500000),"
      "('free', 'a', '2026-03-01T00:10:00+00:00', 'balanced', 'x:free', 500000),"
      "('unknown', 'a', '2026-03-01T00:10:00+00:00', 'balanced', 'nobody', 500000)");
  // All three compression rows are stamped 00:10:00. For agent a, u2 is 5 seconds away and u1 is
  // 30; u3 matches to the second but belongs to agent b and must not be taken.
  exec(
      "INSERT INTO usage_events (id, agent_id, timestamp, model, input_tokens) VALUES "
      "('u1', 'a', '2026-03-01T00:10:30+00:00', 'cat-model', 250000),"
      "('u2', 'a', '2026-03-01T00:10:05+00:00', 'cat-model', 100000),"
      "('u3', 'b', '2026-03-01T00:10:00+00:00', 'cat-model', 999)");
  types::ModelCatalogEntry entry;
  entry.id = "cat-model";
  entry.provider = "acme";
  entry.input_cost_per_m = 2.0;
  // The lookup returns a pointer to the local entry, which therefore has to outlive the calls that
  // use it, and null for any other model.
  CatalogLookup catalog = [&](std::string_view model) {
    return model == "cat-model" ? &entry : nullptr;
  };

  // Only the row found in the catalog is priced, and its 500,000 saved tokens at 2.0 per million
  // are worth 1.0.
  EXPECT_EQ(*store_->backfill_compression_pricing(catalog), 1);
  EXPECT_EQ(value("SELECT input_price_per_million_usd || '|' || est_input_cost_saved_usd || '|' "
                  "|| provider FROM eco_compression_events WHERE id = 'known'"),
            "2.0|1.0|acme");
  // The usage rows all name cat-model, yet the free and the unknown rows are filled too, so the
  // match goes by agent and time and not by model.
  EXPECT_EQ(*store_->backfill_billed_input_tokens(), 3);  // each row finds its agent's nearest
  // The 100,000 tokens of u2 at the price filled in above: 100,000 x 2.0 / 1,000,000 = 0.2.
  EXPECT_EQ(value("SELECT billed_input_tokens || '|' || billed_input_cost_usd FROM "
                  "eco_compression_events WHERE id = 'known'"),
            "100000|0.2");
  EXPECT_EQ(value("SELECT billed_input_cost_usd FROM eco_compression_events WHERE id = 'free'"),
            "0.0");
  // A second run changes nothing, because rows that already have their billed tokens are passed
  // over.
  EXPECT_EQ(*store_->backfill_billed_input_tokens(), 0);
}

}  // namespace
}  // namespace velmiros::memory

namespace velmiros::memory {
namespace {

TEST_F(UsageStoreTest, HourlyAndPerFamilyBreakdowns) {
  set_now("2026-03-01T12:00:00Z");
  // Five models for four families: gpt-4o and o3-mini both belong to openai_family, and weird
  // falls to other_family.
  for (const char* model : {"anthropic/claude-x", "gpt-4o", "o3-mini", "llama-3", "weird"}) {
    plant(kAgentA, "2026-03-01T09:00:00+00:00", model, 0.1);
  }
  // Stamped the day before; if the day were not honoured, openai_family would show 3.
  plant(kAgentA, "2026-02-28T09:00:00+00:00", "gpt-4o", 0.1);
  EXPECT_EQ(*store_->model_family_breakdown("2026-03-01"),
            (std::map<std::string, std::uint64_t>{{"anthropic_family", 1},
                                                  {"open_weights_hosted_family", 1},
                                                  {"openai_family", 2},
                                                  {"other_family", 1}}));
  // A day in the wrong format gives an empty map and not an error.
  EXPECT_TRUE(store_->model_family_breakdown("2026/03/01")->empty());

  exec(
      "INSERT INTO eco_compression_events (id, agent_id, timestamp, mode, provider, model, "
      "original_tokens_est, compressed_tokens_est, input_tokens_saved, est_input_cost_saved_usd) "
      "VALUES ('e1', 'a', '2026-03-01T10:15:00+00:00', 'balanced', 'p', 'm', 100, 60, 40, 0.1),"
      "('e2', 'a', '2026-03-01T10:45:00+00:00', 'balanced', 'p', 'm', 100, 50, 50, 0.2),"
      "('e3', 'a', '2026-03-01T11:30:00+00:00', 'balanced', 'q', 'n', 10, 10, 0, 0.0)");
  // Three hours back reaches 09:00. Two entries come back, so an hour without events is left out
  // and not filled with zeros.
  auto hourly = *store_->compression_hourly(3);
  ASSERT_EQ(hourly.size(), 2u);
  EXPECT_EQ(hourly[0].hour, "2026-03-01 10:00:00");
  EXPECT_EQ(hourly[0].turns, 2u);
  // The two events of ten o'clock are added together, 40 + 50.
  EXPECT_EQ(hourly[0].input_tokens_saved, 90u);
  // The last hour opens at 11:00, which leaves the 11:30 event as the sole route.
  auto routes = *store_->top_compression_models_last_hour(8);
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].provider, "q");
}

}  // namespace
}  // namespace velmiros::memory

namespace velmiros::memory {
namespace {

TEST_F(UsageStoreTest, EcoSavingsOfTodayAndAdaptiveCounts) {
  // With the clock at 00:30, the first two rows are today's. The third is from yesterday and
  // carries large figures, so that it would stand out in a sum.
  exec(
      "INSERT INTO eco_compression_events (id, agent_id, timestamp, mode, input_tokens_saved, "
      "est_input_cost_saved_usd, semantic_preservation_score) VALUES "
      "('e1', '" +
      base::to_string(kAgentA) +
      "', '2026-03-01T00:10:00+00:00', 'b', 40, 0.5, 0.9),"
      "('e2', '" +
      base::to_string(kAgentA) +
      "', '2026-03-01T00:20:00+00:00', 'b', 10, -2.0, 0.7),"
      "('e3', '" +
      base::to_string(kAgentA) + "', '2026-02-28T23:00:00+00:00', 'b', 99, 9.0, NULL)");
  // 40 + 10, without yesterday's 99.
  EXPECT_EQ(*store_->compression_tokens_saved_today(), 50u);
  // Today's savings come to 0.5 - 2.0 = -1.5, which is reported as 0.
  EXPECT_EQ(*store_->compression_cost_saved_today(), 0.0);  // a negative sum counts as none
  // The newest score comes first. Yesterday's row has none and is left out, although the limit of
  // 5 has room for it.
  EXPECT_EQ(*store_->recent_semantic_scores(kAgentA, 5), (std::vector<float>{0.7f, 0.9f}));
  // A limit of 0 really means no scores here, unlike top_models_last_hour, which returns one model
  // for it.
  EXPECT_TRUE(store_->recent_semantic_scores(kAgentA, 0)->empty());

  // A shadow mismatch needs shadow_only set and two modes that differ: a1 and a3 qualify, while a2
  // recommends the mode already in effect.
  exec(
      "INSERT INTO adaptive_eco_events (id, agent_id, timestamp, effective_mode, "
      "recommended_mode, shadow_only, circuit_breaker_tripped, hysteresis_blocked) VALUES "
      "('a1', 'x', '2026-03-01T00:00:00+00:00', 'off', 'balanced', 1, 1, 0),"
      "('a2', 'x', '2026-03-01T00:05:00+00:00', 'off', 'off', 1, 0, 1),"
      "('a3', 'x', '2026-01-01T00:00:00+00:00', 'off', 'balanced', 1, 0, 0)");
  // The January row lies outside the seven days, which leaves two events and one mismatch; the
  // count without a window brings it back.
  auto week = *store_->adaptive_eco_counts(7);
  EXPECT_EQ(week.window, "7d");
  EXPECT_EQ(week.events, 2u);
  EXPECT_EQ(week.shadow_mismatch_turns, 1u);
  EXPECT_EQ(week.circuit_breaker_trips, 1u);
  EXPECT_EQ(week.hysteresis_blocks, 1u);
  auto all = *store_->adaptive_eco_counts(std::nullopt);
  EXPECT_EQ(all.window, "all");
  EXPECT_EQ(all.shadow_mismatch_turns, 2u);
}

}  // namespace
}  // namespace velmiros::memory

namespace velmiros::memory {
namespace {

// Mode changes are followed within one agent in time order. Agent x goes off, balanced, balanced,
// which is two steps with one change; agent y has a single row and adds no step.
TEST_F(UsageStoreTest, AdaptiveEcoReplayCountsFlipsAndConfidence) {
  exec(
      "INSERT INTO adaptive_eco_events (id, agent_id, timestamp, effective_mode, "
      "recommended_mode, shadow_only, adaptive_confidence) VALUES "
      "('a1', 'x', '2026-03-01T00:01:00+00:00', 'off', 'off', 0, 0.2),"
      "('a2', 'x', '2026-03-01T00:02:00+00:00', 'balanced', 'balanced', 0, 0.5),"
      "('a3', 'x', '2026-03-01T00:03:00+00:00', 'balanced', 'balanced', 0, 0.9),"
      "('a4', 'y', '2026-03-01T00:04:00+00:00', 'off', 'balanced', 1, NULL)");
  auto report = *store_->adaptive_eco_report(std::nullopt);
  EXPECT_EQ(report.window, "all");
  EXPECT_EQ(report.adaptive_eco_events, 4u);
  // Only a4 is a shadow row with differing modes, one of four.
  EXPECT_DOUBLE_EQ(report.shadow_mismatch_rate, 0.25);
  EXPECT_EQ(report.effective_mode_flip_turns, 1u);
  // Had the agents been strung together, the step from a3 to a4 would have made three.
  EXPECT_EQ(report.effective_mode_transition_slots, 2u);
  EXPECT_DOUBLE_EQ(report.effective_mode_flip_rate, 0.5);
  // The NULL confidence of a4 is no sample, so the percentiles are taken over 0.2, 0.5 and 0.9.
  EXPECT_EQ(report.adaptive_confidence_samples, 3u);
  EXPECT_DOUBLE_EQ(*report.adaptive_confidence_p50, 0.5);
  EXPECT_DOUBLE_EQ(*report.adaptive_confidence_p95, 0.9);
  // Each sample falls into a bucket of its own: 0.2 low, 0.5 mid, 0.9 high.
  EXPECT_EQ(report.adaptive_confidence_bucket_low, 1u);
  EXPECT_EQ(report.adaptive_confidence_bucket_mid, 1u);
  EXPECT_EQ(report.adaptive_confidence_bucket_high, 1u);
  // No compression rows were planted, so the percentile is absent and not zero.
  EXPECT_FALSE(report.compression_semantic_p50);

  // The rank is an index counted from zero: the fraction times one less than the number of
  // samples, rounded. A single sample therefore always gives 0.
  EXPECT_EQ(percentile_rank(0.95, 1), 0u);
  EXPECT_EQ(percentile_rank(0.95, 3), 2u);  // 1.9 rounds to 2
  EXPECT_EQ(percentile_rank(0.5, 4), 2u);   // 1.5 goes up
}

}  // namespace
}  // namespace velmiros::memory

namespace velmiros::memory {
namespace {

TEST_F(UsageStoreTest, CompressionReportPerModeAgentAndRoute) {
  // The first two rows differ in the case of mode, provider and model, and have to fall together
  // in the figures per mode and per route.
  exec(
      "INSERT INTO eco_compression_events (id, agent_id, timestamp, mode, provider, model, "
      "original_tokens_est, compressed_tokens_est, savings_pct, semantic_preservation_score, "
      "input_tokens_saved, input_price_per_million_usd, est_input_cost_saved_usd) VALUES "
      "('e1', 'b', '2026-03-01T00:01:00+00:00', 'Balanced', 'P', 'M', 100, 60, 40, 0.9, 40, 2.0, "
      "0.5),"
      "('e2', 'a', '2026-03-01T00:02:00+00:00', 'balanced', 'p', 'm', 100, 100, 0, NULL, 0, 2.0, "
      "0.0),"
      "('e3', 'a', '2026-03-01T00:03:00+00:00', 'off', 'q', 'n', 50, 50, 0, NULL, 0, 0.0, 0.25)");
  // A million cache-read tokens make the saving per million directly visible as the total.
  exec(
      "INSERT INTO usage_events (id, agent_id, timestamp, model, input_tokens, "
      "cache_read_input_tokens) VALUES ('u1', 'a', '2026-03-01T00:01:00+00:00', "
      "'claude-sonnet', 1000000, 1000000)");
  auto report = *store_->compression_report(7);
  EXPECT_EQ(report.window, "7d");
  ASSERT_EQ(report.modes.size(), 2u);
  const auto& balanced = report.modes.at("balanced");
  EXPECT_EQ(balanced.turns, 2u);
  // Only e1 got smaller, from 100 to 60. The other balanced turn stayed at 100, hence the hit rate
  // of 50 percent.
  EXPECT_EQ(balanced.compressed_turns, 1u);
  EXPECT_DOUBLE_EQ(balanced.compression_hit_rate_pct, 50.0);
  // Taken over the summed tokens of the mode: (200 - 160) / 200 = 20 percent.
  EXPECT_DOUBLE_EQ(balanced.estimated_token_reduction_pct, 20.0);
  // The savings are 0 and 40; 0.95 x 1 rounds to index 1, the larger of them.
  EXPECT_EQ(balanced.savings_pct_p95, 40);
  // The turn without a score is left out of the mean and does not pull it down.
  EXPECT_DOUBLE_EQ(*balanced.semantic_score_mean, 0.9);
  ASSERT_EQ(report.agents.size(), 2u);
  // Agent a comes first with 0.25 saved although b saved 0.5, so the list is not ordered by
  // savings.
  EXPECT_EQ(report.agents[0].agent_id, "a");
  EXPECT_DOUBLE_EQ(report.agents[0].est_input_cost_saved_usd, 0.25);
  EXPECT_EQ(report.estimated_compression_tokens_saved, 40u);
  // Sums all three rows, the off mode included: 0.5 + 0.0 + 0.25.
  EXPECT_DOUBLE_EQ(report.estimated_compression_cost_saved_usd, 0.75);
  EXPECT_EQ(report.cache_read_input_tokens, 1'000'000u);
  // One million cached tokens at an input price of 3.0 per million, with the 0.9 discount for
  // cache reads, save 2.7.
  EXPECT_DOUBLE_EQ(report.estimated_cache_cost_saved_usd, 3.0 * 0.9);
  ASSERT_EQ(report.by_provider_model.size(), 2u);  // P/M and p/m are one route
  EXPECT_EQ(report.by_provider_model[0].provider, "p");
  EXPECT_EQ(report.by_provider_model[0].turns, 2u);
  EXPECT_DOUBLE_EQ(report.by_provider_model[0].input_price_per_million_usd, 2.0);
  // The adaptive part is present with the same window even though no adaptive event is stored.
  ASSERT_TRUE(report.adaptive_eco);
  EXPECT_EQ(report.adaptive_eco->summary.window, "7d");
}

}  // namespace
}  // namespace velmiros::memory
