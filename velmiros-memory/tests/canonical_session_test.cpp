/*
 * Drives the store that keeps one row per agent: its messages as a MessagePack blob, a compaction
 * cursor, a summary of older messages and an update time. Rows are reached through loads, appends
 * and compactions, or planted as raw bytes with SQL, and then read back both through the store and
 * directly from the table. The prepared-append tests split an append into prepare_append() and
 * store_prepared(), and compare the row with that of a twin agent given the same messages by plain
 * appends. Some of them change the row first, before the preparation or between the two calls, so
 * a record worked out from an older row must not overwrite newer data. The concurrent tests check
 * the same promise with several threads writing to one agent.
 */
#include "velmiros/memory/canonical_session.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "memory_test_support.hpp"
#include "velmiros/base/log.hpp"
#include "velmiros/memory/session_encoding.hpp"
#include "velmiros/test_support/msgpack_bytes.hpp"

namespace velmiros::memory {
namespace {

using nlohmann::json;
using types::ContentBlock;
using types::Message;
using types::Role;

Message says(Role role, std::string text) {
  return Message{.role = role, .content = std::move(text)};
}
Message user(std::string text) {
  return says(Role::user, std::move(text));
}

// Texts carry their index, so a test can tell which messages survived a fold: numbered(39, 61)
// gives m61 to m99.
std::vector<Message> numbered(int count, int from = 0) {
  std::vector<Message> out;
  for (int i = from; i < from + count; ++i) out.push_back(user("m" + std::to_string(i)));
  return out;
}

// GoogleTest builds a new fixture for each test, so the agent id below is new each time and starts
// without a row. The helpers work on that one agent.
class CanonicalSessionTest : public testing::SubstrateFixture {
 protected:
  const CanonicalSessionStore& store() { return substrate_->canonical_sessions(); }
  // A failed load is recorded without ending the test, and an empty session is returned so the
  // caller can go on. Tests that expect an error call the store directly instead.
  CanonicalSession load() {
    auto loaded = store().load_canonical_session(agent);
    EXPECT_TRUE(loaded) << loaded.error().text();
    return loaded.value_or(CanonicalSession{});
  }
  CanonicalSession append(const std::vector<Message>& messages) {
    auto appended = store().append_canonical_session(agent, messages);
    EXPECT_TRUE(appended) << appended.error().text();
    return appended.value_or(CanonicalSession{});
  }
  // Writes bytes past the encoder, with cursor 0, no summary and the marker time 'then'. It is a
  // plain INSERT, so the agent must not have a row yet. The blob is given as hex digits without
  // the x'' around them.
  void plant_blob(const std::string& hex_blob) {
    exec(
        "INSERT INTO canonical_sessions (agent_id, messages, compaction_cursor, updated_at) "
        "VALUES ('" +
        base::to_string(agent) + "', x'" + hex_blob + "', 0, 'then')");
  }

  const base::Uuid agent = base::new_uuid_v4();
};

TEST_F(CanonicalSessionTest, MissingRowLoadsEmptyWithoutWriting) {
  auto first = load();
  auto second = load();
  EXPECT_TRUE(first.messages.empty());
  EXPECT_EQ(first.compaction_cursor, 0u);
  EXPECT_EQ(first.compacted_summary, std::nullopt);
  EXPECT_TRUE(first.updated_at.ends_with("+00:00"));
  // Two loads giving different times show that the time of a missing row is made at the load and
  // does not come from the table.
  EXPECT_NE(first.updated_at, second.updated_at);
  EXPECT_EQ(value("SELECT COUNT(*) FROM canonical_sessions"), "0");
}

TEST_F(CanonicalSessionTest, LegacyRowIsRecoveredAndRewrittenOnce) {
  // [[ "user", "hi", {"x":1}, {"meta":2} ]]: a four-element legacy entry.
  plant_blob(
      "9194a475736572a26869"
      "81a17801"
      "81a46d65746102");
  // Must exist before the load, because the warning is logged while the row is being recovered.
  base::LogCapture capture;
  auto recovered = load();
  ASSERT_EQ(recovered.messages.size(), 1u);
  // The last element of the positional entry, {"meta":2}, is the one that becomes host_meta.
  EXPECT_EQ(recovered.messages[0].host_meta, (json{{"meta", 2}}));
  // Recovery rewrites the blob but hands back the stored time, so reading an old row does not make
  // it look newly updated.
  EXPECT_EQ(recovered.updated_at, "then");
  EXPECT_TRUE(capture.contains(base::LogLevel::warn,
                               "Recovered legacy positional "
                               "canonical_sessions blob; rewriting in "
                               "named format"));
  // 91 is an array of one, 83 a map of three entries, and A4726F6C65 the four-byte key "role". The
  // planted blob had 94 there, an array of four.
  auto stored = value("SELECT hex(messages) FROM canonical_sessions");
  EXPECT_TRUE(stored.starts_with("9183A4726F6C65")) << stored;  // a map per message now

  // Clears the first load's warning, so that the check below speaks only of the second load, which
  // must read the rewritten row without recovering it again.
  capture.clear();
  EXPECT_EQ(load().messages, recovered.messages);
  EXPECT_FALSE(capture.contains(base::LogLevel::warn, ""));
}

TEST_F(CanonicalSessionTest, BlobOfNeitherFormFailsAndIsLeftAlone) {
  // Valid MessagePack, but the single element is the string "text", which is neither a map nor a
  // positional entry.
  plant_blob("91a474657874");
  auto loaded = store().load_canonical_session(agent);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(),
            "Serialization error: canonical_sessions decode failed even with legacy fallback: "
            "data did not match any variant of untagged enum LegacyMessage");
  // The failed load must not have rewritten the row: the bytes are the planted ones, in the upper
  // case that SQLite's hex() gives.
  EXPECT_EQ(value("SELECT hex(messages) FROM canonical_sessions"), "91A474657874");
  // An append cannot build on it either, and leaves it as it was.
  EXPECT_FALSE(store().append_canonical_session(agent, numbered(1)));
  EXPECT_EQ(value("SELECT hex(messages) FROM canonical_sessions"), "91A474657874");
}

TEST_F(CanonicalSessionTest, AppendFoldsPastTheLimit) {
  append(numbered(60));
  auto sixty_one = append(numbered(1, 60));
  EXPECT_EQ(sixty_one.messages.size(), 61u);
  EXPECT_EQ(sixty_one.compacted_summary, std::nullopt);

  // Brings the count to 100, m0 to m99, which does not fold yet. Had it folded here, the next
  // append would have returned 51 messages starting at m50.
  append(numbered(39, 61));
  auto folded = append(numbered(1, 100));
  // At 101 messages the newest 50 stay, m51 to m100, and the 51 before them, m0 to m50, become
  // summary lines.
  ASSERT_EQ(folded.messages.size(), 50u);
  EXPECT_EQ(message_plain_text(folded.messages.front()), "m51");
  EXPECT_EQ(folded.compaction_cursor, 0u);
  ASSERT_TRUE(folded.compacted_summary);
  EXPECT_TRUE(folded.compacted_summary->starts_with("User: m0\nUser: m1\n"));
  EXPECT_TRUE(folded.compacted_summary->ends_with("User: m50"));
  // A separate load shows that the folded record was stored and not just returned.
  EXPECT_EQ(load().messages.size(), 50u);
}

TEST_F(CanonicalSessionTest, SummaryLinesAreCutOnCharacterBoundaries) {
  std::vector<Message> messages;
  // 250 bytes is over the 200 a summary line keeps of a text, so this one is cut to 200 and given
  // "...".
  messages.push_back(says(Role::assistant, std::string(250, 'a')));
  // The two-byte letter takes bytes 200 and 201, so a cut at 200 would split it. The line stops at
  // 199 instead, dropping the letter whole.
  messages.push_back(says(Role::system, std::string(199, 'b') + "\xC3\xA9" + "tail"));
  // A tool call has no plain text, so it must add no line, not even an empty "Assistant: ".
  messages.push_back(Message{.role = Role::assistant,
                             .content = std::vector<ContentBlock>{
                                 {ContentBlock::ToolUse{"t", "tool", json::object(), {}}}}});
  // Exactly the 50 messages a fold keeps, so the three above are the ones that get summarised.
  auto filler = numbered(50);
  messages.insert(messages.end(), filler.begin(), filler.end());
  auto appended = store().append_canonical_session(agent, messages, 10);
  ASSERT_TRUE(appended);
  EXPECT_EQ(appended->compacted_summary, "Assistant: " + std::string(200, 'a') +
                                             "...\nSystem: " + std::string(199, 'b') + "...");
}

TEST_F(CanonicalSessionTest, LongSummaryKeepsItsEnd) {
  std::vector<Message> messages;
  // Each text is 152 bytes, short enough not to be cut. The 50 folded ones give lines of 158
  // bytes, 7949 with the newlines between them, well past the 4000 a summary may hold.
  for (int i = 0; i < 100; ++i) messages.push_back(user("\xC3\xA9" + std::string(150, 'x')));
  auto appended = store().append_canonical_session(agent, messages, 10);
  ASSERT_TRUE(appended);
  const auto& summary = *appended->compacted_summary;
  EXPECT_LE(summary.size(), 4000u);
  EXPECT_GT(summary.size(), 3900u);
  // The top two bits of a UTF-8 continuation byte are 10, so this checks that the shortened
  // summary does not begin in the middle of a character.
  EXPECT_NE(static_cast<unsigned char>(summary[0]) & 0xC0, 0x80);
  // The newest folded line is still whole, so the shortening took its bytes from the front.
  EXPECT_TRUE(summary.ends_with(std::string(150, 'x')));
}

TEST_F(CanonicalSessionTest, FoldOfMessagesWithoutTextKeepsOnlyThePreviousSummary) {
  // Gives the agent a summary with no messages, so that the fold below has an earlier one to carry
  // on.
  ASSERT_TRUE(store().store_canonical_compaction(agent, "before", {}));
  std::vector<Message> tool_calls(
      60, Message{.role = Role::assistant,
                  .content = std::vector<ContentBlock>{
                      {ContentBlock::ToolUse{"t", "tool", json::object(), {}}}}});
  auto appended = store().append_canonical_session(agent, tool_calls, 20);
  ASSERT_TRUE(appended);
  // The ten folded tool calls yield no lines, so the old summary must come back exactly, with no
  // separator added after it.
  EXPECT_EQ(appended->compacted_summary, "before");
  EXPECT_EQ(appended->messages.size(), 50u);
}

TEST_F(CanonicalSessionTest, ContextCompactionAndDeletion) {
  // No row yet. The same answer is expected below for a row that has messages but no summary, so
  // callers cannot tell the two apart by it.
  EXPECT_EQ(store().canonical_summary(agent).value(), std::nullopt);
  append(numbered(30));
  EXPECT_EQ(store().canonical_summary(agent).value(), std::nullopt);
  auto context = store().canonical_context(agent);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->messages.size(), 30u);
  EXPECT_EQ(context->summary, std::nullopt);
  // A window of 0 is taken literally and gives no messages, rather than standing for the default.
  EXPECT_TRUE(store().canonical_context(agent, 0).value().messages.empty());

  ASSERT_TRUE(store().store_canonical_compaction(agent, "first", numbered(120)));
  // A second compaction replaces the summary and messages of the first instead of adding to them.
  ASSERT_TRUE(store().store_canonical_compaction(agent, "second", numbered(120)));
  context = store().canonical_context(agent);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->summary, "second");
  EXPECT_EQ(store().canonical_summary(agent).value(), context->summary);
  ASSERT_EQ(context->messages.size(), 50u);
  // Without a window argument the context holds the newest 50 of the 120 messages, so it starts at
  // m70.
  EXPECT_EQ(message_plain_text(context->messages.front()), "m70");

  ASSERT_TRUE(store().delete_canonical_session(agent));
  // Deleting an agent that no longer has a row is a success, so deletion can be repeated.
  ASSERT_TRUE(store().delete_canonical_session(agent));
  EXPECT_TRUE(load().messages.empty());
  EXPECT_EQ(load().compacted_summary, std::nullopt);
  EXPECT_EQ(store().canonical_summary(agent).value(), std::nullopt);
}

// Turns on many channels append to one agent's history at once; every message arrives.
TEST_F(CanonicalSessionTest, ConcurrentAppendsNeverLoseMessages) {
  constexpr int kWriters = 6;
  constexpr int kAppends = 10;
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // The writer number is captured by value because the loop changes it while the threads run.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kAppends; ++i) {
        // The limit of 1000 is far above the 60 messages written, so no fold can lower the count
        // checked at the end.
        auto appended = store().append_canonical_session(
            agent, {{user("w" + std::to_string(w) + "-" + std::to_string(i))}}, 1000);
        ASSERT_TRUE(appended) << appended.error().text();
      }
    });
  }
  // Destroying a jthread joins it, so all the writers have finished before the load.
  writers.clear();
  EXPECT_EQ(load().messages.size(), static_cast<std::size_t>(kWriters * kAppends));
}

// The texts, cursor and summary of a stored record, to compare two records by.
std::string record_text(const CanonicalSession& session) {
  std::string text = std::to_string(session.compaction_cursor) + "|" +
                     session.compacted_summary.value_or("<none>") + "|";
  for (const auto& message : session.messages) text += message_plain_text(message) + ",";
  return text;
}

TEST_F(CanonicalSessionTest, APreparedAppendStoresWhatAPlainAppendStores) {
  const base::Uuid twin = base::new_uuid_v4();
  const auto load_of = [&](const base::Uuid& id) {
    auto loaded = store().load_canonical_session(id);
    EXPECT_TRUE(loaded) << loaded.error().text();
    return record_text(loaded.value_or(CanonicalSession{}));
  };
  struct Step {
    const char* what;
    std::vector<Message> messages;
    std::vector<Message> written_meanwhile;  // by another writer between prepare and store
  };
  const std::vector<Step> steps{
      {"first append, no row yet", numbered(3), {}},
      {"append to a row", numbered(2, 3), {}},
      {"row written by another writer meanwhile", numbered(1, 5), numbered(2, 100)},
      {"append past the fold limit", numbered(97, 6), {}},
      {"append after the fold", numbered(4, 200), {}},
  };
  for (const auto& step : steps) {
    auto prepared = store().prepare_append(agent, step.messages);
    EXPECT_TRUE(prepared.worked_out) << step.what;
    // The row changes after it was read for the preparation. The twin gets the same messages at
    // the same point in the order, so the records match only if store_prepared() builds on the row
    // as it is now.
    if (!step.written_meanwhile.empty()) {
      ASSERT_TRUE(store().append_canonical_session(agent, step.written_meanwhile));
      ASSERT_TRUE(store().append_canonical_session(twin, step.written_meanwhile));
    }
    auto stored = store().store_prepared(prepared);
    ASSERT_TRUE(stored) << step.what << ": " << stored.error().text();
    ASSERT_TRUE(store().append_canonical_session(twin, step.messages));
    EXPECT_EQ(load_of(agent), load_of(twin)) << step.what;
  }
  // The counts run 3, 5, 8 with the other writer's two, then 105 folded to 50, and 54 after the
  // last four.
  EXPECT_EQ(load().messages.size(), 54u);
}

// A prepared append over the row as it was read writes the worked-out record as it stands, in
// every column; a row changed in any column since is appended to as it is now, as a plain
// append to it would be (the twin).
TEST_F(CanonicalSessionTest, APreparedAppendOverTheRowAsReadStoresItsRecordInEveryColumn) {
  const base::Uuid twin = base::new_uuid_v4();
  const auto where = [](const base::Uuid& id) {
    return " WHERE agent_id = '" + base::to_string(id) + "'";
  };
  const auto row_of = [&](const base::Uuid& id) {
    // lower() matches SQLite's upper-case digits to those of test_support::hex(), which this text
    // is compared with below. The update time is left out, since agent and twin are stored at
    // different moments.
    return value("SELECT lower(hex(messages)) || '|' || compaction_cursor || '|' || "
                 "ifnull(compacted_summary, '<none>') FROM canonical_sessions" + where(id));
  };
  ASSERT_TRUE(store().append_canonical_session(agent, numbered(3)));
  ASSERT_TRUE(store().append_canonical_session(twin, numbered(3)));
  struct Step {
    const char* what;
    std::vector<Message> messages;
    const char* meanwhile;  // done to both rows between prepare and store, or nothing
  };
  const std::vector<Step> steps{
      {"append to the row", numbered(2, 3), nullptr},
      {"append past the fold limit", numbered(97, 5), nullptr},
      {"append after the fold", numbered(2, 102), nullptr},
      {"cursor changed meanwhile", numbered(1, 104), "compaction_cursor = compaction_cursor + 1"},
      {"summary changed meanwhile", numbered(1, 105), "compacted_summary = 'other summary'"},
      {"summary taken away meanwhile", numbered(1, 106), "compacted_summary = NULL"},
      {"time changed meanwhile", numbered(1, 107), "updated_at = 'then'"},
      {"append after those", numbered(1, 108), nullptr},
  };
  for (const auto& step : steps) {
    auto prepared = store().prepare_append(agent, step.messages);
    ASSERT_TRUE(prepared.worked_out && prepared.read) << step.what;
    // The same change goes to both rows, so the twin shows what a plain append makes of the
    // changed row.
    if (step.meanwhile) {
      exec(std::string("UPDATE canonical_sessions SET ") + step.meanwhile + where(agent));
      exec(std::string("UPDATE canonical_sessions SET ") + step.meanwhile + where(twin));
    }
    auto stored = store().store_prepared(prepared);
    ASSERT_TRUE(stored) << step.what << ": " << stored.error().text();
    ASSERT_TRUE(store().append_canonical_session(twin, step.messages)) << step.what;
    EXPECT_EQ(row_of(agent), row_of(twin)) << step.what;
    // Only an untouched row is expected to hold the prepared record itself. After a change in
    // between, the twin comparison above is the check that counts.
    if (!step.meanwhile) {
      EXPECT_EQ(row_of(agent) + "|" + value("SELECT updated_at FROM canonical_sessions" +
                                            where(agent)),
                test_support::hex(prepared.blob) + "|" +
                    std::to_string(prepared.compaction_cursor) + "|" +
                    prepared.compacted_summary.value_or("<none>") + "|" + prepared.updated_at)
          << step.what;
    }
  }
}

TEST_F(CanonicalSessionTest, APreparedAppendToALegacyRowRewritesItAsAPlainAppendDoes) {
  plant_blob(
      "9194a475736572a26869"
      "81a17801"
      "81a46d65746102");
  const auto added = numbered(1);
  auto prepared = store().prepare_append(agent, added);
  // A legacy row gives no worked-out record at the preparation, so the append is left to
  // store_prepared(), which must still keep the old message in front of the new one.
  EXPECT_FALSE(prepared.worked_out);
  ASSERT_TRUE(store().store_prepared(prepared));
  auto session = load();
  ASSERT_EQ(session.messages.size(), 2u);
  EXPECT_EQ(message_plain_text(session.messages[0]), "hi");
  EXPECT_EQ(message_plain_text(session.messages[1]), "m0");
}

TEST_F(CanonicalSessionTest, PreparedAppendsStoreTheBytesOfADecodedAndEncodedAppend) {
  // Appends to a row this store made itself take its bytes as they are; every other row is
  // decoded. Either way the row must hold what decoding, appending, folding and encoding gives:
  // the twin is appended to the plain way after the same start.
  const base::Uuid twin = base::new_uuid_v4();
  const auto row_of = [&](const base::Uuid& id) {
    return value("SELECT hex(messages) || '|' || compaction_cursor || '|' || "
                 "ifnull(compacted_summary, '<none>') FROM canonical_sessions WHERE agent_id = '" +
                 base::to_string(id) + "'");
  };
  // Unlike plant_blob(), this replaces a row that already exists. It also resets the cursor and
  // the summary, so agent and twin start again from equal rows.
  const auto plant = [&](const base::Uuid& id, const std::string& hex_blob) {
    exec("INSERT INTO canonical_sessions (agent_id, messages, compaction_cursor, updated_at) "
         "VALUES ('" + base::to_string(id) + "', x'" + hex_blob + "', 0, 'then') "
         "ON CONFLICT(agent_id) DO UPDATE SET messages = excluded.messages, "
         "compaction_cursor = 0, compacted_summary = NULL");
  };
  // Varies the kinds of value the encoder meets. The negative number alone changes width: -i - 40
  // fits 8 bits up to i = 88, which is -128, and needs 16 from i = 89. Every third message holds a
  // list of blocks instead of a plain text.
  const auto rich = [](int i) {
    Message m = says(i % 2 ? Role::assistant : Role::user, "r" + std::to_string(i));
    m.host_meta = json{{"n", i}, {"neg", -i - 40}, {"big", 1ull << 40}, {"f", i + 0.25},
                       {"list", {1, "two", nullptr, true}}, {"nested", {{"k", {{"v", i}}}}}};
    if (i % 3 == 0) {
      m.content = std::vector<ContentBlock>{
          ContentBlock{ContentBlock::Text{.text = "t" + std::to_string(i)}},
          ContentBlock{ContentBlock::ToolUse{
              .id = "u" + std::to_string(i), .name = "file_read", .input = {{"path", "a"}}}}};
    }
    return m;
  };
  const auto rich_list = [&](int count, int from) {
    std::vector<Message> out;
    for (int i = from; i < from + count; ++i) out.push_back(rich(i));
    return out;
  };
  struct Step {
    const char* what;
    std::vector<Message> messages;
    std::function<void()> before;  // done to both rows before the append
  };
  const std::vector<Step> steps{
      {"first append, no row yet", rich_list(3, 0), {}},
      {"append to the row it made", rich_list(2, 3), {}},
      {"and again", rich_list(1, 5), {}},
      {"row rewritten meanwhile by a plain append",
       rich_list(2, 6),
       [&] {
         ASSERT_TRUE(store().append_canonical_session(agent, numbered(1, 50)));
         ASSERT_TRUE(store().append_canonical_session(twin, numbered(1, 50)));
       }},
      {"append after that", rich_list(1, 8), {}},
      {"row planted with wider headers than the encoder writes",
       rich_list(1, 9),
       [&] {
         // A 16-bit array header and a 16-bit string length for "m0".
         plant(agent, "dc000182a4726f6c65a475736572a7636f6e74656e74da00026d30");
         plant(twin, "dc000182a4726f6c65a475736572a7636f6e74656e74da00026d30");
       }},
      {"append after the planted row", rich_list(2, 10), {}},
      {"append up to the fold limit", rich_list(93, 12), {}},
      {"append past the fold limit", rich_list(3, 105), {}},
      {"append after the fold", rich_list(4, 108), {}},
      {"and after that", rich_list(1, 112), {}},
  };
  for (const auto& step : steps) {
    // Runs before the preparation, not between it and the store, so prepare_append() itself meets
    // a row that differs from the one this store last wrote.
    if (step.before) step.before();
    auto prepared = store().prepare_append(agent, step.messages);
    EXPECT_TRUE(prepared.worked_out) << step.what;
    auto stored = store().store_prepared(prepared);
    ASSERT_TRUE(stored) << step.what << ": " << stored.error().text();
    ASSERT_TRUE(store().append_canonical_session(twin, step.messages)) << step.what;
    // Compares the blobs byte by byte, so messages that are equal but encoded with other header
    // widths would fail here.
    EXPECT_EQ(row_of(agent), row_of(twin)) << step.what;
  }

  // A row of the same size and count as the one this store made, but with bytes this encoder
  // does not write (a text's length in a wider field), is decoded too, and written anew.
  const std::string hex = value("SELECT hex(messages) FROM canonical_sessions WHERE agent_id = '" +
                                base::to_string(agent) + "'");
  std::string changed = hex;
  // Searching from the end finds the text of the newest message. A4 starts a string of four bytes,
  // so the match is 10 hex digits, or 5 bytes.
  const auto text_at = changed.rfind("A472313132");  // the text "r112", as a short string
  ASSERT_NE(text_at, std::string::npos);
  // D9 announces a one-byte length, 03 is that length, and 723132 is "r12". The blob keeps its
  // size and message count, so those two alone cannot show that it changed.
  changed.replace(text_at, 10, "D903723132");  // now "r12" with an 8-bit length: 5 bytes still
  plant(agent, changed);
  plant(twin, changed);
  const auto last = rich_list(1, 113);
  auto prepared = store().prepare_append(agent, last);
  ASSERT_TRUE(store().store_prepared(prepared));
  ASSERT_TRUE(store().append_canonical_session(twin, last));
  EXPECT_EQ(row_of(agent), row_of(twin));
  // The shorter text now has the one-byte header A3, which shows that the old messages were
  // encoded again and their planted bytes not carried over.
  EXPECT_NE(row_of(agent).find("A3723132"), std::string::npos);
  EXPECT_EQ(row_of(agent).find("D903"), std::string::npos);
}

TEST_F(CanonicalSessionTest, ConcurrentPreparedAppendsNeverLoseMessages) {
  constexpr int kWriters = 6;
  constexpr int kAppends = 10;
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kAppends; ++i) {
        const std::vector<Message> one{user("w" + std::to_string(w) + "-" + std::to_string(i))};
        // Another writer may store between these two calls, which makes the prepared record out of
        // date. The final count of 60 holds only if such a record never replaces the newer row.
        auto stored = store().store_prepared(store().prepare_append(agent, one, 1000));
        ASSERT_TRUE(stored) << stored.error().text();
      }
    });
  }
  // Joins the writers, so the count below is taken after the last store.
  writers.clear();
  EXPECT_EQ(load().messages.size(), static_cast<std::size_t>(kWriters * kAppends));
}

}  // namespace
}  // namespace velmiros::memory
