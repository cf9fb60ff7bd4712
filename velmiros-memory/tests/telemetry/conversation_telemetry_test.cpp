// Conversation telemetry in a temporary folder: the tables, running rows, excerpts, numbered
// events, bounded payloads, finishing calls, failed writes, and its JSON helpers.
#include "velmiros/memory/telemetry/conversation_telemetry.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "memory_test_support.hpp"
#include "velmiros/base/log/log.hpp"

namespace velmiros::memory {
namespace {

using nlohmann::json;

// Built by moving, since copying a deeply nested value recurses.
json nested_arrays(int levels) {
  // Starts at one level and wraps it levels - 1 times: nested_arrays(3) gives [[[]]].
  json value = json::array();
  for (int i = 1; i < levels; ++i) {
    json outer = json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The limit of 100 is below the floor of 1024 and gets raised to it; the payload sizes tested
    // below rely on that.
    auto opened = open_conversation_telemetry_db(path(), 100);
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = *opened;
    // Opened once the store has created the file. Being a separate connection, it sees only what
    // the store has committed.
    raw_.emplace(testing::open_raw(path()));
  }
  std::filesystem::path path() const {
    return home_.path() / "telemetry" / "nested" / "conversation_telemetry.sqlite3";
  }
  std::shared_ptr<ConversationRunHandle> begin(const std::string& message = "hello",
                                               bool redact = false) {
    auto run = begin_conversation_run(store_, "agent-1", "session-1", "Ada", std::nullopt, message,
                                      redact);
    EXPECT_TRUE(run) << run.error().text();
    return run.value_or(nullptr);
  }
  std::string value(const std::string& sql) { return testing::single_value(*raw_, sql); }

  // Declared before the two connections, so it is destroyed after them.
  testing::TestHome home_;
  std::shared_ptr<ConversationTelemetryStore> store_;
  std::optional<base::Database> raw_;
};

TEST_F(TelemetryTest, OpenCreatesFoldersTablesAndRaisesTheLimit) {
  EXPECT_EQ(store_->max_event_payload_bytes(), 1024u);
  EXPECT_EQ(value("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE "
                  "name NOT LIKE 'sqlite_%' ORDER BY name)"),
            "conversation_events,conversation_runs,idx_conv_events_run_seq,idx_conv_runs_agent,"
            "idx_conv_runs_started");
  // WAL mode is kept in the database file, so this second connection sees the mode the store set.
  EXPECT_EQ(value("PRAGMA journal_mode"), "wal");
  // The limit belongs to the opened store, not to the file: the same path opens again with 4096,
  // which is above the floor and kept.
  auto again = open_conversation_telemetry_db(path(), 4096);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->max_event_payload_bytes(), 4096u);
}

TEST_F(TelemetryTest, BeginWritesARunningRow) {
  auto run = begin();
  ASSERT_TRUE(run);
  EXPECT_EQ(
      value("SELECT run_id, agent_id, session_id, agent_name, channel_hint, "
            "user_message_excerpt, status, finished_at, outcome_json, error_text FROM "
            "conversation_runs"),
      base::to_string(run->run_id) + "|agent-1|session-1|Ada|NULL|hello|running|NULL|NULL|NULL");
  EXPECT_TRUE(std::regex_match(value("SELECT started_at FROM conversation_runs"),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  auto with_hint = begin_conversation_run(store_, "a", "s", "n", "telegram", "x", false);
  ASSERT_TRUE(with_hint);
  EXPECT_EQ(value("SELECT channel_hint FROM conversation_runs WHERE run_id = '" +
                  base::to_string((*with_hint)->run_id) + "'"),
            "telegram");
}

TEST_F(TelemetryTest, ExcerptCountsCharactersNotBytes) {
  const std::string two_byte = "\xC3\xA9";  // é
  std::string wide;
  for (int i = 0; i < 4096; ++i) wide += two_byte;
  struct Case {
    std::string message;
    bool redact;
    std::string excerpt;
  };
  // 4096 characters pass whole, and one more cuts the text to 4096 plus an ellipsis. The wide text
  // passes at 8192 bytes, so bytes do not count. Redacting stores only the number of characters: 5
  // for a message of 7 bytes.
  for (const auto& c : std::vector<Case>{
           {std::string(4096, 'a'), false, std::string(4096, 'a')},
           {std::string(4097, 'a'), false, std::string(4096, 'a') + "\xE2\x80\xA6"},
           {wide, false, wide},
           {wide + "z", false, wide + "\xE2\x80\xA6"},
           {"h" + two_byte + "ll" + two_byte, true, "redacted:chars=5"},
       }) {
    auto run = begin(c.message, c.redact);
    ASSERT_TRUE(run);
    EXPECT_EQ(value("SELECT user_message_excerpt FROM conversation_runs WHERE run_id = '" +
                    base::to_string(run->run_id) + "'"),
              c.excerpt);
  }
}

TEST_F(TelemetryTest, EventsAreNumberedEvenWhenWrittenConcurrently) {
  auto run = begin();
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) record_conversation_event(*run, "tool_start", {{"i", i}});
    });
  }
  writers.clear();
  // 100 distinct numbers from 0 to 99 leave no room for a gap or a repeat among the 4 x 25 events.
  EXPECT_EQ(value("SELECT COUNT(*), COUNT(DISTINCT seq), MIN(seq), MAX(seq) FROM "
                  "conversation_events"),
            "100|100|0|99");
  EXPECT_TRUE(std::regex_match(value("SELECT ts FROM conversation_events LIMIT 1"),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
}

TEST_F(TelemetryTest, PayloadsAreBoundedBeforeTheyAreStored) {
  auto run = begin();
  json exact = std::string(1024 - 2, 'x');  // 1024 bytes of JSON text with the quotes
  record_conversation_event(*run, "exact", exact);
  // The quoted text has 5002 bytes. The cut keeps 1024 - 64 = 960 of them, the opening quote and
  // 959 letters, and then adds the marker.
  record_conversation_event(*run, "long", std::string(5000, 'y'));
  // 49 levels take just 98 bytes, so depth alone causes the replacement: 48 is the most allowed.
  record_conversation_event(*run, "deep", nested_arrays(49));
  // Casting to a blob makes length count bytes; on text it counts characters.
  EXPECT_EQ(value("SELECT length(CAST(payload_json AS BLOB)) FROM conversation_events WHERE kind "
                  "= 'exact'"),
            "1024");
  EXPECT_EQ(value("SELECT payload_json FROM conversation_events WHERE kind = 'long'"),
            "\"" + std::string(959, 'y') + "\xE2\x80\xA6<truncated>");
  EXPECT_EQ(value("SELECT payload_json FROM conversation_events WHERE kind = 'deep'"),
            R"({"truncation":"json_depth_exceeded","max_depth_allowed":48})");
}

TEST_F(TelemetryTest, FinishingCallsOverwriteEachOther) {
  auto run = begin();
  // The event limit does not apply to outcomes: 3 MiB are stored whole. length counts characters,
  // which equal bytes in this ASCII text.
  json big = {{"text", std::string(3 * 1024 * 1024, 'o')}};
  finish_conversation_run_ok(*run, big);
  EXPECT_EQ(value("SELECT status, length(outcome_json), error_text FROM conversation_runs"),
            "ok|" + std::to_string(big.dump().size()) + "|NULL");
  // The later call wins and clears what the other wrote: outcome_json goes back to NULL when
  // error_text is set.
  finish_conversation_run_error(*run, "Memory error: disk full");
  EXPECT_EQ(value("SELECT status, outcome_json, error_text, finished_at IS NOT NULL FROM "
                  "conversation_runs"),
            "error|NULL|Memory error: disk full|1");
  // Events may still come after the run has finished.
  record_conversation_event(*run, "late", 1);
  EXPECT_EQ(value("SELECT COUNT(*) FROM conversation_events"), "1");
}

TEST_F(TelemetryTest, FailedWritesAreLoggedAndLeaveAGap) {
  auto run = begin();
  ConversationRunHandle orphan;
  orphan.store = store_;
  orphan.run_id = base::new_uuid_v4();
  base::LogCapture capture;
  record_conversation_event(orphan, "refused", 1);  // no run row: the foreign key refuses it
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, base::LogLevel::warn);
  EXPECT_EQ(records[0].target, "velmiros_memory::conversation_telemetry");
  EXPECT_EQ(records[0].message, "conversation_telemetry: insert_event failed");
  EXPECT_EQ(records[0].fields[0].key, "error");
  // The number is used up although the write failed, so the next event would get 1 and 0 stays
  // missing.
  EXPECT_EQ(orphan.next_seq.load(), 1u);

  // An update that matches no row is not a failure.
  capture.clear();
  finish_conversation_run_ok(orphan, 1);
  finish_conversation_run_error(orphan, "x");
  EXPECT_TRUE(capture.records().empty());
}

TEST(TelemetryJsonTest, DepthIsMeasuredWithoutRecursion) {
  EXPECT_EQ(measure_json_depth(7), 1u);
  EXPECT_EQ(measure_json_depth(json::array()), 1u);
  EXPECT_EQ(measure_json_depth(json::array({1})), 2u);
  EXPECT_EQ(measure_json_depth(json{{"a", json::array({json::object()})}}), 3u);
  EXPECT_EQ(measure_json_depth(nested_arrays(48)), 48u);
  // Without a byte limit the depth limit still holds.
  EXPECT_EQ(truncate_telemetry_json(nested_arrays(48), std::nullopt), nested_arrays(48).dump());
  EXPECT_EQ(truncate_telemetry_json(nested_arrays(49), std::nullopt),
            R"({"truncation":"json_depth_exceeded","max_depth_allowed":48})");
  // 100000 nested values are still measured exactly. Beyond that the answer is 49, one over the
  // allowed depth, so the value counts as too deep.
  EXPECT_EQ(measure_json_depth(nested_arrays(100000)), 100000u);
  EXPECT_EQ(measure_json_depth(nested_arrays(100001)), 49u);

  json many = json::array();
  for (int i = 0; i < 99999; ++i) many.push_back(i);
  EXPECT_EQ(measure_json_depth(many), 2u);
  // The array and its 99999 numbers made 100000 values. This one goes over the cap, so 49 is
  // returned though the real depth is 2.
  many.push_back(1);
  EXPECT_EQ(measure_json_depth(many), 49u);
}

TEST(TelemetryJsonTest, TextIsCutOnCharacterBoundaries) {
  json text = std::string(148, 'a');  // 150 bytes with the quotes
  // A cut sets 64 bytes aside: 100 - 64 = 36 are kept, the quote and 35 letters. The marker adds
  // 14, 3 for the ellipsis and 11 for the rest, which makes 50.
  auto cut = truncate_telemetry_json(text, 100);
  EXPECT_EQ(cut, "\"" + std::string(35, 'a') + "\xE2\x80\xA6<truncated>");
  EXPECT_EQ(cut.size(), 50u);
  // 40 is less than the 64 set aside, so no text is kept and the marker stands alone.
  EXPECT_EQ(truncate_telemetry_json(text, 40), "\xE2\x80\xA6<truncated>");
  EXPECT_EQ(truncate_telemetry_json(text, 150), text.dump());
  EXPECT_EQ(truncate_telemetry_json(text, std::nullopt), text.dump());

  // Byte 36 falls inside the third "é" of "xx" + "ééé...": that character is left out whole.
  std::string accents = "x";
  for (int i = 0; i < 60; ++i) accents += "\xC3\xA9";
  // The quoted text has 123 bytes. The 36 kept are the quote, the x and 17 whole two-byte
  // characters.
  auto kept = truncate_telemetry_json(json(accents), 100);
  EXPECT_EQ(kept, "\"x" + std::string(accents.substr(1, 34)) + "\xE2\x80\xA6<truncated>");

  // This byte is not valid UTF-8, so the text cannot be serialized and an object carrying the
  // error is returned in its place. Only the fixed start is compared.
  auto broken = truncate_telemetry_json(json(std::string("\xff")), std::nullopt);
  EXPECT_TRUE(broken.starts_with(R"({"truncation":"json_serialization_failed","error":")"))
      << broken;
}

}  // namespace
}  // namespace velmiros::memory
