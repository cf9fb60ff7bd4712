// Mission statistics: the stored row and its fields, careers, usage windows, events, parameter
// counts, and an exhausted pool.
#include "velmiros/memory/missions/mission_stats.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "memory_test_support.hpp"

namespace velmiros::memory {
namespace {

// Records mission rows, usage and events, then checks what the store reads back or adds up from
// them. Most rows go in through the store, while raw SQL plants values it would not write itself,
// such as negative counts, text in number columns or timestamps with other offsets. The career
// figures are sums over all rows of one agent, and the usage figures are sums over a time window.
// The last tests call the row readers directly on prepared statements and look at the errors of an
// empty pool.
class MissionStatsTest : public testing::SubstrateFixture {
 protected:
  // With a single connection, a store method that tried to hold two at once would time out after
  // 20 ms.
  types::MemoryConfig settings() const override {
    return {.max_connections = 1, .acquire_timeout_ms = 20};
  }
  MissionStatsStore store() { return MissionStatsStore(substrate_->pool()); }

  // Each row gets 10 input tokens and a cost of 0.5, so the career sums can be checked by counting
  // rows. The assertion inside leaves only this helper, not the calling test.
  void record(const std::string& mission, const std::string& state, std::uint32_t features,
              bool clean = false, const std::string& agent = "agent") {
    ASSERT_TRUE(store().record_mission_stats({.mission_id = mission,
                                              .agent_id = agent,
                                              .state = state,
                                              .input_tokens = 10,
                                              .cost_usd = 0.5,
                                              .features_shipped = features,
                                              .clean_run = clean}));
  }
};

TEST_F(MissionStatsTest, RecordReplacesTheRowAndReadsBackEveryField) {
  // Every field is set to a non-default value, so one that is dropped or swapped shows up. The
  // largest unsigned count must survive SQLite's signed 64-bit integers, where the same bits read
  // as -1.
  MissionStats full{.mission_id = "m",
                    .agent_id = "a",
                    .state = "running",
                    .started_at = "2026-01-01",
                    .ended_at = "2026-01-02",
                    .input_tokens = std::numeric_limits<std::uint64_t>::max(),
                    .output_tokens = 7,
                    .cost_usd = 1.25,
                    .tool_calls = 3,
                    .eco_saved_usd = 0.5,
                    .duration_sec = 60,
                    .expected_tool_calls = 4,
                    .effort_pct = 80,
                    .features_shipped = 2,
                    .assertions_passed = 5,
                    .clean_run = true,
                    .outcome_pct = 90};
  ASSERT_TRUE(store().record_mission_stats(full));
  EXPECT_EQ(store().get_mission_stats("m", "a").value(), full);

  MissionStats later = full;
  later.state = "completed";
  // Cleared fields must become NULL. An update that skipped empty fields would leave the old end
  // time in place.
  later.ended_at.reset();
  later.effort_pct.reset();
  ASSERT_TRUE(store().record_mission_stats(later));
  EXPECT_EQ(value("SELECT COUNT(*), state, ended_at FROM mission_stats"), "1|completed|NULL");
  EXPECT_EQ(store().get_mission_stats("m", "a").value(), later);
  // The agent is part of the key: the same mission under another agent is not found.
  EXPECT_EQ(store().get_mission_stats("m", "other").value(), std::nullopt);
}

TEST_F(MissionStatsTest, StoredIntegersAreReadByTheirLowBits) {
  record("m", "running", 1);
  // 300 is 256 + 44, so the eight-bit percentage reads as 44. The flag is true for 2 although its
  // lowest bit is zero: any non-zero value counts.
  exec("UPDATE mission_stats SET clean_run = 2, outcome_pct = 300, cost_usd = 3");
  auto stats = store().get_mission_stats("m", "agent");
  ASSERT_TRUE(stats && *stats);
  EXPECT_TRUE((*stats)->clean_run);
  EXPECT_EQ((*stats)->outcome_pct, 44);
  EXPECT_EQ((*stats)->cost_usd, 3.0);

  // Text is not turned into a number; the read fails and names the column, counted from zero.
  exec("UPDATE mission_stats SET tool_calls = 'many'");
  auto broken = store().get_mission_stats("m", "agent");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(),
            "Memory error: Invalid column type Text at index: 8, name: tool_calls");
}

TEST_F(MissionStatsTest, CareerCountsStatesSumsAndBadges) {
  record("m1", "completed", 4);
  // The capital letter matters: this row is not counted as completed, yet its features, tokens and
  // clean run still count for the agent.
  record("m2", "Completed", 5, true);
  record("m3", "cancelled", 0);
  record("m4", "completed", 0, false, "someone-else");
  auto career = store().get_mission_career("agent");
  ASSERT_TRUE(career) << career.error().text();
  EXPECT_EQ(career->missions_completed, 1u);
  EXPECT_EQ(career->missions_cancelled, 1u);
  // 4 + 5 + 0; the other agent's row adds nothing. Three rows of 10 tokens give the 30 below.
  EXPECT_EQ(career->features_shipped, 9u);
  EXPECT_EQ(career->total_input_tokens, 30u);
  EXPECT_DOUBLE_EQ(career->total_cost_usd, 1.5);
  EXPECT_EQ(career->badges, (std::vector<std::string>{"first_mission", "clean_run"}));

  record("m5", "running", 1);
  // A negative count adds nothing: 4 + 5 + 0 + 1 is 10, where a plain sum would give 7. Ten is
  // also enough for the badge that was absent at 9.
  exec("UPDATE mission_stats SET features_shipped = -3 WHERE mission_id = 'm3'");
  career = store().get_mission_career("agent");
  ASSERT_TRUE(career);
  EXPECT_EQ(career->features_shipped, 10u);
  EXPECT_EQ(career->badges,
            (std::vector<std::string>{"first_mission", "ten_features", "clean_run"}));
  // The whole text is compared, so the order of the keys is part of the expected form. The running
  // mission adds to the sums (4 x 10 tokens, 4 x 0.5) but to neither state count.
  EXPECT_EQ(mission_career_json(*career).dump(),
            R"({"missions_completed":1,"missions_cancelled":1,"features_shipped":10,)"
            R"("total_input_tokens":40,"total_output_tokens":0,"total_cost_usd":2.0,)"
            R"("total_eco_saved_usd":0.0,"total_tool_calls":0,)"
            R"("badges":["first_mission","ten_features","clean_run"]})");

  // Four rows of 2^63 - 1 exceed 64 unsigned bits; the sum stops at the maximum instead of
  // wrapping round.
  exec("UPDATE mission_stats SET input_tokens = 9223372036854775807");
  EXPECT_EQ(store().get_mission_career("agent")->total_input_tokens,
            std::numeric_limits<std::uint64_t>::max());
  // An agent without rows gets a career of zeros, not an error.
  auto nobody = store().get_mission_career("nobody");
  ASSERT_TRUE(nobody);
  EXPECT_EQ(nobody->missions_completed, 0u);
  EXPECT_TRUE(nobody->badges.empty());
}

TEST_F(MissionStatsTest, MissionUsageSumsTheWindowByInstantWhateverTheStoredOffset) {
  // The second event lies exactly on the window's end and is counted, so the end is inclusive. As
  // text its "Z" would sort after the "+00:00" of the bound. The third is too late and the fourth
  // belongs to another mission.
  exec(
      "INSERT INTO usage_events (id, agent_id, timestamp, model, input_tokens, output_tokens, "
      "cost_usd, tool_calls, mission_id) VALUES "
      "('u1', 'a', '2025-03-01T10:30:00+02:00', 'm', 5, 1, 0.25, 2, 'm1'),"
      "('u2', 'a', '2025-03-01T09:00:00Z', 'm', 7, 1, 0.5, 3, 'm1'),"
      "('u3', 'a', '2025-03-01T12:00:00Z', 'm', 100, 0, 9.0, 9, 'm1'),"
      "('u4', 'a', '2025-03-01T08:45:00Z', 'm', 100, 0, 9.0, 9, 'other')");
  // These rows name no mission, so savings are chosen by agent and time. The first has fractional
  // seconds and must still be read; the second belongs to another agent.
  exec(
      "INSERT INTO eco_compression_events (id, agent_id, timestamp, mode, "
      "est_input_cost_saved_usd) VALUES ('e1', 'a', '2025-03-01T08:40:00.500Z', 'eco', 0.75), "
      "('e2', 'b', '2025-03-01T08:40:00Z', 'eco', 5.0)");
  // 10:30+02:00 is 08:30Z: inside the window although its text sorts after the window's end.
  auto usage =
      store().mission_usage("a", "m1", "2025-03-01T08:00:00+00:00", "2025-03-01T09:00:00+00:00");
  ASSERT_TRUE(usage) << usage.error().text();
  // 5 + 7 tokens, and below it 2 + 3 calls and 0.25 + 0.50 in cost.
  EXPECT_EQ(usage->input_tokens, 12u);
  EXPECT_EQ(usage->tool_calls, 5u);
  EXPECT_DOUBLE_EQ(usage->cost_usd, 0.75);
  EXPECT_DOUBLE_EQ(usage->eco_saved_usd, 0.75);
}

TEST_F(MissionStatsTest, MissionEventsTrimTheMissionId) {
  auto agent = base::new_uuid_v4();
  // The underscore is needed: a local named store would hide the method called to initialise it.
  auto store_ = store();
  // An id of white space alone is stored as NULL, just like an absent one.
  ASSERT_TRUE(store_.record_mission_event(agent, "   ", R"({"kind":"a"})"));
  ASSERT_TRUE(store_.record_mission_event(agent, "  m-1 ", R"({"kind":"b"})"));
  ASSERT_TRUE(store_.record_mission_event(agent, std::nullopt, R"({"kind":"c"})"));
  // White space is any Unicode white space: a no-break or an ideographic space too.
  ASSERT_TRUE(store_.record_mission_event(agent, "\u00a0m-2\u3000", R"({"kind":"d"})"));
  ASSERT_TRUE(store_.record_mission_event(agent, "\u2003", R"({"kind":"e"})"));
  // The agent comparison gives 1 for a match, which keeps the random id out of the expected text.
  EXPECT_EQ(rows("SELECT id, agent_id = '" + base::to_string(agent) +
                 "', mission_id, event_json FROM mission_events ORDER BY id"),
            (std::vector<std::string>{"1|1|NULL|{\"kind\":\"a\"}", "2|1|m-1|{\"kind\":\"b\"}",
                                      "3|1|NULL|{\"kind\":\"c\"}", "4|1|m-2|{\"kind\":\"d\"}",
                                      "5|1|NULL|{\"kind\":\"e\"}"}));
  // The creation time is in Unix seconds; the margin of 5 allows for a slow run.
  auto created = std::stoll(value("SELECT created_at FROM mission_events WHERE id = 1"));
  EXPECT_NEAR(static_cast<double>(created), static_cast<double>(base::now_unix_seconds()), 5.0);
}

TEST_F(MissionStatsTest, SingleRowReadersCheckTheParameterCount) {
  auto statement = raw().prepare(
      "SELECT COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0), "
      "COALESCE(SUM(cost_usd), 0), COALESCE(SUM(tool_calls), 0) FROM usage_events "
      "WHERE mission_id = ?1 AND timestamp >= ?2");
  ASSERT_TRUE(statement);
  // One value for two parameters is refused with its own error kind, and the same statement can
  // still be used below.
  auto wrong = read_mission_usage_totals(*statement, {"m"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, SingleRowError::Kind::ParameterCount);
  EXPECT_EQ(wrong.error().message, "Wrong number of parameters passed to query. Got 1, needed 2");

  exec(
      "INSERT INTO usage_events (id, agent_id, timestamp, model, input_tokens, output_tokens, "
      "cost_usd, tool_calls, mission_id) VALUES ('u', 'a', 't2', 'x', 5, 6, 0.25, 2, 'm')");
  // The bound is compared as plain text here, so "t2" passes for "t1" without being a time.
  auto totals = read_mission_usage_totals(*statement, {"m", "t1"});
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->input_tokens, 5);
  EXPECT_EQ(totals->tool_calls, 2);
  EXPECT_EQ(totals->cost_usd, 0.25);

  auto saved = raw().prepare(
      "SELECT COALESCE(SUM(est_input_cost_saved_usd), 0) FROM "
      "eco_compression_events WHERE agent_id = ?1");
  ASSERT_TRUE(saved);
  // No rows match, but an aggregate still returns one row, and COALESCE turns its NULL into 0.
  EXPECT_EQ(read_mission_eco_savings(*saved, {"a"}).value(), 0.0);
  // Without an aggregate, a false condition gives no row at all: with 1 bound, 1 = 0 fails and the
  // reader reports NoRows.
  auto none = raw().prepare("SELECT 1.5 WHERE ?1 = 0");
  ASSERT_TRUE(none);
  EXPECT_EQ(read_mission_eco_savings(*none, {1}).error().kind, SingleRowError::Kind::NoRows);
}

TEST_F(MissionStatsTest, ExhaustedPoolIsReportedAsText) {
  // Keeps the only connection away from both the reading and the writing call below.
  auto held = exhaust_pool();
  EXPECT_EQ(store().get_mission_career("a").error().text(),
            "Internal error: timed out waiting for connection");
  EXPECT_EQ(store().record_mission_event(base::new_uuid_v4(), std::nullopt, "{}").error(),
            MemoryError::internal("timed out waiting for connection"));
}

}  // namespace
}  // namespace velmiros::memory
