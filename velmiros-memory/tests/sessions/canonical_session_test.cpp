// Canonical sessions: missing and legacy rows, appends that fold past the limit, summaries,
// compaction and deletion, concurrent appends, and prepared appends against plain ones.
#include "velmiros/memory/sessions/canonical_session.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "memory_test_support.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/memory/sessions/session_encoding.hpp"
#include "velmiros/memory/turn_writes/turn_writes.hpp"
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

std::vector<Message> numbered(int count, int from = 0) {
  std::vector<Message> out;
  for (int i = from; i < from + count; ++i) out.push_back(user("m" + std::to_string(i)));
  return out;
}

class CanonicalSessionTest : public testing::SubstrateFixture {
 public:
  const CanonicalSessionStore& store() { return substrate_->canonical_sessions(); }
  // The append stored in a turn's write transaction, which is kept or taken back.
  MemoryResult<void> store_in_turn(const PreparedCanonicalAppend& prepared, bool kept) {
    return TurnWrites(substrate_->pool())
        .write_together(
            [&] {
              auto stored = store().store_prepared(prepared);
              EXPECT_TRUE(stored) << stored.error().text();
              return kept;
            },
            [](const MemoryError&) {});
  }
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
  EXPECT_NE(first.updated_at, second.updated_at);
  EXPECT_EQ(value("SELECT COUNT(*) FROM canonical_sessions"), "0");
}

TEST_F(CanonicalSessionTest, LegacyRowIsRecoveredAndRewrittenOnce) {
  // [[ "user", "hi", {"x":1}, {"meta":2} ]]: a four-element legacy entry.
  plant_blob(
      "9194a475736572a26869"
      "81a17801"
      "81a46d65746102");
  base::LogCapture capture;
  auto recovered = load();
  ASSERT_EQ(recovered.messages.size(), 1u);
  EXPECT_EQ(recovered.messages[0].host_meta, (json{{"meta", 2}}));
  EXPECT_EQ(recovered.updated_at, "then");
  EXPECT_TRUE(capture.contains(base::LogLevel::warn,
                               "Recovered legacy positional "
                               "canonical_sessions blob; rewriting in "
                               "named format"));
  auto stored = value("SELECT hex(messages) FROM canonical_sessions");
  EXPECT_TRUE(stored.starts_with("9183A4726F6C65")) << stored;  // a map per message now

  capture.clear();
  EXPECT_EQ(load().messages, recovered.messages);
  EXPECT_FALSE(capture.contains(base::LogLevel::warn, ""));
}

TEST_F(CanonicalSessionTest, BlobOfNeitherFormFailsAndIsLeftAlone) {
  plant_blob("91a474657874");
  auto loaded = store().load_canonical_session(agent);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(),
            "Serialization error: canonical_sessions decode failed even with legacy fallback: "
            "data did not match any variant of untagged enum LegacyMessage");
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

  append(numbered(39, 61));
  auto folded = append(numbered(1, 100));
  ASSERT_EQ(folded.messages.size(), 50u);
  EXPECT_EQ(message_plain_text(folded.messages.front()), "m51");
  EXPECT_EQ(folded.compaction_cursor, 0u);
  ASSERT_TRUE(folded.compacted_summary);
  EXPECT_TRUE(folded.compacted_summary->starts_with("User: m0\nUser: m1\n"));
  EXPECT_TRUE(folded.compacted_summary->ends_with("User: m50"));
  EXPECT_EQ(load().messages.size(), 50u);
}

TEST_F(CanonicalSessionTest, SummaryLinesAreCutOnCharacterBoundaries) {
  std::vector<Message> messages;
  messages.push_back(says(Role::assistant, std::string(250, 'a')));
  messages.push_back(says(Role::system, std::string(199, 'b') + "\xC3\xA9" + "tail"));
  messages.push_back(Message{.role = Role::assistant,
                             .content = std::vector<ContentBlock>{
                                 {ContentBlock::ToolUse{"t", "tool", json::object(), {}}}}});
  auto filler = numbered(50);
  messages.insert(messages.end(), filler.begin(), filler.end());
  auto appended = store().append_canonical_session(agent, messages, 10);
  ASSERT_TRUE(appended);
  EXPECT_EQ(appended->compacted_summary, "Assistant: " + std::string(200, 'a') +
                                             "...\nSystem: " + std::string(199, 'b') + "...");
}

TEST_F(CanonicalSessionTest, LongSummaryKeepsItsEnd) {
  std::vector<Message> messages;
  for (int i = 0; i < 100; ++i) messages.push_back(user("\xC3\xA9" + std::string(150, 'x')));
  auto appended = store().append_canonical_session(agent, messages, 10);
  ASSERT_TRUE(appended);
  const auto& summary = *appended->compacted_summary;
  EXPECT_LE(summary.size(), 4000u);
  EXPECT_GT(summary.size(), 3900u);
  EXPECT_NE(static_cast<unsigned char>(summary[0]) & 0xC0, 0x80);
  EXPECT_TRUE(summary.ends_with(std::string(150, 'x')));
}

TEST_F(CanonicalSessionTest, FoldOfMessagesWithoutTextKeepsOnlyThePreviousSummary) {
  ASSERT_TRUE(store().store_canonical_compaction(agent, "before", {}));
  std::vector<Message> tool_calls(
      60, Message{.role = Role::assistant,
                  .content = std::vector<ContentBlock>{
                      {ContentBlock::ToolUse{"t", "tool", json::object(), {}}}}});
  auto appended = store().append_canonical_session(agent, tool_calls, 20);
  ASSERT_TRUE(appended);
  EXPECT_EQ(appended->compacted_summary, "before");
  EXPECT_EQ(appended->messages.size(), 50u);
}

TEST_F(CanonicalSessionTest, ContextCompactionAndDeletion) {
  EXPECT_EQ(store().canonical_summary(agent).value(), std::nullopt);
  append(numbered(30));
  EXPECT_EQ(store().canonical_summary(agent).value(), std::nullopt);
  auto context = store().canonical_context(agent);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->messages.size(), 30u);
  EXPECT_EQ(context->summary, std::nullopt);
  EXPECT_TRUE(store().canonical_context(agent, 0).value().messages.empty());

  ASSERT_TRUE(store().store_canonical_compaction(agent, "first", numbered(120)));
  ASSERT_TRUE(store().store_canonical_compaction(agent, "second", numbered(120)));
  context = store().canonical_context(agent);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->summary, "second");
  EXPECT_EQ(store().canonical_summary(agent).value(), context->summary);
  ASSERT_EQ(context->messages.size(), 50u);
  EXPECT_EQ(message_plain_text(context->messages.front()), "m70");

  ASSERT_TRUE(store().delete_canonical_session(agent));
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
    writers.emplace_back([&, w] {
      for (int i = 0; i < kAppends; ++i) {
        auto appended = store().append_canonical_session(
            agent, {{user("w" + std::to_string(w) + "-" + std::to_string(i))}}, 1000);
        ASSERT_TRUE(appended) << appended.error().text();
      }
    });
  }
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
    if (!step.written_meanwhile.empty()) {
      ASSERT_TRUE(store().append_canonical_session(agent, step.written_meanwhile));
      ASSERT_TRUE(store().append_canonical_session(twin, step.written_meanwhile));
    }
    auto stored = store().store_prepared(prepared);
    ASSERT_TRUE(stored) << step.what << ": " << stored.error().text();
    ASSERT_TRUE(store().append_canonical_session(twin, step.messages));
    EXPECT_EQ(load_of(agent), load_of(twin)) << step.what;
  }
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
  // The row once the tail rows are folded in, as the next start would leave it.
  const auto row_of = [&](const base::Uuid& id) {
    EXPECT_TRUE(fold_canonical_tails(raw()));
    return value(
        "SELECT lower(hex(messages)) || '|' || compaction_cursor || '|' || "
        "ifnull(compacted_summary, '<none>') FROM canonical_sessions" +
        where(id));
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
    const std::string read_row =
        value("SELECT lower(hex(messages)) FROM canonical_sessions" + where(agent));
    auto prepared = store().prepare_append(agent, step.messages);
    ASSERT_TRUE(prepared.worked_out && prepared.read) << step.what;
    if (step.meanwhile) {
      exec(std::string("UPDATE canonical_sessions SET ") + step.meanwhile + where(agent));
      exec(std::string("UPDATE canonical_sessions SET ") + step.meanwhile + where(twin));
    }
    auto stored = store().store_prepared(prepared);
    ASSERT_TRUE(stored) << step.what << ": " << stored.error().text();
    ASSERT_TRUE(store().append_canonical_session(twin, step.messages)) << step.what;
    EXPECT_EQ(row_of(agent), row_of(twin)) << step.what;
    if (!step.meanwhile) {
      // A tail row holds the new messages' bytes after the row's as read; else the row is the
      // worked-out blob.
      std::string blob = prepared.blob;
      if (prepared.tail) {
        EXPECT_TRUE(blob.empty()) << step.what;
        std::string read_blob;
        for (std::size_t i = 0; i + 1 < read_row.size(); i += 2) {
          read_blob.push_back(static_cast<char>(std::stoi(read_row.substr(i, 2), nullptr, 16)));
        }
        const auto read_parts = split_messages_blob(read_blob);
        ASSERT_TRUE(read_parts) << step.what;
        // The row was read whole, or known by its size and time without its bytes.
        EXPECT_TRUE(prepared.read->messages.empty() ||
                    test_support::hex(prepared.read->messages) == read_row)
            << step.what;
        EXPECT_EQ(prepared.read_size, static_cast<std::int64_t>(read_blob.size())) << step.what;
        EXPECT_EQ(prepared.read_count, std::int64_t{read_parts->count}) << step.what;
        blob = join_messages_blob(read_parts->count + prepared.tail->count,
                                  std::string(read_parts->elements) + prepared.tail->elements);
      }
      EXPECT_EQ(
          row_of(agent) + "|" + value("SELECT updated_at FROM canonical_sessions" + where(agent)),
          test_support::hex(blob) + "|" + std::to_string(prepared.compaction_cursor) + "|" +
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
    EXPECT_TRUE(fold_canonical_tails(raw()));
    return value(
        "SELECT hex(messages) || '|' || compaction_cursor || '|' || "
        "ifnull(compacted_summary, '<none>') FROM canonical_sessions WHERE agent_id = '" +
        base::to_string(id) + "'");
  };
  const auto plant = [&](const base::Uuid& id, const std::string& hex_blob) {
    exec(
        "INSERT INTO canonical_sessions (agent_id, messages, compaction_cursor, updated_at) "
        "VALUES ('" +
        base::to_string(id) + "', x'" + hex_blob +
        "', 0, 'then') "
        "ON CONFLICT(agent_id) DO UPDATE SET messages = excluded.messages, "
        "compaction_cursor = 0, compacted_summary = NULL");
  };
  const auto rich = [](int i) {
    Message m = says(i % 2 ? Role::assistant : Role::user, "r" + std::to_string(i));
    m.host_meta = json{{"n", i},
                       {"neg", -i - 40},
                       {"big", 1ull << 40},
                       {"f", i + 0.25},
                       {"list", {1, "two", nullptr, true}},
                       {"nested", {{"k", {{"v", i}}}}}};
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
      {"row rewritten meanwhile by a plain append", rich_list(2, 6),
       [&] {
         ASSERT_TRUE(store().append_canonical_session(agent, numbered(1, 50)));
         ASSERT_TRUE(store().append_canonical_session(twin, numbered(1, 50)));
       }},
      {"append after that", rich_list(1, 8), {}},
      {"row planted with wider headers than the encoder writes", rich_list(1, 9),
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
    if (step.before) step.before();
    auto prepared = store().prepare_append(agent, step.messages);
    EXPECT_TRUE(prepared.worked_out) << step.what;
    auto stored = store().store_prepared(prepared);
    ASSERT_TRUE(stored) << step.what << ": " << stored.error().text();
    ASSERT_TRUE(store().append_canonical_session(twin, step.messages)) << step.what;
    EXPECT_EQ(row_of(agent), row_of(twin)) << step.what;
  }

  // A row of the same size and count as the one this store made, but with bytes this encoder
  // does not write (a text's length in a wider field), is decoded too, and written anew.
  const std::string hex = value("SELECT hex(messages) FROM canonical_sessions WHERE agent_id = '" +
                                base::to_string(agent) + "'");
  std::string changed = hex;
  const auto text_at = changed.rfind("A472313132");  // the text "r112", as a short string
  ASSERT_NE(text_at, std::string::npos);
  changed.replace(text_at, 10, "D903723132");  // now "r12" with an 8-bit length: 5 bytes still
  plant(agent, changed);
  plant(twin, changed);
  const auto last = rich_list(1, 113);
  auto prepared = store().prepare_append(agent, last);
  ASSERT_TRUE(store().store_prepared(prepared));
  ASSERT_TRUE(store().append_canonical_session(twin, last));
  EXPECT_EQ(row_of(agent), row_of(twin));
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
        auto stored = store().store_prepared(store().prepare_append(agent, one, 1000));
        ASSERT_TRUE(stored) << stored.error().text();
      }
    });
  }
  writers.clear();
  EXPECT_EQ(load().messages.size(), static_cast<std::size_t>(kWriters * kAppends));
}

// Turns' appends in write groups (some taken back), appends outside them and folds of the
// tails, all at once on one agent: every store succeeds, and the history holds each kept
// message once, each writer's in its order, and none taken back.
TEST_F(CanonicalSessionTest, ConcurrentTurnAppendsAmongOtherWritesNeverLoseOrRepeatMessages) {
  constexpr int kWriters = 6;
  constexpr int kAppends = 12;
  std::atomic<bool> writing = true;
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kAppends; ++i) {
        // Odd writers append outside a group; the others' every fourth turn is taken back.
        const bool kept = w % 2 == 1 || i % 4 != 0;
        const std::vector<Message> one{
            user((kept ? "w" : "gone") + std::to_string(w) + "-" + std::to_string(i))};
        auto prepared = store().prepare_append(agent, one, 1000);
        if (w % 2 == 1) {
          auto stored = store().store_prepared(prepared);
          ASSERT_TRUE(stored) << stored.error().text();
          continue;
        }
        auto written = store_in_turn(prepared, kept);
        ASSERT_TRUE(written) << written.error().text();
      }
    });
  }
  std::jthread folds([&] {
    while (writing) {
      auto folded = fold_canonical_tails(*substrate_->pool());
      ASSERT_TRUE(folded) << folded.error().text();
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  writers.clear();
  writing = false;
  folds.join();
  std::vector<int> seen(kWriters, -1);
  std::size_t count = 0;
  for (const auto& message : load().messages) {
    const std::string text = message_plain_text(message);
    ASSERT_TRUE(text.starts_with("w")) << text;
    const auto dash = text.find('-');
    const int w = std::stoi(text.substr(1, dash - 1));
    const int i = std::stoi(text.substr(dash + 1));
    EXPECT_GT(i, seen[w]) << text;
    seen[w] = i;
    ++count;
  }
  std::size_t expected = 0;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kAppends; ++i) expected += w % 2 == 1 || i % 4 != 0 ? 1 : 0;
  }
  EXPECT_EQ(count, expected);
}

// A turn's messages: the user's and the answer.
std::vector<Message> turn_of(int i) {
  return {user("u" + std::to_string(i)), says(Role::assistant, "a" + std::to_string(i))};
}

class CanonicalTailTest : public CanonicalSessionTest {
 public:
  ConnectionPool& pool() { return *substrate_->pool(); }
  std::shared_ptr<ConnectionPool> shared_pool() { return substrate_->pool(); }
  // The turn's append, as the kernel makes it: worked out ahead, then stored.
  PreparedCanonicalAppend turn(const base::Uuid& id, const std::vector<Message>& messages) {
    auto prepared = store().prepare_append(id, messages);
    EXPECT_TRUE(prepared.worked_out);
    auto stored = store().store_prepared(prepared);
    EXPECT_TRUE(stored) << stored.error().text();
    return prepared;
  }
  void append_to(const base::Uuid& id, const std::vector<Message>& messages) {
    auto appended = store().append_canonical_session(id, messages);
    ASSERT_TRUE(appended) << appended.error().text();
  }
  std::string tail_rows(const base::Uuid& id) {
    return value("SELECT COUNT(*) FROM canonical_session_tail WHERE agent_id = '" +
                 base::to_string(id) + "'");
  }
  static std::string where(const base::Uuid& id) {
    return " WHERE agent_id = '" + base::to_string(id) + "'";
  }
  // The agent's stored row and its tail rows, byte for byte.
  std::string stored_text(const base::Uuid& id) {
    return value(
        "SELECT ifnull((SELECT lower(hex(messages)) || '|' || compaction_cursor || '|' "
        "|| ifnull(compacted_summary, '<none>') FROM canonical_sessions" +
        where(id) +
        "), '<no row>') || ' tail:' || ifnull((SELECT group_concat(seq || '=' || "
        "lower(hex(messages)), ',') FROM (SELECT seq, messages FROM "
        "canonical_session_tail" +
        where(id) + " ORDER BY seq)), '')");
  }
  // The row as it is once its tail is folded in, without keeping that fold.
  std::string folded_row(const base::Uuid& id) {
    exec("BEGIN IMMEDIATE");
    EXPECT_TRUE(fold_canonical_tails(raw()));
    auto row = value(
        "SELECT ifnull(hex(messages), '<none>') || '|' || compaction_cursor || '|' "
        "|| ifnull(compacted_summary, '<none>') FROM canonical_sessions WHERE "
        "agent_id = '" +
        base::to_string(id) + "'");
    exec("ROLLBACK");
    return row;
  }
  void restart() {
    substrate_.reset();
    auto opened = open_memory_substrate(home_.db_path(), 0.1f, settings());
    ASSERT_TRUE(opened) << opened.error().text();
    substrate_ = std::move(*opened);
  }
  // Every reader's answer for the agent equals its answer for the twin.
  void expect_same_readers(const base::Uuid& twin, const std::string& what) {
    SCOPED_TRACE(what);
    auto ours = store().load_canonical_session(agent);
    auto theirs = store().load_canonical_session(twin);
    ASSERT_TRUE(ours && theirs);
    EXPECT_EQ(ours->messages, theirs->messages);
    EXPECT_EQ(ours->compaction_cursor, theirs->compaction_cursor);
    EXPECT_EQ(ours->compacted_summary, theirs->compacted_summary);
    for (const std::optional<std::size_t> window : {std::optional<std::size_t>(), {3}, {0}}) {
      auto our_context = store().canonical_context(agent, window);
      auto their_context = store().canonical_context(twin, window);
      ASSERT_TRUE(our_context && their_context);
      EXPECT_EQ(our_context->summary, their_context->summary);
      EXPECT_EQ(our_context->messages, their_context->messages);
    }
    EXPECT_EQ(store().canonical_summary(agent).value(), store().canonical_summary(twin).value());
    EXPECT_EQ(folded_row(agent), folded_row(twin));
  }
};

// Turns' appends go into tail rows until one folds into the summary or the tail reaches its
// bounds; whatever the tail holds, every reader answers as it does for a twin whose row is
// rewritten at every append, and folding the tail in gives the twin's row byte for byte.
TEST_F(CanonicalTailTest, ReadersAnswerAsForAHistoryRewrittenAtEveryAppend) {
  const base::Uuid twin = base::new_uuid_v4();
  int next = 0;
  struct Step {
    const char* what;
    std::function<void(CanonicalTailTest&, const base::Uuid& twin, int& next)> act;
    std::string tail_rows_after;
  };
  // `turns` turns of the agent through prepared appends, of the twin through plain ones.
  const auto turns = [](int count) {
    return [count](CanonicalTailTest& test, const base::Uuid& twin, int& next) {
      for (int i = 0; i < count; ++i, ++next) {
        const auto messages = turn_of(next);
        const auto prepared = test.turn(test.agent, messages);
        ASSERT_TRUE(test.store().append_canonical_session(twin, messages));
        if (prepared.tail) {
          EXPECT_EQ(test.load().updated_at, prepared.updated_at);
        }
      }
    };
  };
  const auto both = [](std::function<void(CanonicalTailTest&, const base::Uuid&)> act) {
    return [act](CanonicalTailTest& test, const base::Uuid& twin, int&) {
      act(test, test.agent);
      act(test, twin);
    };
  };
  const std::vector<Step> steps{
      {"the first turn, no row yet", turns(1), "0"},
      {"one turn since the row was written", turns(1), "1"},
      {"many turns since", turns(10), "11"},
      {"a turn that folds into the summary",
       [](CanonicalTailTest& test, const base::Uuid& twin, int&) {
         test.turn(test.agent, numbered(80, 1000));
         ASSERT_TRUE(test.store().append_canonical_session(twin, numbered(80, 1000)));
       },
       "0"},
      {"one turn after the fold", turns(1), "1"},
      {"a plain append meanwhile", both([](CanonicalTailTest& test, const base::Uuid& id) {
         ASSERT_TRUE(test.store().append_canonical_session(id, numbered(1, 2000)));
       }),
       "0"},
      {"turns after it", turns(3), "3"},
      {"a compaction", both([](CanonicalTailTest& test, const base::Uuid& id) {
         ASSERT_TRUE(test.store().store_canonical_compaction(id, "compacted", numbered(4, 3000)));
       }),
       "0"},
      {"turns after the compaction", turns(2), "2"},
      {"turns up to the tail's bound", turns(static_cast<int>(kCanonicalTailRows) - 2),
       std::to_string(kCanonicalTailRows)},
      {"a turn past the tail's bound", turns(1), "0"},
      {"a turn past the tail's size",
       [](CanonicalTailTest& test, const base::Uuid& twin, int&) {
         const std::vector<Message> big{user(std::string(kCanonicalTailBytes, 'b'))};
         const std::vector<Message> small{user("small")};
         test.turn(test.agent, small);
         ASSERT_TRUE(test.store().append_canonical_session(twin, small));
         test.turn(test.agent, big);
         ASSERT_TRUE(test.store().append_canonical_session(twin, big));
       },
       "0"},
      {"turns, then a restart", turns(3), "3"},
      {"after the restart",
       [](CanonicalTailTest& test, const base::Uuid&, int&) { test.restart(); }, "0"},
      {"turns, then a clean stop",
       [turns](CanonicalTailTest& test, const base::Uuid& twin, int& next) {
         turns(2)(test, twin, next);
         ASSERT_EQ(test.tail_rows(test.agent), "2");
         auto folded = fold_canonical_tails(test.pool());
         ASSERT_TRUE(folded);
         EXPECT_EQ(*folded, 1u);
         // The stopped daemon's stores go with it: the next turns are a new start's.
         test.restart();
       },
       "0"},
      {"turns, then the history deleted",
       [turns](CanonicalTailTest& test, const base::Uuid& twin, int& next) {
         turns(2)(test, twin, next);
         ASSERT_TRUE(test.store().delete_canonical_session(test.agent));
         ASSERT_TRUE(test.store().delete_canonical_session(twin));
         EXPECT_TRUE(test.load().messages.empty());
       },
       "0"},
      {"a turn after the delete", turns(1), "0"},
      {"and another", turns(1), "1"},
      {"the record saved whole",
       [](CanonicalTailTest& test, const base::Uuid& twin, int&) {
         auto record = test.load();
         record.messages.push_back(user("saved"));
         ASSERT_TRUE(test.store().save_canonical_session(record));
         record.agent_id = twin;
         ASSERT_TRUE(test.store().save_canonical_session(record));
       },
       "0"},
  };
  for (const auto& step : steps) {
    step.act(*this, twin, next);
    EXPECT_EQ(tail_rows(agent), step.tail_rows_after) << step.what;
    EXPECT_EQ(tail_rows(twin), "0") << step.what;
    expect_same_readers(twin, step.what);
  }
}

// A row holding bytes this encoder does not write (here a 16-bit array header and a 16-bit
// string length) takes tail rows as any row does; when they are taken in, the row is decoded
// and encoded anew, as a plain append encodes it, not its bytes kept with the tail's after them.
TEST_F(CanonicalTailTest, ARowOfOtherBytesIsEncodedAnewWhenItsTailIsTakenIn) {
  const base::Uuid twin = base::new_uuid_v4();
  for (const auto& id : {agent, twin}) {
    exec(
        "INSERT INTO canonical_sessions (agent_id, messages, compaction_cursor, updated_at) "
        "VALUES ('" +
        base::to_string(id) +
        "', x'dc000182a4726f6c65a475736572a7636f6e74656e74da00026d30', 0, 'then')");
  }
  for (int i = 0; i <= kCanonicalTailRows; ++i) {
    const std::vector<Message> one{user("t" + std::to_string(i))};
    turn(agent, one);
    ASSERT_TRUE(store().append_canonical_session(twin, one));
  }
  EXPECT_EQ(tail_rows(agent), "0");
  const auto row_of = [&](const base::Uuid& id) {
    return value("SELECT hex(messages) FROM canonical_sessions WHERE agent_id = '" +
                 base::to_string(id) + "'");
  };
  EXPECT_EQ(row_of(agent), row_of(twin));
  EXPECT_EQ(row_of(agent).find("DA0002"), std::string::npos);
}

// A tail row or a rewrite worked out from the row and tail as they were read is stored only
// while both are still so; an append made from a stale read is appended afresh, never twice.
TEST_F(CanonicalTailTest, AnAppendWorkedOutFromAStaleReadIsAppendedAfresh) {
  const base::Uuid twin = base::new_uuid_v4();
  struct Case {
    const char* what;
    std::vector<Message> prepared;
    std::function<void(CanonicalTailTest&, const base::Uuid&)> meanwhile;  // on both
  };
  const std::vector<Case> cases{
      {"a tail row added meanwhile", turn_of(1),
       [](CanonicalTailTest& test, const base::Uuid& id) {
         ASSERT_TRUE(test.store().store_prepared(test.store().prepare_append(id, turn_of(2))));
       }},
      {"the tail folded in meanwhile", turn_of(3),
       [](CanonicalTailTest& test, const base::Uuid&) {
         ASSERT_TRUE(fold_canonical_tails(test.pool()));
       }},
      {"the row rewritten meanwhile", turn_of(4),
       [](CanonicalTailTest& test, const base::Uuid& id) {
         ASSERT_TRUE(test.store().append_canonical_session(id, turn_of(5)));
       }},
      {"a rewrite prepared, a tail row added meanwhile", numbered(97, 100),
       [](CanonicalTailTest& test, const base::Uuid& id) {
         ASSERT_TRUE(test.store().store_prepared(test.store().prepare_append(id, turn_of(6))));
       }},
      {"deleted and begun again meanwhile", turn_of(7),
       [](CanonicalTailTest& test, const base::Uuid& id) {
         ASSERT_TRUE(test.store().delete_canonical_session(id));
         ASSERT_TRUE(test.store().append_canonical_session(id, turn_of(8)));
         ASSERT_TRUE(test.store().store_prepared(test.store().prepare_append(id, turn_of(9))));
       }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store().store_prepared(store().prepare_append(agent, turn_of(0))));
    ASSERT_TRUE(store().append_canonical_session(twin, turn_of(0)));
    auto prepared = store().prepare_append(agent, c.prepared);
    ASSERT_TRUE(prepared.worked_out) << c.what;
    c.meanwhile(*this, agent);
    c.meanwhile(*this, twin);
    ASSERT_TRUE(store().store_prepared(prepared)) << c.what;
    ASSERT_TRUE(store().append_canonical_session(twin, c.prepared));
    expect_same_readers(twin, c.what);
  }
}

// A turn's tail row goes in only while the row and the agent's tail are as the append was worked
// out from: each of what the store compares, changed alone between the two, sends the append
// afresh; what it does not compare (another agent's tail, a tail row before the last) does not.
// Tails of none, one and three rows, with another agent's rows on both sides of the agent's.
TEST_F(CanonicalTailTest, ATailRowGoesInOnlyOverTheRowAndTailAsRead) {
  struct Case {
    const char* what;
    int tail_rows;       // the agent's, before the append is worked out
    std::string change;  // SQL run between the two; `$` is the agent, `#` the last tail number
    bool tail_row;       // the worked-out tail row is stored
  };
  const std::vector<Case> cases{
      {"nothing changed, no tail yet", 0, "", true},
      {"nothing changed, one tail row", 1, "", true},
      {"nothing changed, three tail rows", 3, "", true},
      {"another agent's tail grew", 3,
       "INSERT INTO canonical_session_tail SELECT '~', seq + 100, messages, message_count, "
       "updated_at FROM canonical_session_tail WHERE agent_id = '$'",
       true},
      {"an earlier tail row's count changed", 3,
       "UPDATE canonical_session_tail SET message_count = 9 WHERE agent_id = '$' AND seq = 1",
       true},
      {"the last tail row's count changed", 3,
       "UPDATE canonical_session_tail SET message_count = 9 WHERE agent_id = '$' AND seq = #",
       false},
      {"the last tail row's bytes changed", 1,
       "UPDATE canonical_session_tail SET messages = CAST(messages || x'00' AS BLOB) "
       "WHERE agent_id = '$' AND seq = #",
       false},
      {"a tail row added after the last", 1,
       "INSERT INTO canonical_session_tail SELECT agent_id, seq + 1, messages, 7, updated_at "
       "FROM canonical_session_tail WHERE agent_id = '$' AND seq = #",
       false},
      {"a tail row added to an empty tail", 0,
       "INSERT INTO canonical_session_tail VALUES ('$', 1, x'00', 7, 'then')", false},
      {"the last tail row renumbered", 3,
       "UPDATE canonical_session_tail SET seq = seq + 5 WHERE agent_id = '$' AND seq = #", false},
      {"the last tail row taken out", 3,
       "DELETE FROM canonical_session_tail WHERE agent_id = '$' AND seq = #", false},
      {"the first tail row taken out", 3,
       "DELETE FROM canonical_session_tail WHERE agent_id = '$' AND seq = 1", false},
      {"the row's time changed", 1,
       "UPDATE canonical_sessions SET updated_at = 'other' WHERE agent_id = '$'", false},
      {"the row's cursor changed", 1,
       "UPDATE canonical_sessions SET compaction_cursor = compaction_cursor + 1 "
       "WHERE agent_id = '$'",
       false},
      {"the row's summary set", 0,
       "UPDATE canonical_sessions SET compacted_summary = 's' WHERE agent_id = '$'", false},
      {"the row's blob one byte longer", 1,
       "UPDATE canonical_sessions SET messages = CAST(messages || x'00' AS BLOB) "
       "WHERE agent_id = '$'",
       false},
      {"the row's blob turned to text", 0,
       "UPDATE canonical_sessions SET messages = CAST(messages AS TEXT) WHERE agent_id = '$'",
       false},
  };
  const auto replaced = [](std::string sql, const std::string& id, std::int64_t last) {
    for (std::size_t at; (at = sql.find('$')) != std::string::npos;) sql.replace(at, 1, id);
    for (std::size_t at; (at = sql.find('#')) != std::string::npos;) {
      sql.replace(at, 1, std::to_string(last));
    }
    return sql;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const base::Uuid id = base::new_uuid_v4();
    const std::string text = base::to_string(id);
    const base::Uuid other = base::new_uuid_v4();
    append_to(id, turn_of(0));
    append_to(other, turn_of(0));
    for (int i = 1; i <= c.tail_rows; ++i) {
      turn(other, turn_of(i));
      turn(id, turn_of(i));
    }
    turn(other, turn_of(50));
    ASSERT_EQ(tail_rows(id), std::to_string(c.tail_rows));
    const std::vector<Message> added{user("the turn's own"), says(Role::assistant, "answer")};
    auto prepared = store().prepare_append(id, added);
    ASSERT_TRUE(prepared.worked_out && prepared.tail);
    ASSERT_EQ(prepared.tail_rows, c.tail_rows);
    if (!c.change.empty()) exec(replaced(c.change, text, prepared.tail_last));
    // Sent afresh over a row or tail changed by hand, the append may find it unreadable:
    // only whether the worked-out row went in is looked at.
    (void)store().store_prepared(prepared);
    std::string hex;
    for (const unsigned char byte : prepared.tail->elements) {
      static constexpr char kDigits[] = "0123456789ABCDEF";
      hex += kDigits[byte >> 4];
      hex += kDigits[byte & 15];
    }
    EXPECT_EQ(value("SELECT COUNT(*) FROM canonical_session_tail WHERE agent_id = '" + text +
                    "' AND seq = " + std::to_string(prepared.tail_last + 1) +
                    " AND hex(messages) = '" + hex + "'"),
              c.tail_row ? "1" : "0");
  }
}

// Inside a turn's transaction a tail row goes in without a savepoint of its own: refused, it
// fails with the error the same append gives in a transaction of its own and takes back
// nothing but itself, whatever the turn wrote before it; let in, it is stored as alone.
TEST_F(CanonicalTailTest, ATailRowRefusedInsideATurnFailsAsAloneAndTakesBackOnlyItself) {
  const base::Uuid other = base::new_uuid_v4();
  append_to(agent, turn_of(0));
  const std::string before = folded_row(agent);
  exec("CREATE TRIGGER refuse_tail BEFORE INSERT ON canonical_session_tail WHEN NEW.agent_id = '" +
       base::to_string(agent) + "' BEGIN SELECT RAISE(ABORT, 'tail refused'); END");
  auto prepared = store().prepare_append(agent, turn_of(1));
  ASSERT_TRUE(prepared.tail);
  const auto alone = store().store_prepared(prepared);
  ASSERT_FALSE(alone);
  EXPECT_NE(alone.error().text().find("tail refused"), std::string::npos) << alone.error().text();
  {
    TurnWrites writes(shared_pool());
    ASSERT_TRUE(writes.begin());
    ASSERT_TRUE(store().append_canonical_session(other, turn_of(2)));
    auto again = store().prepare_append(agent, turn_of(1));
    ASSERT_TRUE(again.tail);
    const auto inside = store().store_prepared(again);
    ASSERT_FALSE(inside);
    EXPECT_EQ(inside.error().text(), alone.error().text());
    ASSERT_TRUE(writes.commit());
  }
  EXPECT_EQ(folded_row(agent), before);
  EXPECT_EQ(tail_rows(agent), "0");
  EXPECT_EQ(store().load_canonical_session(other).value().messages, turn_of(2));
  exec("DROP TRIGGER refuse_tail");
  {
    TurnWrites writes(shared_pool());
    ASSERT_TRUE(writes.begin());
    turn(agent, turn_of(3));
    ASSERT_TRUE(writes.commit());
  }
  EXPECT_EQ(tail_rows(agent), "1");
  auto expected = turn_of(0);
  for (auto& message : turn_of(3)) expected.push_back(message);
  EXPECT_EQ(load().messages, expected);
}

// An append worked out from the tail the store kept from its own appends is the one worked out
// by a store reading the tail afresh, whatever came between: its own turns, a fold, a restart
// with tail rows, the tail at its byte bound; after a second store (another process's, as the
// CLI's) wrote the same history, a tail row was taken back and another written in its place, or
// the row was changed behind the store's back, it is stored only by appending afresh. Either
// way the history ends as a twin's appended plainly, and the next append is worked out as from
// a fresh read.
TEST_F(CanonicalTailTest, AnAppendIsWorkedOutFromTheTailAsTheDatabaseHoldsIt) {
  const base::Uuid twin = base::new_uuid_v4();
  const CanonicalSessionStore other(substrate_->pool());
  // What an append is worked out to, as text.
  const auto worked_out = [](const PreparedCanonicalAppend& p) {
    return std::to_string(p.worked_out) + "/" + std::to_string(p.read.has_value()) + "/" +
           std::to_string(p.tail_rows) + "/" + std::to_string(p.tail_last) + "/" +
           std::to_string(p.tail_count) + "/" + std::to_string(p.tail_bytes) + "/" +
           std::to_string(p.read_size) + "/" + std::to_string(p.read_count) + "/" +
           (p.tail ? test_support::hex(p.tail->elements) + "#" + std::to_string(p.tail->count)
                   : "-") +
           "/" + test_support::hex(p.blob) + "/" + std::to_string(p.compaction_cursor) + "/" +
           p.compacted_summary.value_or("<none>") + "/" + (p.read ? p.read->updated_at : "-");
  };
  const auto afresh = [&](const std::vector<Message>& messages) {
    return CanonicalSessionStore(shared_pool()).prepare_append(agent, messages);
  };
  int next = 0;
  struct Case {
    const char* what;
    bool stale;  // the store's kept tail is no longer the database's
    // Changes the agent's history and does the same to the twin's (plain appends).
    std::function<void(CanonicalTailTest&, const CanonicalSessionStore& other,
                       const base::Uuid& twin, int& next)>
        meanwhile;
  };
  const auto ours = [](int turns) {
    return [turns](CanonicalTailTest& test, const CanonicalSessionStore&, const base::Uuid& twin,
                   int& next) {
      for (int i = 0; i < turns; ++i, ++next) {
        test.turn(test.agent, turn_of(next));
        ASSERT_TRUE(test.store().append_canonical_session(twin, turn_of(next)));
      }
    };
  };
  const std::vector<Case> cases{
      {"no history yet", false, [](auto&, auto&, auto&, int&) {}},
      {"one tail row", false, ours(1)},
      {"many tail rows", false, ours(12)},
      {"tail rows of a second store, of other sizes and counts", true,
       [](CanonicalTailTest& test, const CanonicalSessionStore& other, const base::Uuid& twin,
          int&) {
         for (const auto& messages : {numbered(3, 500), numbered(1, 510), turn_of(520)}) {
           ASSERT_TRUE(other.store_prepared(other.prepare_append(test.agent, messages)));
           ASSERT_TRUE(test.store().append_canonical_session(twin, messages));
         }
       }},
      {"our tail row taken back, a second store's in its place", true,
       [](CanonicalTailTest& test, const CanonicalSessionStore& other, const base::Uuid& twin,
          int&) {
         {
           TurnWrites writes(test.shared_pool());
           ASSERT_TRUE(writes.begin());
           const std::vector<Message> two{user("ab"), user("cd")};
           ASSERT_TRUE(test.store().store_prepared(test.store().prepare_append(test.agent, two)));
           writes.rollback();
         }
         const std::vector<Message> one{user("abcdefghi")};
         ASSERT_TRUE(other.store_prepared(other.prepare_append(test.agent, one)));
         ASSERT_TRUE(test.store().append_canonical_session(twin, one));
       }},
      {"the tail folded in, turns after it", false,
       [ours](CanonicalTailTest& test, const CanonicalSessionStore& other, const base::Uuid& twin,
              int& next) {
         ASSERT_TRUE(fold_canonical_tails(test.pool()));
         ours(2)(test, other, twin, next);
       }},
      {"a restart with tail rows", false,
       [ours](CanonicalTailTest& test, const CanonicalSessionStore& other, const base::Uuid& twin,
              int& next) {
         ours(3)(test, other, twin, next);
         test.restart();
         ours(1)(test, other, twin, next);
       }},
      {"the tail near its byte bound", false,
       [](CanonicalTailTest& test, const CanonicalSessionStore&, const base::Uuid& twin, int&) {
         const std::vector<Message> big{user(std::string(kCanonicalTailBytes - 200, 'b'))};
         const std::vector<Message> small{user("x")};
         test.turn(test.agent, small);
         ASSERT_TRUE(test.store().append_canonical_session(twin, small));
         test.turn(test.agent, big);
         ASSERT_TRUE(test.store().append_canonical_session(twin, big));
       }},
      {"a turn past the byte bound", false, ours(1)},
      {"a turn folding into the summary", false,
       [](CanonicalTailTest& test, const CanonicalSessionStore&, const base::Uuid& twin, int&) {
         test.turn(test.agent, numbered(100, 1000));
         ASSERT_TRUE(test.store().append_canonical_session(twin, numbered(100, 1000)));
       }},
      {"turns after the fold", false, ours(2)},
      // The row changed behind the store's back between turns (its time kept, or its size):
      // the append worked out from the row the store wrote last is stored afresh.
      {"the row's blob replaced with its time kept", true,
       [this, ours](CanonicalTailTest& test, const CanonicalSessionStore& other,
                    const base::Uuid& twin, int& next) {
         ours(2)(test, other, twin, next);
         auto blob = encode_messages_blob(numbered(3, 900));
         ASSERT_TRUE(blob);
         exec("UPDATE canonical_sessions SET messages = x'" + test_support::hex(*blob) +
              "' WHERE agent_id = '" + base::to_string(test.agent) + "'");
         auto session = test.store().load_canonical_session(test.agent);
         ASSERT_TRUE(session);
         session->agent_id = twin;
         ASSERT_TRUE(test.store().save_canonical_session(*session));
       }},
      {"the row's time changed", true,
       [this, ours](CanonicalTailTest& test, const CanonicalSessionStore& other,
                    const base::Uuid& twin, int& next) {
         ours(1)(test, other, twin, next);
         exec("UPDATE canonical_sessions SET updated_at = 'later' WHERE agent_id = '" +
              base::to_string(test.agent) + "'");
       }},
      {"turns after those", false, ours(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.meanwhile(*this, other, twin, next);
    const auto messages = turn_of(next++);
    auto prepared = store().prepare_append(agent, messages);
    ASSERT_TRUE(prepared.worked_out);
    if (c.stale) {
      EXPECT_NE(worked_out(prepared), worked_out(afresh(messages)));
    } else {
      EXPECT_EQ(worked_out(prepared), worked_out(afresh(messages)));
    }
    ASSERT_TRUE(store().store_prepared(prepared));
    ASSERT_TRUE(store().append_canonical_session(twin, messages));
    expect_same_readers(twin, c.what);
    // Whichever way it was stored, the next append is worked out as from a fresh read.
    EXPECT_EQ(worked_out(store().prepare_append(agent, turn_of(next))),
              worked_out(afresh(turn_of(next))));
  }
}

// A turn's tail row over the tail the store wrote in an earlier turn's transaction goes in
// without comparing it with the database only while nobody has written the rows since: any
// other write (another connection's, another store's, the store's own outside a turn, rows
// taken back) leaves the next turn's append stored as over a fresh read, as the twin's plain
// appends show (made after the agent's, so that they come between none of them), its tail
// numbered without gaps.
TEST_F(CanonicalTailTest, ATurnsTailRowOverItsOwnLastOneComparesAfterAnyOtherWrite) {
  const base::Uuid twin = base::new_uuid_v4();
  const CanonicalSessionStore other(substrate_->pool());
  int next = 0;
  std::vector<std::vector<Message>> for_twin;
  const auto twin_catches_up = [&] {
    for (const auto& messages : for_twin) append_to(twin, messages);
    for_twin.clear();
  };
  // A turn's append inside a turn's write transaction, kept or taken back.
  const auto grouped = [&](const std::vector<Message>& messages, bool kept) {
    auto prepared = store().prepare_append(agent, messages);
    ASSERT_TRUE(prepared.worked_out);
    auto written = store_in_turn(prepared, kept);
    ASSERT_TRUE(written) << written.error().text();
    if (kept) for_twin.push_back(messages);
  };
  struct Case {
    const char* what;
    std::function<void(const std::vector<Message>& messages)> meanwhile;
  };
  const std::vector<Case> cases{
      {"nothing", [](const std::vector<Message>&) {}},
      {"a tail row put in by another connection",
       [&](const std::vector<Message>& messages) {
         const auto blob = encode_messages_blob(messages).value();
         const auto parts = split_messages_blob(blob).value();
         const std::string id = base::to_string(agent);
         exec(
             "INSERT INTO canonical_session_tail (agent_id, seq, messages, message_count, "
             "updated_at) SELECT '" +
             id + "', max(seq) + 1, x'" + test_support::hex(parts.elements) + "', " +
             std::to_string(parts.count) +
             ", 'then' FROM canonical_session_tail WHERE agent_id = '" + id + "'");
         for_twin.push_back(messages);
       }},
      {"another store's tail row",
       [&](const std::vector<Message>& messages) {
         ASSERT_TRUE(other.store_prepared(other.prepare_append(agent, messages)));
         for_twin.push_back(messages);
       }},
      {"the store's own append outside a turn",
       [&](const std::vector<Message>& messages) {
         ASSERT_TRUE(store().store_prepared(store().prepare_append(agent, messages)));
         for_twin.push_back(messages);
       }},
      // On the writers' connection, as the turns' rows: nothing but the count of the process's
      // writes tells it from them.
      {"the tail folded in",
       [&](const std::vector<Message>&) { ASSERT_TRUE(fold_canonical_tails(pool())); }},
      {"the history deleted",
       [&](const std::vector<Message>&) {
         for_twin.clear();
         ASSERT_TRUE(store().delete_canonical_session(agent));
         ASSERT_TRUE(store().delete_canonical_session(twin));
       }},
      {"a turn's rows taken back",
       [&](const std::vector<Message>& messages) { grouped(messages, false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    grouped(turn_of(next++), true);
    grouped(turn_of(next++), true);
    c.meanwhile(turn_of(next++));
    grouped(turn_of(next++), true);
    grouped(turn_of(next++), true);
    twin_catches_up();
    expect_same_readers(twin, c.what);
    EXPECT_EQ(value("SELECT count(*) = ifnull(max(seq), 0) FROM canonical_session_tail WHERE "
                    "agent_id = '" +
                    base::to_string(agent) + "'"),
              "1");
  }
}

// The history after a kill -9: what the committed turns appended, once each and in order,
// whether it waited in tail rows, was being folded in, or was taken back.
// A compaction worked out ahead and stored leaves the row, its tail and the outcome as the
// plain compaction's store does (the twin's), whatever the row held and whatever happened to
// it in between.
TEST_F(CanonicalTailTest, APreparedCompactionStoresWhatThePlainOneStores) {
  const auto plant = [&](const base::Uuid& id, const std::string& hex_blob) {
    exec(
        "INSERT INTO canonical_sessions (agent_id, messages, compaction_cursor, updated_at) "
        "VALUES ('" +
        base::to_string(id) + "', x'" + hex_blob + "', 0, 'then')");
  };
  const auto plant_tail = [&](const base::Uuid& id, const std::string& hex_elements) {
    exec(
        "INSERT INTO canonical_session_tail (agent_id, seq, messages, message_count, "
        "updated_at) VALUES ('" +
        base::to_string(id) + "', 1, x'" + hex_elements + "', 1, 'then')");
  };
  using Change = std::function<void(const base::Uuid&)>;
  const Change nothing = [](const base::Uuid&) {};
  const Change a_row = [&](const base::Uuid& id) { append_to(id, numbered(3)); };
  const Change a_row_and_tail = [&](const base::Uuid& id) {
    append_to(id, numbered(3));
    turn(id, turn_of(1));
    turn(id, turn_of(2));
  };
  struct Case {
    const char* what;
    Change before;     // the row as the compaction finds it
    Change meanwhile;  // between the prepare and the store
    bool worked_out;
  };
  const std::vector<Case> cases{
      {"no row", nothing, nothing, true},
      {"a row", a_row, nothing, true},
      {"a row with tail rows", a_row_and_tail, nothing, true},
      {"a tail row added meanwhile", a_row_and_tail,
       [&](const base::Uuid& id) { turn(id, turn_of(3)); }, true},
      {"the first tail row added meanwhile", a_row,
       [&](const base::Uuid& id) { turn(id, turn_of(3)); }, true},
      {"the row rewritten meanwhile", a_row_and_tail,
       [&](const base::Uuid& id) { append_to(id, numbered(2, 40)); }, true},
      {"the row's time changed meanwhile", a_row,
       [&](const base::Uuid& id) {
         exec("UPDATE canonical_sessions SET updated_at = 'later'" + where(id));
       },
       true},
      {"a row made meanwhile", nothing,
       [&](const base::Uuid& id) { append_to(id, numbered(2, 60)); }, true},
      {"the row removed meanwhile", a_row_and_tail,
       [&](const base::Uuid& id) { ASSERT_TRUE(store().delete_canonical_session(id)); }, true},
      {"the row made unreadable meanwhile", a_row,
       [&](const base::Uuid& id) {
         exec("UPDATE canonical_sessions SET messages = x'91a474657874'" + where(id));
       },
       true},
      // The row the store wrote is taken as it kept it, unread; the store then finds out.
      {"the store's row made unreadable meanwhile", a_row_and_tail,
       [&](const base::Uuid& id) {
         exec("UPDATE canonical_sessions SET messages = x'91a474657874'" + where(id));
       },
       true},
      {"a legacy row",
       [&](const base::Uuid& id) { plant(id, "9194a475736572a2686981a1780181a46d65746102"); },
       nothing, false},
      {"a row of neither form", [&](const base::Uuid& id) { plant(id, "91a474657874"); }, nothing,
       false},
      {"an unreadable tail row",
       [&](const base::Uuid& id) {
         append_to(id, numbered(3));
         plant_tail(id, "a474657874");
       },
       nothing, false},
      {"a tail row without a row", [&](const base::Uuid& id) { plant_tail(id, "a474657874"); },
       nothing, true},
      // The tail the store wrote is taken as it kept it, unread; the store then finds out.
      {"a tail row of the store's removed meanwhile", a_row_and_tail,
       [&](const base::Uuid& id) {
         exec("DELETE FROM canonical_session_tail WHERE seq = 2 AND" + where(id).substr(6));
       },
       true},
      {"a tail row of the store's made unreadable meanwhile", a_row_and_tail,
       [&](const base::Uuid& id) {
         exec(
             "UPDATE canonical_session_tail SET messages = x'a474657874', message_count = 1 "
             "WHERE seq = 2 AND" +
             where(id).substr(6));
       },
       true},
      {"a tail row of the store's made unreadable before",
       [&](const base::Uuid& id) {
         a_row_and_tail(id);
         exec(
             "UPDATE canonical_session_tail SET messages = x'a474657874', message_count = 1 "
             "WHERE seq = 1 AND" +
             where(id).substr(6));
       },
       nothing, true},
  };
  const auto retained = numbered(4, 500);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const base::Uuid ours = base::new_uuid_v4();
    const base::Uuid twin = base::new_uuid_v4();
    c.before(ours);
    c.before(twin);
    auto prepared = store().prepare_compaction(ours, "the summary", retained);
    EXPECT_EQ(prepared.worked_out, c.worked_out);
    c.meanwhile(ours);
    c.meanwhile(twin);
    auto stored = store().store_prepared_compaction(prepared);
    auto plain = store().store_canonical_compaction(twin, "the summary", retained);
    ASSERT_EQ(stored.has_value(), plain.has_value());
    if (!stored) {
      EXPECT_EQ(stored.error().text(), plain.error().text());
    }
    EXPECT_EQ(stored_text(ours), stored_text(twin));
    if (plain) {
      auto loaded = store().load_canonical_session(ours);
      ASSERT_TRUE(loaded) << loaded.error().text();
      EXPECT_EQ(loaded->messages, retained);
      EXPECT_EQ(loaded->compacted_summary, "the summary");
    }
    // The turns after it, through tail rows, the tail's fold into the row and the fold past
    // the limit: this store goes by what it wrote, a store that knows nothing reads the rows
    // back; both leave the same rows.
    if (!plain) continue;
    const CanonicalSessionStore forgetful(shared_pool());
    for (int i = 0; i < 52; ++i) {
      const auto messages = turn_of(700 + i);
      auto prepared = store().prepare_append(ours, messages);
      ASSERT_TRUE(store().store_prepared(prepared)) << i;
      auto read_back = CanonicalSessionStore(shared_pool()).prepare_append(twin, messages);
      ASSERT_TRUE(forgetful.store_prepared(read_back)) << i;
      ASSERT_EQ(stored_text(ours), stored_text(twin)) << "turn " << i;
    }
  }
}

// A compaction stored in a turn's write transaction over the tail the store wrote in earlier
// turns takes that tail as kept only while nobody else has written since: a tail row another
// connection put in or damaged meanwhile fails it as it fails the plain compaction.
TEST_F(CanonicalTailTest, ACompactionInATurnOverTheStoresOwnTailComparesAfterAnyOtherWrite) {
  const CanonicalSessionStore other(substrate_->pool());
  const auto in_turn = [&](const std::function<void()>& rows) {
    auto written = TurnWrites(shared_pool())
                       .write_together(
                           [&] {
                             rows();
                             return true;
                           },
                           [](const MemoryError&) {});
    ASSERT_TRUE(written) << written.error().text();
  };
  using Change = std::function<void(const base::Uuid&)>;
  struct Case {
    const char* what;
    Change meanwhile;  // after the turns' tail rows, before the compaction is prepared
  };
  const std::vector<Case> cases{
      {"nothing", [](const base::Uuid&) {}},
      {"an unreadable tail row put in by another connection",
       [&](const base::Uuid& id) {
         exec(
             "INSERT INTO canonical_session_tail (agent_id, seq, messages, message_count, "
             "updated_at) VALUES ('" +
             base::to_string(id) + "', 3, x'a474657874', 1, 'then')");
       }},
      {"a tail row made unreadable by another connection",
       [&](const base::Uuid& id) {
         exec(
             "UPDATE canonical_session_tail SET messages = x'a474657874', message_count = 1 "
             "WHERE seq = 2 AND" +
             where(id).substr(6));
       }},
      {"another store's tail row",
       [&](const base::Uuid& id) {
         ASSERT_TRUE(other.store_prepared(other.prepare_append(id, turn_of(90))));
       }},
      {"the tail folded in", [&](const base::Uuid&) { ASSERT_TRUE(fold_canonical_tails(pool())); }},
  };
  const auto retained = numbered(4, 500);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const base::Uuid ours = base::new_uuid_v4();
    const base::Uuid twin = base::new_uuid_v4();
    for (const auto& id : {ours, twin}) {
      append_to(id, numbered(3));
      for (int i = 1; i <= 2; ++i) {
        auto prepared = store().prepare_append(id, turn_of(i));
        ASSERT_TRUE(prepared.worked_out);
        in_turn([&] { ASSERT_TRUE(store().store_prepared(prepared)); });
      }
      c.meanwhile(id);
    }
    auto prepared = store().prepare_compaction(ours, "the summary", retained);
    ASSERT_TRUE(prepared.worked_out);
    MemoryResult<void> stored;
    in_turn([&] { stored = store().store_prepared_compaction(prepared); });
    auto plain = store().store_canonical_compaction(twin, "the summary", retained);
    ASSERT_EQ(stored.has_value(), plain.has_value());
    if (!stored) {
      EXPECT_EQ(stored.error().text(), plain.error().text());
    }
    EXPECT_EQ(stored_text(ours), stored_text(twin));
  }
}

// A row rewritten over the row as read, its blob growing (an append that takes the tail in)
// or shrinking (a compaction), is emptied before its new blob is written: taken back with its
// turn's rows, row and tail are as they were; stored, they are what the plain append or
// compaction leaves on a twin, and the database stays sound.
TEST_F(CanonicalTailTest, ARowRewrittenOverTheRowAsReadIsTakenBackWholeWithItsTurn) {
  const base::Uuid twin = base::new_uuid_v4();
  const auto where = [](const base::Uuid& id) {
    return " WHERE agent_id = '" + base::to_string(id) + "'";
  };
  const auto row_and_tail = [&](const base::Uuid& id) {
    return value(
               "SELECT lower(hex(messages)) || '|' || compaction_cursor || '|' || "
               "ifnull(compacted_summary, '<none>') || '|' || updated_at FROM "
               "canonical_sessions" +
               where(id)) +
           " tail:" +
           value(
               "SELECT ifnull(group_concat(seq || '=' || lower(hex(messages)), ','), '') FROM "
               "(SELECT seq, messages FROM canonical_session_tail" +
               where(id) + " ORDER BY seq)");
  };
  // Messages long enough for the row to take several overflow pages.
  const auto long_messages = [](int count, int from) {
    std::vector<Message> out;
    for (int i = from; i < from + count; ++i) {
      out.push_back(user(std::to_string(i) + std::string(700, 'a' + i % 20)));
    }
    return out;
  };
  const auto taken_back = [&](const std::function<MemoryResult<void>()>& store_it) {
    const std::string before = row_and_tail(agent);
    auto written = TurnWrites(shared_pool())
                       .write_together(
                           [&] {
                             EXPECT_TRUE(store_it());
                             return false;
                           },
                           [](const MemoryError&) {});
    EXPECT_TRUE(written);
    EXPECT_TRUE(row_and_tail(agent) == before);
    EXPECT_EQ(value("PRAGMA integrity_check"), "ok");
  };
  append_to(agent, long_messages(20, 0));
  append_to(twin, long_messages(20, 0));
  for (int i = 0; i < 4; ++i) {
    turn(agent, long_messages(2, 20 + 2 * i));
    append_to(twin, long_messages(2, 20 + 2 * i));
  }
  ASSERT_EQ(tail_rows(agent), "4");
  {
    SCOPED_TRACE("an append past the fold limit takes the tail in");
    const auto more = long_messages(75, 28);
    auto prepared = store().prepare_append(agent, more);
    ASSERT_TRUE(prepared.worked_out && prepared.read && !prepared.tail);
    taken_back([&] { return store().store_prepared(prepared); });
    ASSERT_TRUE(store().store_prepared(prepared));
    append_to(twin, more);
    EXPECT_EQ(tail_rows(agent), "0");
    EXPECT_TRUE(folded_row(agent) == folded_row(twin));
    EXPECT_EQ(value("PRAGMA integrity_check"), "ok");
  }
  turn(agent, long_messages(2, 103));
  append_to(twin, long_messages(2, 103));
  {
    SCOPED_TRACE("a compaction shrinks the row and removes the tail");
    const auto retained = long_messages(3, 200);
    auto prepared = store().prepare_compaction(agent, "the summary", retained);
    ASSERT_TRUE(prepared.worked_out && prepared.read);
    taken_back([&] { return store().store_prepared_compaction(prepared); });
    ASSERT_TRUE(store().store_prepared_compaction(prepared));
    ASSERT_TRUE(store().store_canonical_compaction(twin, "the summary", retained));
    EXPECT_EQ(tail_rows(agent), "0");
    EXPECT_TRUE(folded_row(agent) == folded_row(twin));
    EXPECT_EQ(value("PRAGMA integrity_check"), "ok");
  }
}

TEST_F(CanonicalTailTest, ACompactionGivenASessionBlobFindsTheTailReadableAsDecodingDoes) {
  // A compaction given the blob of the session it compacts takes tail rows that are that blob's
  // last elements as readable without decoding them; anything else is decoded as before. Each
  // case's compaction is compared with the same compaction given no blob, on a twin.
  const auto where = [](const base::Uuid& id) {
    return " WHERE agent_id = '" + base::to_string(id) + "'";
  };
  const auto stored_text = [&](const base::Uuid& id) {
    return value(
        "SELECT ifnull((SELECT lower(hex(messages)) || '|' || compaction_cursor || '|' "
        "|| ifnull(compacted_summary, '<none>') FROM canonical_sessions" +
        where(id) +
        "), '<no row>') || ' tail:' || ifnull((SELECT group_concat(seq || '=' || "
        "lower(hex(messages)), ',') FROM (SELECT seq, messages FROM "
        "canonical_session_tail" +
        where(id) + " ORDER BY seq)), '')");
  };
  const auto elements = [](const std::vector<Message>& messages) {
    return std::string(split_messages_blob(encode_messages_blob(messages).value())->elements);
  };
  const auto hex = [](std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
  };
  const auto plant_tail = [&](const base::Uuid& id, std::string_view bytes, int count) {
    exec(
        "INSERT INTO canonical_session_tail (agent_id, seq, messages, message_count, "
        "updated_at) VALUES ('" +
        base::to_string(id) + "', 1, x'" + hex(bytes) + "', " + std::to_string(count) +
        ", 'then')");
  };
  const auto with_turns = [&](const base::Uuid& id) {
    append_to(id, numbered(3));
    turn(id, turn_of(1));
    turn(id, turn_of(2));
  };
  auto session_of = [](std::vector<Message> messages) {
    return encode_messages_blob(messages).value();
  };
  std::vector<Message> both_turns = numbered(5, 70);
  for (int i : {1, 2}) {
    for (auto& m : turn_of(i)) both_turns.push_back(m);
  }
  // A message whose bytes end with those of the text "text": a tail row holding only that
  // text is the blob's last bytes, but no element starts there.
  const Message ends_in_text = user("text");
  ASSERT_TRUE(hex(elements({ends_in_text})).ends_with("a474657874"));
  const Message m = user("m");
  using Change = std::function<void(const base::Uuid&)>;
  struct Case {
    const char* what;
    Change before;
    std::string readable;
    bool worked_out;
  };
  const std::vector<Case> cases{
      {"tail rows that end the session", with_turns, session_of(both_turns), true},
      {"tail rows of which the session holds only the last", with_turns, session_of(turn_of(2)),
       true},
      {"tail rows the session does not end with", with_turns, session_of(numbered(4)), true},
      {"no blob", with_turns, "", true},
      {"a blob that does not split", with_turns, "\x81", true},
      {"an unreadable tail row ending the session inside an element",
       [&](const base::Uuid& id) {
         append_to(id, numbered(3));
         plant_tail(id, "\xa4text", 1);
       },
       session_of({ends_in_text}), false},
      {"a tail row counting more messages than the session's last bytes hold",
       [&](const base::Uuid& id) {
         append_to(id, numbered(3));
         plant_tail(id, elements({m, m}), 3);
       },
       session_of({m, m}), false},
      {"a tail row counting as many as it holds",
       [&](const base::Uuid& id) {
         append_to(id, numbered(3));
         plant_tail(id, elements({m, m}), 2);
       },
       session_of({m, m}), true},
  };
  const auto retained = numbered(4, 500);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const base::Uuid ours = base::new_uuid_v4();
    const base::Uuid twin = base::new_uuid_v4();
    c.before(ours);
    c.before(twin);
    auto given = store().prepare_compaction(ours, "the summary", retained, c.readable);
    auto decoded = store().prepare_compaction(twin, "the summary", retained);
    EXPECT_EQ(given.worked_out, c.worked_out);
    EXPECT_EQ(decoded.worked_out, c.worked_out);
    auto stored = store().store_prepared_compaction(given);
    auto plain = store().store_prepared_compaction(decoded);
    ASSERT_EQ(stored.has_value(), plain.has_value());
    if (!stored) {
      EXPECT_EQ(stored.error().text(), plain.error().text());
    }
    EXPECT_EQ(stored_text(ours), stored_text(twin));
  }
}

TEST_F(CanonicalTailTest, AKilledDaemonLeavesEveryCommittedTurnOnceAndInOrder) {
  enum class Kind { committed, taken_back, unfinished, fold, unfinished_fold };
  struct Act {
    Kind kind;
    std::vector<Message> messages;
  };
  struct Case {
    const char* name;
    std::vector<Act> acts;  // played by a daemon of its own, which is then killed
  };
  const auto committed = [](int i) { return Act{Kind::committed, turn_of(i)}; };
  const std::vector<Case> cases{
      {"killed with turns in tail rows", {committed(1), committed(2), committed(3)}},
      {"killed after a turn rewrote the row", {committed(1), {Kind::committed, numbered(99, 100)}}},
      {"killed after a turn that folded, with turns after it",
       {{Kind::committed, numbered(99, 100)}, committed(1), committed(2)}},
      {"killed after a turn's rows were taken back",
       {committed(1), {Kind::taken_back, turn_of(2)}, committed(3)}},
      {"killed in a turn's transaction before its commit",
       {committed(1), committed(2), {Kind::unfinished, turn_of(3)}}},
      {"killed while the tails were being folded in",
       {committed(1), committed(2), {Kind::unfinished_fold, {}}}},
      {"killed after a clean stop's fold and a turn after it",
       {committed(1), committed(2), {Kind::fold, {}}, committed(3)}},
  };
  const base::Uuid twin = base::new_uuid_v4();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store().delete_canonical_session(agent));
    ASSERT_TRUE(store().delete_canonical_session(twin));
    ASSERT_TRUE(store().append_canonical_session(agent, turn_of(0)));
    ASSERT_TRUE(store().append_canonical_session(twin, turn_of(0)));
    substrate_.reset();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto opened = open_memory_substrate(home_.db_path(), 0.1f, settings());
      if (!opened) _exit(2);
      const auto& canonical = (*opened)->canonical_sessions();
      const auto pool = (*opened)->pool();
      for (const auto& act : c.acts) {
        if (act.kind == Kind::committed) {
          if (!canonical.store_prepared(canonical.prepare_append(agent, act.messages))) _exit(3);
        } else if (act.kind == Kind::fold) {
          if (!fold_canonical_tails(*pool)) _exit(4);
        } else {
          auto prepared = canonical.prepare_append(agent, act.messages);
          auto writes = std::make_unique<TurnWrites>(pool);
          if (!writes->begin()) _exit(5);
          const bool done = act.kind == Kind::unfinished_fold
                                ? fold_canonical_tails(*pool).has_value()
                                : canonical.store_prepared(prepared).has_value();
          if (!done) _exit(6);
          if (act.kind == Kind::taken_back) {
            writes->rollback();
          } else {
            kill(getpid(), SIGKILL);  // the transaction never commits
          }
        }
      }
      kill(getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    restart();
    EXPECT_EQ(value("SELECT COUNT(*) FROM canonical_session_tail"), "0");
    for (const auto& act : c.acts) {
      if (act.kind == Kind::committed) {
        ASSERT_TRUE(store().append_canonical_session(twin, act.messages));
      }
    }
    expect_same_readers(twin, c.name);
    // The row as a plain client reads it: the messages' bytes as a whole save writes them.
    auto whole = encode_messages_blob(load().messages);
    ASSERT_TRUE(whole);
    EXPECT_EQ(value("SELECT lower(hex(messages)) FROM canonical_sessions WHERE agent_id = '" +
                    base::to_string(agent) + "'"),
              test_support::hex(*whole));
  }
}

}  // namespace
}  // namespace velmiros::memory
