// The semantic store: remembered rows, recalls with and without embeddings, access counts from
// every writer, filters, lenient and unreadable stored values, and the text index.
#include "velmiros/memory/semantic/semantic.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <ranges>
#include <thread>

#include <fmt/format.h>

#include "memory_test_support.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/memory/db/stored_values.hpp"
#include "velmiros/memory/turn_writes/turn_writes.hpp"
#include "velmiros/test_support/fake_http_server.hpp"

namespace velmiros::memory {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Tests write memories through the store, then overwrite single columns by SQL to reach an exact
// state, and read back through recalls or straight from the table. A recall answers with counts as
// it read them and has its accesses written later, in the background, so a test that looks at
// counts in the table must first flush, wait, or commit a turn.
class SemanticTest : public testing::SubstrateFixture {
 protected:
  // The store is looked up on each call because one test replaces `substrate_` on the way; a
  // reference kept from before would dangle.
  const SemanticStore& store() { return substrate_->semantic(); }

  // A failed store is recorded as a test failure and returns a default id, so the test carries on
  // to its own checks.
  base::Uuid remember(const base::Uuid& agent, const std::string& content,
                      std::optional<std::vector<float>> embedding = std::nullopt,
                      MemorySource source = MemorySource::Conversation,
                      const std::string& scope = "episodic") {
    auto id = store().remember_memory(agent, content, source, scope, {}, std::move(embedding));
    EXPECT_TRUE(id) << id.error().text();
    return id.value_or(base::Uuid{});
  }

  // Gives a memory a fixed access time and count, so that the recency order is known.
  void set_access(const base::Uuid& id, const std::string& accessed_at, int count) {
    // The time is written as the text given, with no parsing. Some tests rely on this and use
    // words such as "then" as markers.
    exec("UPDATE memories SET accessed_at = '" + accessed_at + "', access_count = " +
         std::to_string(count) + " WHERE id = '" + base::to_string(id) + "'");
  }

  // The order of the fragments is kept, so comparing the result checks the ranking too.
  std::vector<std::string> contents(const std::vector<MemoryFragment>& fragments) {
    std::vector<std::string> out;
    for (const auto& f : fragments) out.push_back(f.content);
    return out;
  }

  const base::Uuid agent = base::new_uuid_v4();
};

TEST_F(SemanticTest, RememberWritesTheStoredForms) {
  auto id = store().remember_memory(agent, "likes tea", MemorySource::UserProvided, "facts",
                                    {{"importance", 3}}, std::vector<float>{1.0f, -2.5f});
  ASSERT_TRUE(id);
  // The source is stored as a JSON string, quotes included. The embedding is little-endian 32-bit
  // floats: 1.0 is 3F800000 and appears as 0000803F, -2.5 is C0200000 and appears as 000020C0. The
  // final 1 says that both timestamps are equal when a memory is new.
  EXPECT_EQ(value("SELECT id, agent_id, content, source, scope, confidence, metadata, "
                  "access_count, deleted, hex(embedding), created_at = accessed_at FROM memories"),
            base::to_string(*id) + "|" + base::to_string(agent) +
                "|likes tea|\"user_provided\"|facts|1.0|{\"importance\":3}|0|0|0000803F000020C0|1");
  // Stored times carry the UTC offset in this one form, which lets their text order serve as time
  // order.
  EXPECT_TRUE(value("SELECT created_at FROM memories").ends_with("+00:00"));
  // A turn's memory: no metadata and no embedding.
  auto plain = store().remember_memory(agent, "a turn", MemorySource::Conversation, "episodic", {},
                                       std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(value("SELECT id, agent_id, source, metadata, embedding IS NULL FROM memories WHERE "
                  "content = 'a turn'"),
            base::to_string(*plain) + "|" + base::to_string(agent) + "|\"conversation\"|{}|1");
}

TEST_F(SemanticTest, RecallWithoutQueryReturnsTheMostRecentlyAccessed) {
  auto other = base::new_uuid_v4();
  auto a = remember(agent, "a");
  auto b = remember(other, "b");
  auto c = remember(agent, "c");
  auto gone = remember(agent, "deleted");
  // "b" leads by access time; "a" and "c" share theirs, so the higher count puts "c" first. The
  // deleted row has the newest time of the four and would come first if deletion were not looked
  // at.
  set_access(a, "2026-01-02T00:00:00+00:00", 1);
  set_access(b, "2026-01-03T00:00:00+00:00", 0);
  set_access(c, "2026-01-02T00:00:00+00:00", 5);
  set_access(gone, "2027-01-01T00:00:00+00:00", 0);
  exec("UPDATE memories SET deleted = 1 WHERE content = 'deleted'");

  auto recalled = store().recall_memories("", 3, std::nullopt);
  ASSERT_TRUE(recalled) << recalled.error().text();
  EXPECT_EQ(contents(*recalled), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ((*recalled)[1].access_count, 5u);  // as read, before the bump

  store().flush_accesses();  // the accesses are written in the background
  auto again = store().recall_memories("", 3, std::nullopt);
  ASSERT_TRUE(again);
  // Fragments are matched by id, not by position: the flush gave the three rows new access times,
  // so the second recall may list them in another order.
  for (const auto& fragment : *again) {
    auto first = std::ranges::find_if(*recalled, [&](auto& f) { return f.id == fragment.id; });
    ASSERT_NE(first, recalled->end());
    EXPECT_EQ(fragment.access_count, first->access_count + 1);
    EXPECT_GT(fragment.accessed_at, first->accessed_at);
  }
  store().flush_accesses();
  // The deleted memory was not shown by either recall, so no access may have been counted for it.
  EXPECT_EQ(value("SELECT access_count FROM memories WHERE content = 'deleted'"), "0");
  // A limit of zero is a valid request with an empty answer, not an error.
  EXPECT_TRUE(store().recall_memories("", 0, std::nullopt).value().empty());
}

// Recalls' access counts reach the table whoever asks for them to be written: a flush on its
// own, one inside a turn's open transaction (written in it, seen once it commits, instead of
// waiting for the write lock its own thread holds), one from a turn's rows in the queue, and
// flushes while other threads write turns' rows.
TEST_F(SemanticTest, AccessCountsReachTheTableFromEveryWriter) {
  remember(agent, "a");
  remember(agent, "b");
  // Gives text such as "a:1,b:1". The agent condition leaves out the turn rows that the last case
  // stores for other agents, and the inner ORDER BY sets the order in which they are joined.
  const auto counts = [&] {
    return value(
        "SELECT group_concat(content || ':' || access_count, ',') FROM (SELECT content, "
        "access_count FROM memories WHERE agent_id = '" +
        base::to_string(agent) + "' ORDER BY content)");
  };
  // The filter matters in the threaded case: turn rows stored meanwhile are newer and would
  // otherwise take the two places.
  const auto recall_both = [&] {
    auto recalled = store().recall_memories("", 2, MemoryFilter{.agent_id = agent});
    ASSERT_TRUE(recalled) << recalled.error().text();
    ASSERT_EQ(recalled->size(), 2u);
  };
  struct Case {
    const char* what;
    std::function<void()> recall_and_flush;
    int accesses;  // each memory's, added by the case
  };
  const std::vector<Case> cases{
      {"a flush on its own",
       [&] {
         recall_both();
         store().flush_accesses();
       },
       1},
      {"a flush inside a turn's open transaction",
       [&] {
         recall_both();
         // The first count is taken after `begin`, because the background writer might still write
         // the accesses between the recall and the transaction; taken earlier, it could differ for
         // that reason alone.
         TurnWrites writes(substrate_->pool());
         ASSERT_TRUE(writes.begin());
         const auto before = counts();
         store().flush_accesses();
         EXPECT_EQ(counts(), before);  // not committed yet
         ASSERT_TRUE(writes.commit());
       },
       1},
      {"a flush from a turn's rows in the queue",
       [&] {
         recall_both();
         // The flush runs inside the callback that writes the turn's rows, so it has to join that
         // group's transaction instead of queueing behind it.
         auto written = TurnWrites(substrate_->pool())
                            .write_together(
                                [&] {
                                  store().flush_accesses();
                                  return true;
                                },
                                [](const MemoryError&) {});
         ASSERT_TRUE(written) << written.error().text();
       },
       1},
      {"flushes while other threads write turns' rows",
       [&] {
         // The threads are joined when this vector goes out of scope at the end of the lambda, so
         // the 40 turn rows are in place before the loop below checks the counts.
         std::vector<std::jthread> turns;
         for (int t = 0; t < 4; ++t) {
           // `t` is copied because the loop changes it while earlier threads still run; t * 10 + i
           // then gives each row its own number from 0 to 39.
           turns.emplace_back([&, t] {
             for (int i = 0; i < 10; ++i) {
               EXPECT_TRUE(TurnWrites(substrate_->pool())
                               .write_together(
                                   [&] {
                                     return store()
                                         .remember_memory(base::new_uuid_v4(),
                                                          "turn " + std::to_string(t * 10 + i),
                                                          MemorySource::Conversation, "episodic",
                                                          {}, std::nullopt)
                                         .has_value();
                                   },
                                   [](const MemoryError&) {}));
             }
           });
         }
         // Five recalls of both memories, each followed by a flush that competes with the writing
         // threads. An access lost or written twice would show as a count other than 5 more.
         for (int i = 0; i < 5; ++i) {
           recall_both();
           store().flush_accesses();
         }
       },
       5},
  };
  // The table is not emptied between cases, so counts add up: 1, 2, 3 and then 8.
  int expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.recall_and_flush();
    // This picks up accesses a case may have left waiting. Where the case has already written them
    // it must add nothing, or the count would come out too high.
    store().flush_accesses();
    expected += c.accesses;
    const std::string n = std::to_string(expected);
    EXPECT_EQ(counts(), "a:" + n + ",b:" + n);
  }
  EXPECT_EQ(value("SELECT count(*) FROM memories WHERE content LIKE 'turn %'"), "40");
}

// A recall's access reaches the memory it read wherever its row is when the access is written,
// and no other memory: the rowid it was read at may hold another memory by then, or none.
TEST_F(SemanticTest, AnAccessReachesTheMemoryItReadWhereverItsRowWent) {
  const auto rowid_of = [&](const std::string& content) {
    return value("SELECT rowid FROM memories WHERE content = '" + content + "'");
  };
  // SQLite lets a row's rowid be changed by UPDATE as long as the new one is free; 1000 is far
  // above the two rows a case holds.
  const auto move_row = [&](const std::string& content, const std::string& to) {
    exec("UPDATE memories SET rowid = " + to + " WHERE content = '" + content + "'");
  };
  struct Case {
    const char* what;
    std::function<void()> meanwhile;  // between the recall and the write
    const char* after;                // content:count|accessed_at of each memory left
  };
  const std::vector<Case> cases{
      {"its row as it was read", [] {}, "beta:0|then,read:1|now"},
      {"its row moved to another rowid", [&] { move_row("read", "1000"); },
       "beta:0|then,read:1|now"},
      {"another memory at its rowid",
       [&] {
         // The old rowid must be read before the row moves away, and "beta" can take it only
         // afterwards, as two rows cannot share one.
         const auto at = rowid_of("read");
         move_row("read", "1000");
         move_row("beta", at);
       },
       "beta:0|then,read:1|now"},
      {"its row removed", [&] { exec("DELETE FROM memories WHERE content = 'read'"); },
       "beta:0|then"},
      {"its row removed and another memory at its rowid",
       [&] {
         // Here the access has no memory left to go to. A write that trusted the rowid alone would
         // count it for "beta".
         const auto at = rowid_of("read");
         exec("DELETE FROM memories WHERE content = 'read'");
         move_row("beta", at);
       },
       "beta:0|then"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM memories");
    const auto read = remember(agent, "read");
    const auto beta = remember(agent, "beta");
    // "then" is no timestamp but a marker: a row that still holds it was not touched, and anything
    // else reads as "now" in the query below.
    set_access(read, "then", 0);
    set_access(beta, "then", 0);
    // Only "read" matches the query, so "beta" must keep its count of 0 and its old time in each
    // case.
    auto recalled = store().recall_memory_contents("read", 5, MemoryFilter{.agent_id = agent});
    ASSERT_TRUE(recalled) << recalled.error().text();
    ASSERT_EQ(*recalled, std::vector<std::string>{"read"});
    // The recall has already noted which memory it read; moving or removing rows now puts the
    // change between that note and its write.
    c.meanwhile();
    store().flush_accesses();
    EXPECT_EQ(value("SELECT group_concat(content || ':' || access_count || '|' || "
                    "iif(accessed_at = 'then', 'then', 'now'), ',') FROM (SELECT * FROM memories "
                    "ORDER BY content)"),
              c.after);
  }
}

// Accesses reach the table in the background without a flush: those recorded while the writer
// gathers are written with the first, and one recorded after that write wakes it again.
TEST_F(SemanticTest, AccessesAreWrittenInTheBackgroundInEveryWave) {
  auto a = remember(agent, "a");
  auto b = remember(agent, "b");
  set_access(a, "2026-01-02T00:00:00+00:00", 0);
  set_access(b, "2026-01-01T00:00:00+00:00", 0);
  auto counts = [&] {
    return value(
        "SELECT group_concat(access_count, ',') FROM (SELECT access_count FROM memories "
        "ORDER BY content)");
  };
  // Polls for up to ten seconds instead of flushing, since a flush would hide a background writer
  // that never runs. It returns the last counts seen, so a timeout shows them in the failure.
  auto written = [&](const std::string& want) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (counts() != want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    return counts();
  };
  // "a" and "b" are each recalled once by name and once by the query without text, which makes two
  // accesses apiece.
  ASSERT_TRUE(store().recall_memories("a", 1, std::nullopt));
  ASSERT_TRUE(store().recall_memories("b", 1, std::nullopt));
  ASSERT_TRUE(store().recall_memories("", 2, std::nullopt));
  EXPECT_EQ(written("2,2"), "2,2");
  // This access arrives after the first batch was written, so the writer may already be idle. If
  // recording did not wake it, the count would stay at "2,2" until the deadline.
  ASSERT_TRUE(store().recall_memories("b", 1, std::nullopt));
  EXPECT_EQ(written("2,3"), "2,3");
}

// The background writer does not commit a recall's accesses on its own while turns are being
// written: they ride in the commit of the next turn's rows.
TEST_F(SemanticTest, RecalledAccessesAreCommittedWithTheNextTurnsRows) {
  remember(agent, "a");
  ASSERT_TRUE(store().recall_memories("a", 1, std::nullopt));
  // Past the writer's gathering, well within its wait for a group to ride in.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(value("SELECT access_count FROM memories"), "0");
  // The turn writes no rows of its own; its commit alone has to carry the waiting access. The
  // count is read at once, without a flush, so the access must be in the table when
  // `write_together` returns.
  auto written = TurnWrites(substrate_->pool()).write_together([] { return true; }, {});
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(value("SELECT access_count FROM memories"), "1");
}

TEST_F(SemanticTest, FiltersAndTheLikeQuery) {
  remember(agent, "Scored 50 points");
  remember(agent, "abc");
  remember(agent, "ABC upper");
  remember(agent, "said by the user", std::nullopt, MemorySource::UserProvided, "facts");
  remember(base::new_uuid_v4(), "abc of another agent");
  exec("UPDATE memories SET confidence = 0.3 WHERE content = 'ABC upper'");

  // The results are sorted before they are compared, so this test is about which rows match and
  // not about their rank. Capitals sort before small letters here, hence "ABC upper" ahead of
  // "abc".
  auto recall = [&](const std::string& query, std::optional<MemoryFilter> filter) {
    auto found = store().recall_memories(query, 10, filter);
    EXPECT_TRUE(found) << found.error().text();
    auto out = contents(found.value_or(std::vector<MemoryFragment>{}));
    std::ranges::sort(out);
    return out;
  };
  MemoryFilter mine{.agent_id = agent};
  // Wildcards in the query keep their LIKE meaning: "50%" finds a text without a percent sign, and
  // "a_c" finds "abc". "ABC upper" matches as well because SQLite's LIKE ignores case for ASCII
  // letters.
  EXPECT_EQ(recall("50%", mine), (std::vector<std::string>{"Scored 50 points"}));
  EXPECT_EQ(recall("a_c", mine), (std::vector<std::string>{"ABC upper", "abc"}));
  EXPECT_EQ(recall("abc", std::nullopt),
            (std::vector<std::string>{"ABC upper", "abc", "abc of another agent"}));
  // The agent has four memories, and the one lowered to 0.3 falls below the bound, which leaves
  // three.
  EXPECT_EQ(recall("", MemoryFilter{.agent_id = agent, .min_confidence = 0.5f}).size(), 3u);
  EXPECT_EQ(recall("", MemoryFilter{.source = MemorySource::UserProvided}),
            (std::vector<std::string>{"said by the user"}));
  EXPECT_EQ(recall("", MemoryFilter{.scope = "facts"}),
            (std::vector<std::string>{"said by the user"}));
  // Every condition at once, each value in its own place: with one of them changed, none.
  const MemoryFilter all{.agent_id = agent,
                         .scope = "facts",
                         .min_confidence = 0.5f,
                         .source = MemorySource::UserProvided};
  EXPECT_EQ(recall("user", all), (std::vector<std::string>{"said by the user"}));
  const auto with = [&](auto change) {
    MemoryFilter filter = all;
    change(filter);
    return filter;
  };
  // Each entry spoils exactly one condition of a filter that is known to match. The confidence
  // bound of 1.5 lies above the stored 1.0; a value bound to the wrong placeholder would make an
  // entry match or the full filter fail.
  const std::vector<std::pair<std::string, MemoryFilter>> changed = {
      {"nobody", all},
      {"user", with([](MemoryFilter& f) { f.agent_id = base::new_uuid_v4(); })},
      {"user", with([](MemoryFilter& f) { f.scope = "episodic"; })},
      {"user", with([](MemoryFilter& f) { f.min_confidence = 1.5f; })},
      {"user", with([](MemoryFilter& f) { f.source = MemorySource::Conversation; })},
  };
  for (std::size_t i = 0; i < changed.size(); ++i) {
    EXPECT_TRUE(recall(changed[i].first, changed[i].second).empty()) << "change " << i;
  }
  // The filter value is a parameter, never SQL.
  EXPECT_TRUE(recall("", MemoryFilter{.scope = "x' OR '1'='1"}).empty());
}

TEST_F(SemanticTest, EmbeddingRecallRanksBySimilarityAndIgnoresTheQueryText) {
  // Against the query {1, 0} "near" scores about 0.995 and "far" -1. A vector of another length is
  // neither an error nor left out; it ranks between them.
  auto near = remember(agent, "near", std::vector<float>{1.0f, 0.1f});
  auto far = remember(agent, "far", std::vector<float>{-1.0f, 0.0f});
  auto none = remember(agent, "no vector");
  auto odd = remember(agent, "other length", std::vector<float>{1.0f, 0.0f, 0.0f});
  // "far" gets the newest access time and "near" the oldest, so an order by recency would be
  // plainly different from the one expected.
  set_access(near, "2026-01-01T00:00:00+00:00", 0);
  set_access(far, "2026-01-04T00:00:00+00:00", 0);
  set_access(none, "2026-01-03T00:00:00+00:00", 0);
  set_access(odd, "2026-01-02T00:00:00+00:00", 0);

  base::LogCapture capture;
  auto found = store().recall_memories("text that matches nothing", 10, std::nullopt,
                                       std::vector<float>{1.0f, 0.0f});
  ASSERT_TRUE(found);
  // "far" and "no vector" both score -1; the one accessed later comes first. The query text
  // matches none of the four and has no effect, because an embedding was given.
  EXPECT_EQ(contents(*found),
            (std::vector<std::string>{"near", "other length", "far", "no vector"}));
  // The 100 is the size of the candidate read and not the number of rows found, as the table holds
  // only four. The same figure is logged for a limit of 0.
  EXPECT_TRUE(
      capture.contains(base::LogLevel::debug, "Vector recall: 4 results from 100 candidates"));

  // The limit has to be applied after ranking. Cutting to the most recently accessed row first
  // would leave "far".
  auto top = store().recall_memories("", 1, std::nullopt, std::vector<float>{1.0f, 0.0f});
  ASSERT_TRUE(top);
  EXPECT_EQ(contents(*top), (std::vector<std::string>{"near"}));

  capture.clear();
  EXPECT_TRUE(
      store().recall_memories("", 0, std::nullopt, std::vector<float>{1.0f}).value().empty());
  EXPECT_TRUE(
      capture.contains(base::LogLevel::debug, "Vector recall: 0 results from 100 candidates"));
}

TEST_F(SemanticTest, StoredValuesAreReadLeniently) {
  auto id = remember(agent, "odd row");
  // Each column gets a value the reader has to make do with: a source without its JSON quotes,
  // metadata that is an array, an embedding of ten bytes, a time with another offset and a space,
  // and a time that is no time.
  exec(
      "UPDATE memories SET source = 'conversation', metadata = '[1]', embedding = "
      "x'0000803F00000040FFFF', created_at = '2026-03-01 10:00:00+02:00', accessed_at = 'soon'");
  // Taken before the recall because an unreadable access time is replaced by the current time,
  // which can then be no earlier than this.
  auto before = std::chrono::system_clock::now();
  auto found = store().recall_memories("", 1, std::nullopt);
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(found->size(), 1u);
  const auto& fragment = found->front();
  EXPECT_EQ(fragment.id, id);
  // The unquoted word is not taken for the source it spells; what cannot be parsed becomes
  // `System`.
  EXPECT_EQ(fragment.source, MemorySource::System);
  EXPECT_TRUE(fragment.metadata.empty());
  // Ten bytes hold two whole floats, 1.0 and 2.0; the two bytes left over are dropped.
  EXPECT_EQ(fragment.embedding, (std::vector<float>{1.0f, 2.0f}));
  // 10:00 at +02:00 is 08:00 UTC; the time is converted, not just relabelled.
  EXPECT_EQ(db_timestamp(fragment.created_at), "2026-03-01T08:00:00+00:00");
  EXPECT_GE(fragment.accessed_at, before);
}

TEST_F(SemanticTest, UnreadableRowsFailTheWholeRecall) {
  // One row with a bad agent id makes the recall an error, although the other row could have been
  // shown. Leniency covers the source, metadata and times, but not ids.
  remember(agent, "fine");
  remember(agent, "broken");
  exec("UPDATE memories SET agent_id = 'not-a-uuid' WHERE content = 'broken'");
  auto found = store().recall_memories("", 10, std::nullopt);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind, MemoryErrorKind::Memory);

  // The agent id is put right again first, so that the error can come from the embedding alone. A
  // blob of odd length is tolerated, but a text value in that column is not.
  exec("UPDATE memories SET agent_id = '" + base::to_string(agent) + "', embedding = 'text'");
  found = store().recall_memories("", 10, std::nullopt);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text(),
            "Memory error: Invalid column type Text at index: 10, name: embedding");
}

// The contents-only recall answers what the whole recall answers (contents, order, ties,
// refusals) and records the same accesses, over a table of stored rows and queries.
TEST_F(SemanticTest, ContentsAloneAreWhatTheWholeRecallShows) {
  const auto other = base::new_uuid_v4();
  struct Case {
    const char* what;
    std::function<void()> fill;
    std::string query;
    std::size_t limit;
    std::optional<MemoryFilter> filter;
    std::size_t shown;  // by the whole recall; none when it fails
  };
  // Marks a case whose whole recall fails; no recall can return this many rows.
  constexpr std::size_t kFails = SIZE_MAX;
  // Days run from 10 to 21, always two digits, so the text order of the times is also their order
  // in time.
  const auto many = [&] {
    for (int i = 0; i < 12; ++i) {
      auto id = remember(agent, "topic " + std::to_string(i));
      set_access(id, "2026-01-" + std::to_string(10 + i) + "T00:00:00+00:00", i % 3);
    }
  };
  // Six rows equal in time and count leave the order to the last tie-break. "tie newer" has a
  // lower count but a later time and must still come first, since time is compared before count.
  const auto ties = [&] {
    for (int i = 0; i < 6; ++i) {
      set_access(remember(agent, "tie " + std::to_string(i)), "2026-02-01T00:00:00+00:00", 1);
    }
    set_access(remember(agent, "tie newer"), "2026-02-02T00:00:00+00:00", 0);
  };
  // "caf" finds both "café" and "CAFÉ", because the three letters are ASCII and fold; the accented
  // letter is not part of the query.
  const auto text = [&] {
    remember(agent, "café ☕ au lait");
    remember(agent, "CAFÉ noir");
    remember(agent, "日本語のメモ");
    remember(agent, "Scored 50% more");
    remember(agent, "a_c and abc");
  };
  // "note" without a filter finds three of the four, the deleted one being left out. With the
  // agent and a bound of 0.5, "kept note" at 0.2 drops out as well and one remains.
  const auto mixed = [&] {
    remember(agent, "kept note");
    remember(agent, "deleted note");
    remember(other, "another agent's note");
    remember(agent, "a fact note", std::nullopt, MemorySource::UserProvided, "facts");
    exec("UPDATE memories SET deleted = 1 WHERE content = 'deleted note'");
    exec("UPDATE memories SET confidence = 0.2 WHERE content = 'kept note'");
  };
  const auto lenient = [&] {
    remember(agent, "odd row");
    exec(
        "UPDATE memories SET source = 'conversation', metadata = '[1]', embedding = "
        "x'0000803F00000040FFFF', created_at = 'then', accessed_at = 'soon'");
  };
  // Returns a function that stores one good row and one spoiled by `set`. The text is captured by
  // value because the parameter is gone by the time the case runs.
  const auto broken = [&](std::string set) {
    return [this, set] {
      remember(agent, "fine");
      remember(agent, "broken");
      exec("UPDATE memories SET " + set + " WHERE content = 'broken'");
    };
  };
  // Many rows before the ones a pattern finds: a read that stops early would show fewer.
  const auto hay = [&](const std::string& content) {
    // One INSERT stores the 300 rows in a single statement instead of 300 separate stores. They
    // share one access time and differ only in a count of 0, 1 or 2, so most of their order is
    // settled by ties.
    std::string sql =
        "INSERT INTO memories (id, agent_id, content, source, scope, confidence, metadata, "
        "created_at, accessed_at, access_count, deleted) VALUES ";
    for (int i = 0; i < 300; ++i) {
      if (i) sql += ", ";
      sql += "('" + base::to_string(base::new_uuid_v4()) + "', '" + base::to_string(agent) +
             "', '" + content + " " + std::to_string(i) +
             "', 'conversation', 'episodic', 1.0, '{}', '2026-03-01T00:00:00+00:00', "
             "'2026-03-01T00:00:00+00:00', " +
             std::to_string(i % 3) + ", 0)";
    }
    exec(sql);
  };
  // The needles were last accessed before all of the hay, so they lie behind 300 rows in recency
  // order. The last two are also equal in time and count.
  const auto needles = [&] {
    hay("hay");
    set_access(remember(agent, "needle old"), "2026-01-01T00:00:00+00:00", 0);
    set_access(remember(agent, "needle older"), "2025-01-01T00:00:00+00:00", 3);
    set_access(remember(agent, "needle tied"), "2025-01-01T00:00:00+00:00", 3);
  };
  // The time '2000' sorts as text before '2026-...', which makes the broken row the oldest of all.
  // The query still matches it within the limit of 5, so the recall has to fail.
  const auto broken_needle = [&] {
    hay("hay");
    remember(agent, "needle fine");
    remember(agent, "needle broken");
    exec(
        "UPDATE memories SET accessed_at = '2000', access_count = 'many' WHERE content = "
        "'needle broken'");
  };
  const MemoryFilter mine{.agent_id = agent};
  // The last number is the size expected of the whole recall, which guards against both recalls
  // being wrong alike. A broken row matters only if it is reached: with a limit of 1 and the time
  // '2000' it lies behind the good row, and one memory is shown. The "every row" case counts 300
  // hay rows and 3 needles.
  const std::vector<Case> cases = {
      {"an empty table", [] {}, "", 5, mine, 0},
      {"an empty table, a query", [] {}, "x", 5, std::nullopt, 0},
      {"more matches than the limit", many, "topic", 5, mine, 5},
      {"all of them", many, "", 50, mine, 12},
      {"ties in access time and count", ties, "tie", 4, mine, 4},
      {"text that is not ASCII", text, "caf", 5, mine, 2},
      {"text that is not ASCII, another script", text, "日本", 5, mine, 1},
      {"LIKE's own characters", text, "50%", 5, mine, 1},
      {"LIKE's one-character wildcard", text, "a_c", 5, mine, 1},
      {"deleted rows and another agent's", mixed, "note", 10, std::nullopt, 3},
      {"confidence, scope and source filters", mixed, "", 10,
       MemoryFilter{.agent_id = agent, .min_confidence = 0.5f}, 1},
      {"a scope", mixed, "", 10, MemoryFilter{.scope = "facts"}, 1},
      {"a source", mixed, "", 10, MemoryFilter{.source = MemorySource::UserProvided}, 1},
      {"values read leniently", lenient, "", 5, std::nullopt, 1},
      {"an agent id that is not a UUID", broken("agent_id = 'not-a-uuid'"), "", 5, std::nullopt,
       kFails},
      {"an id that is not a UUID", broken("id = 'x'"), "", 5, std::nullopt, kFails},
      {"a confidence of text", broken("confidence = 'high'"), "", 5, std::nullopt, kFails},
      {"an embedding of text", broken("embedding = 'text'"), "", 5, std::nullopt, kFails},
      {"a count of text", broken("access_count = 'many'"), "", 5, std::nullopt, kFails},
      // Text columns holding bytes: each is refused in its own place, the later checks of the
      // row not reached.
      {"an id of bytes", broken("id = x'61'"), "", 5, std::nullopt, kFails},
      {"an agent id of bytes", broken("agent_id = x'61'"), "", 5, std::nullopt, kFails},
      {"a source of bytes", broken("source = x'6d'"), "", 5, std::nullopt, kFails},
      {"a scope of bytes, an id that is not a UUID", broken("scope = x'61', id = 'x'"), "", 5,
       std::nullopt, kFails},
      {"metadata of bytes", broken("metadata = x'7b7d'"), "", 5, std::nullopt, kFails},
      {"a creation time of bytes", broken("created_at = x'32'"), "", 5, std::nullopt, kFails},
      {"a broken row past the limit", broken("agent_id = 'nope', accessed_at = '2000'"), "", 1,
       std::nullopt, 1},
      // Matches, ties and a broken row past many rows.
      {"few matches past many rows", needles, "needle", 5, mine, 3},
      {"no match among many rows", needles, "nowhere", 5, mine, 0},
      {"hundreds of rows shown", needles, "hay", 250, mine, 250},
      {"every row", needles, "", 400, std::nullopt, 303},
      {"a broken row past many rows", broken_needle, "needle", 5, std::nullopt, kFails},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM memories");
    c.fill();
    // Each recall counts the accesses of what it read: the second starts from the same rows.
    const auto saved =
        rows("SELECT rowid || '|' || accessed_at || '|' || access_count FROM memories");
    // Restores times and counts by rowid, cutting each saved line at its first two bars. The count
    // is written as a quoted value so that one case's text count, 'many', can be put back too.
    const auto put_back = [&] {
      for (const auto& row : saved) {
        const auto first = row.find('|');
        const auto second = row.find('|', first + 1);
        exec("UPDATE memories SET accessed_at = '" + row.substr(first + 1, second - first - 1) +
             "', access_count = '" + row.substr(second + 1) +
             "' WHERE rowid = " + row.substr(0, first));
      }
    };
    // Flushing first brings the recall's accesses into the table, so the list shows what that
    // recall counted.
    const auto counts = [&] {
      store().flush_accesses();
      return rows("SELECT content || ':' || access_count FROM memories ORDER BY rowid");
    };
    auto whole = store().recall_memories(c.query, c.limit, c.filter);
    // This must come before `put_back`: accesses still waiting would otherwise land on the
    // restored rows and be counted for the second recall.
    const auto whole_accesses = counts();
    put_back();
    auto alone = store().recall_memory_contents(c.query, c.limit, c.filter);
    const auto alone_accesses = counts();
    EXPECT_EQ(whole ? whole->size() : kFails, c.shown);
    // An assertion and not an expectation, since the branch below dereferences `alone` on the
    // strength of `whole`.
    ASSERT_EQ(alone.has_value(), whole.has_value());
    if (whole) {
      EXPECT_EQ(*alone, contents(*whole));
    } else {
      // The whole error text is compared, so the short recall must refuse the same column of the
      // row for the same reason, even though it returns nothing but contents.
      EXPECT_EQ(alone.error().text(), whole.error().text());
    }
    // The comparison holds for failed recalls as well: both must leave the same counts behind.
    EXPECT_EQ(alone_accesses, whole_accesses);
  }
}

// A text recall answers what LIKE over the whole table answers, newest access first and the
// newest row first among ties, however it finds the rows: among the most recently accessed
// memories (all of the agent's when it has fewer than their window), through the trigram index,
// or by reading the table (a pattern without three characters between its wildcards).
TEST_F(SemanticTest, TextRecallAnswersWhatLikeOverTheWholeTableAnswers) {
  const auto other = base::new_uuid_v4();
  // `count` memories of the agent "<text> <i>", accessed in the order of i from `day` on.
  const auto fill = [&](const base::Uuid& owner, const std::string& text, int count,
                        const std::string& day, bool tied = false) {
    // The text is pasted into single quotes, so it may hold double quotes but no single ones. One
    // statement writes the whole batch.
    std::string sql =
        "INSERT INTO memories (id, agent_id, content, source, scope, confidence, metadata, "
        "created_at, accessed_at, access_count, deleted) VALUES ";
    for (int i = 0; i < count; ++i) {
      if (i) sql += ", ";
      // Untied rows are one second apart, so i = 399 is accessed at 00:06:39 and higher numbers
      // are more recent. Tied rows share both time and count, which leaves the rowid alone to
      // order them.
      const std::string at =
          tied ? day + "T00:00:00+00:00"
               : fmt::format("{}T{:02}:{:02}:{:02}+00:00", day, i / 3600 % 24, i / 60 % 60, i % 60);
      sql += fmt::format(
          "('{}', '{}', '{} {}', '\"conversation\"', 'episodic', 1.0, '{{}}', '{}', '{}', {}, 0)",
          base::to_string(base::new_uuid_v4()), base::to_string(owner), text, i, at, at,
          tied ? 1 : i % 3);
    }
    exec(sql);
  };
  struct Case {
    const char* what;
    std::function<void()> stored;
    std::string query;
    std::size_t limit;
    std::size_t found;
  };
  // The figures circle around a window of 256 recent memories: 400 or 300 rows of hay push older
  // matches out of it, and the pair of cases with 256 and 255 rows puts a single match just behind
  // it and on its last place. The last number in a case keeps a query that finds nothing by
  // mistake from passing unnoticed.
  const std::vector<Case> cases = {
      {"matches among the most recent", [&] { fill(agent, "ping pong", 400, "2026-03-01"); },
       "ping", 5, 5},
      {"matches only far behind the most recent",
       [&] {
         // The three needles are a year behind 400 newer rows, so reading the recent window alone
         // would find none.
         fill(agent, "needle", 3, "2025-01-01");
         fill(agent, "hay", 400, "2026-03-01");
       },
       "needle", 5, 3},
      {"a few recent matches and more far behind",
       [&] {
         // Two matches lie in the window and twenty behind it. Stopping with the recent ones would
         // return two, so the other three places must be filled from the old rows, still in access
         // order.
         fill(agent, "old needle", 20, "2025-01-01");
         fill(agent, "hay", 400, "2026-02-01");
         fill(agent, "new needle", 2, "2026-03-01");
       },
       "needle", 5, 5},
      {"ties in access time and count across the window",
       [&] {
         // Everything ties, so the later rowids go first: the 300 rows of plain "tie" fill the
         // window, and the seven newest needles must be found behind them.
         fill(agent, "tie needle", 300, "2026-03-01", true);
         fill(agent, "tie", 300, "2026-03-01", true);
       },
       "needle", 7, 7},
      {"a limit beyond the window", [&] { fill(agent, "many", 400, "2026-03-01"); }, "many", 300,
       300},
      {"no match anywhere", [&] { fill(agent, "hay", 400, "2026-03-01"); }, "needle", 5, 0},
      {"a one-character wildcard between runs", [&] { fill(agent, "needle", 300, "2026-03-01"); },
       "ne_dle 29", 5, 5},
      {"a wildcard run", [&] { fill(agent, "hay stack", 300, "2026-03-01"); }, "y%ack 2_9", 5, 5},
      {"no three characters between wildcards", [&] { fill(agent, "abc", 300, "2026-03-01"); },
       "b_ 1", 5, 5},
      {"case folding beyond ASCII does not match",
       [&] {
         // SQLite's LIKE folds case for ASCII only, so "É" does not match "é" and the 300 newer
         // rows must not be shown. An index that folded more would offer them as matches.
         fill(agent, "CAFÉ noir", 300, "2026-01-01");
         fill(agent, "café au lait", 2, "2025-01-01");
       },
       "café", 5, 2},
      {"another script", [&] { fill(agent, "日本語のメモ", 300, "2026-01-01"); }, "本語の", 5, 5},
      {"quotes and the index's own words",
       [&] {
         // The query is made of quotes and words that a full-text index can read as operators.
         // They have to be treated as plain characters of the text.
         fill(agent, "hay", 300, "2026-03-01");
         fill(agent, "say \"NOT\" AND * OR NEAR(", 2, "2025-01-01");
       },
       "\"NOT\" AND * OR NEAR(", 5, 2},
      {"deleted rows and another agent's",
       [&] {
         // The other agent's needles are the newest rows of all, and one of the agent's own four
         // is deleted, which leaves three.
         fill(other, "needle", 3, "2026-03-02");
         fill(agent, "hay", 300, "2026-03-01");
         fill(agent, "needle", 4, "2025-01-01");
         exec("UPDATE memories SET deleted = 1 WHERE content = 'needle 0'");
       },
       "needle", 5, 3},
      {"an agent of fewer memories than the window among another's many matches",
       [&] {
         // The agent has 203 memories, fewer than the window, while another agent has 400 newer
         // matches. The window has to be the agent's own, or those would crowd the three needles
         // out.
         fill(other, "needle", 400, "2026-03-02");
         fill(agent, "hay", 200, "2026-03-01");
         fill(agent, "needle", 3, "2025-01-01");
       },
       "needle", 5, 3},
      {"one match just past a full window",
       [&] {
         // With 256 newer rows the needle is the 257th, the first one that the window does not
         // reach.
         fill(agent, "needle", 1, "2025-01-01");
         fill(agent, "hay", 256, "2026-03-01");
       },
       "needle", 5, 1},
      {"one match at the end of a full window",
       [&] {
         // With 255 newer rows the needle is the 256th and last one in the window; being off by
         // one would show in this pair.
         fill(agent, "needle", 1, "2025-01-01");
         fill(agent, "hay", 255, "2026-03-01");
       },
       "needle", 5, 1},
      {"a rare run among common words, past the window",
       [&] {
         // The common words occur in 302 rows and the rare run in four, but just two rows hold the
         // query as one piece. Neither part alone is enough to accept a row.
         fill(agent, "what we decided about the release", 300, "2026-03-01");
         fill(agent, "what we decided about the release zq9", 2, "2025-01-01");
         fill(agent, "zq9 alone", 2, "2025-01-01");
       },
       "decided about the release zq9", 5, 2},
      {"runs found only apart",
       [&] {
         // The rows hold both "release" and "zq9", but in the other order and apart. Finding the
         // pieces is not a match; the whole pattern must be checked against the text.
         fill(agent, "hay", 300, "2026-03-01");
         fill(agent, "zq9 then release", 3, "2025-01-01");
       },
       "release zq9", 5, 0},
      {"a text changed after it was stored",
       [&] {
         // The changed row lies behind 300 others, so the window cannot find it by its new text.
         // The index has to follow the UPDATE, or the row would still be known as "before 0".
         fill(agent, "hay", 300, "2026-03-01");
         fill(agent, "before", 1, "2025-01-01");
         exec("UPDATE memories SET content = 'after 0' WHERE content = 'before 0'");
       },
       "after", 5, 1},
  };
  const MemoryFilter mine{.agent_id = agent};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM memories");
    c.stored();
    // The reference is a plain LIKE over the table with the full order spelled out, down to the
    // rowid. The query goes in with its wildcards intact, as it does in the recall.
    auto expected =
        rows(fmt::format("SELECT content FROM memories WHERE deleted = 0 AND agent_id = '{}' AND "
                         "content LIKE '%' || '{}' || '%' ORDER BY accessed_at DESC, access_count "
                         "DESC, rowid DESC LIMIT {}",
                         base::to_string(agent), c.query, c.limit));
    EXPECT_EQ(expected.size(), c.found);
    auto found = store().recall_memories(c.query, c.limit, mine);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(contents(*found), expected);
    // The contents-only recall is held to the same reference, so both ways of reading must find
    // the same rows in the same order.
    auto alone = store().recall_memory_contents(c.query, c.limit, mine);
    ASSERT_TRUE(alone) << alone.error().text();
    EXPECT_EQ(*alone, expected);
  }
}

// A file whose memories were stored before their texts were indexed (by an older build) gets
// them indexed when it is opened.
TEST_F(SemanticTest, MemoriesStoredBeforeTheIndexAreFoundAfterTheNextOpen) {
  // Table and triggers have to go together: a trigger left behind would write to a table that no
  // longer exists and make the inserts below fail.
  exec("DROP TABLE memory_texts");
  for (const char* trigger : {"insert", "delete", "update"}) {
    exec(fmt::format("DROP TRIGGER memory_texts_{}", trigger));
  }
  // 300 newer rows push the needle, set to 2020, out of the recent window, so that it can be found
  // only if opening the file indexed it.
  for (int i = 0; i < 300; ++i) remember(agent, "hay " + std::to_string(i));
  const auto needle = remember(agent, "an old needle");
  set_access(needle, "2020-01-01T00:00:00+00:00", 0);
  // The old substrate is let go before the same file is opened again; the indexing under test
  // happens during that open.
  substrate_.reset();
  auto opened = open_memory_substrate(home_.db_path(), 0.1f, types::MemoryConfig{});
  ASSERT_TRUE(opened) << opened.error().text();
  substrate_ = std::move(*opened);
  auto found = store().recall_memories("needle", 5, MemoryFilter{.agent_id = agent});
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(contents(*found), (std::vector<std::string>{"an old needle"}));
  // The hay rows must be in the index as well, each of them once, and not just the memory that was
  // searched for.
  EXPECT_EQ(value("SELECT count(*) FROM memory_texts WHERE content LIKE '%hay%'"), "300");
}

TEST(SimilarityTest, ScoresAndRankingNeverFail) {
  MemoryFragment without;
  MemoryFragment same{.embedding = std::vector<float>{2.0f, 0.0f}};
  MemoryFragment zero{.embedding = std::vector<float>{0.0f, 0.0f}};
  MemoryFragment nan{.embedding = std::vector<float>{std::nanf(""), 1.0f}};
  std::vector<float> query{1.0f, 0.0f};
  // No embedding scores -1, the lowest a cosine can be. A zero vector has no direction and would
  // mean dividing by zero, so it scores 0, as does an empty query.
  EXPECT_EQ(cosine_similarity(query, without), -1.0f);
  EXPECT_FLOAT_EQ(cosine_similarity(query, same), 1.0f);
  EXPECT_EQ(cosine_similarity(query, zero), 0.0f);
  EXPECT_EQ(cosine_similarity({}, same), 0.0f);

  without.content = "without";
  same.content = "same";
  zero.content = "zero";
  nan.content = "nan";
  // The NaN fragment starts in front, so it has to be moved to reach its place. NaN compares false
  // with everything and would break the ordering a sort depends on; the ranking puts it last, even
  // after the -1 of a memory without an embedding.
  std::vector<MemoryFragment> fragments{nan, without, zero, same};
  rank_memories_by_similarity(fragments, query);
  std::vector<std::string> order;
  for (const auto& f : fragments) order.push_back(f.content);
  EXPECT_EQ(order, (std::vector<std::string>{"same", "zero", "without", "nan"}));
}

TEST(EmbeddingBlobTest, WholeGroupsOfFourBytes) {
  EXPECT_EQ(decode_embedding(encode_embedding(std::vector<float>{0.5f, -1.0f})),
            (std::vector<float>{0.5f, -1.0f}));
  // Ten bytes make two floats of four bytes each, with two bytes ignored; bytes that do not fill a
  // float are not an error.
  EXPECT_EQ(decode_embedding(std::string(10, '\0')).size(), 2u);
  EXPECT_TRUE(decode_embedding("").empty());
}

TEST(SearchResultTest, RemoteResultsBecomeFragments) {
  auto agent = base::new_uuid_v4();
  // The remote result names neither an agent nor a category, so the agent comes from the filter
  // and the scope becomes "general". The score serves as confidence, and the creation time in
  // milliseconds loses its fraction: 123.9 becomes 123, not 124.
  SearchResult result{.id = "r", .content = "c", .score = 0.5, .created_at = 1700000000123.9};
  auto fragment = search_result_to_fragment(result, MemoryFilter{.agent_id = agent});
  EXPECT_EQ(fragment.agent_id, agent);
  EXPECT_EQ(fragment.scope, "general");
  EXPECT_EQ(fragment.source, MemorySource::System);
  EXPECT_EQ(fragment.confidence, 0.5f);
  EXPECT_EQ(base::unix_millis(fragment.created_at), 1700000000123);
  EXPECT_TRUE(fragment.metadata.empty());
  EXPECT_EQ(fragment.access_count, 0u);

  // With neither a label nor a filter there is no agent to take over, so the fragment must not end
  // up with the one used above. A category, when given, becomes the scope.
  auto unlabelled = search_result_to_fragment({.content = "c", .category = "facts"}, std::nullopt);
  EXPECT_NE(unlabelled.agent_id, agent);
  EXPECT_EQ(unlabelled.scope, "facts");
  auto now = std::chrono::system_clock::now();
  // Neither value can be converted to an integer count of milliseconds. NaN becomes the epoch,
  // while 1e300, far beyond the range, is replaced by a time close to now; the minute of slack
  // allows for the clock.
  for (double bad : {std::nan(""), 1e300}) {
    auto odd = search_result_to_fragment({.content = "c", .created_at = bad}, std::nullopt);
    if (std::isnan(bad)) {
      EXPECT_EQ(base::unix_millis(odd.created_at), 0);
    } else {
      EXPECT_GE(odd.created_at, now - 1min);
    }
  }
}

TEST(MemorySourceTest, StoredAndRemoteForms) {
  // The two forms differ in more than the quotes: the local table has an underscore in the name,
  // the service does not, so one cannot be used in place of the other.
  EXPECT_EQ(memory_source_json(MemorySource::UserProvided), "\"user_provided\"");
  EXPECT_EQ(memory_source_remote_name(MemorySource::UserProvided), "userprovided");
  EXPECT_EQ(parse_memory_source_json("\"inference\""), MemorySource::Inference);
  // The bare word is refused at this level; the recall is what turns the refusal into `System`.
  EXPECT_EQ(parse_memory_source_json("inference"), std::nullopt);
}

// A remote memory service played by a fake server: it records stores and answers searches
// with whatever `search_reply` holds.
class RemoteSemanticTest : public testing::SubstrateFixture {
 protected:
  // The statuses are copied into the handler, but `search_reply` is read through `this` at each
  // request, so the handler answers with what the member holds at that moment.
  void start_service(int store_status, int search_status) {
    server_.emplace([=, this](const test_support::FakeHttpServer::Request& request,
                              test_support::FakeHttpServer::Connection& c) {
      if (request.target == "/memory/store") {
        c.respond(store_status, "", R"({"id":"remote-1"})");
      } else {
        c.respond(search_status, "", search_reply);
      }
    });
    auto client = MemoryApiClient::create(server_->url(""), "");
    ASSERT_TRUE(client);
    // The remote store shares the substrate's pool, so whatever it writes as a fallback can be
    // read by `value` from the same table.
    remote_.emplace(substrate_->pool(), *client);
  }

  // A memory written straight into the local table, as the fallback would.
  void remember(const base::Uuid& owner, const std::string& content) {
    // This goes through the substrate's own store and not through `remote_`, so no request reaches
    // the server.
    ASSERT_TRUE(substrate_->semantic().insert_memory_row(owner, content, MemorySource::System, "s",
                                                         {}, std::nullopt));
  }

  json last_store_body() {
    // Searches may have followed the last store, so requests are walked from the newest back. Null
    // comes back if no store was sent.
    for (auto& request : std::views::reverse(server_->requests())) {
      if (request.target == "/memory/store") return json::parse(request.body);
    }
    return nullptr;
  }

  std::string search_reply = R"({"results":[],"count":0})";
  std::optional<test_support::FakeHttpServer> server_;
  std::optional<SemanticStore> remote_;
  const base::Uuid agent = base::new_uuid_v4();
};

TEST_F(RemoteSemanticTest, StoredRemotelyWithImportanceAndTagsFromMetadata) {
  start_service(200, 200);
  struct Case {
    json importance;  // null: no entry
    int sent;
  };
  // Whole numbers from 0 up are sent, with 10 as the cap, so 42 becomes 10. A negative number, a
  // fraction, a string or no entry at all gives the default of 5; 0 is a real value and is not
  // mistaken for an absent one.
  for (const auto& c : std::vector<Case>{{42, 10},
                                         {-3, 5},
                                         {7.5, 5},
                                         {"8", 5},
                                         {nullptr, 5},
                                         {json::parse("5.0"), 5},
                                         {9, 9},
                                         {0, 0}}) {
    JsonMap metadata;
    if (!c.importance.is_null()) metadata["importance"] = c.importance;
    auto id = remote_->remember_memory(agent, "fact", MemorySource::UserProvided, "facts", metadata,
                                       std::vector<float>{1.0f});
    ASSERT_TRUE(id);
    auto body = last_store_body();
    EXPECT_EQ(body["importance"], c.sent) << c.importance;
    EXPECT_EQ(body["source"], "userprovided");
    EXPECT_EQ(body["agentId"], base::to_string(agent));
    EXPECT_EQ(body["category"], "facts");
  }
  struct TagCase {
    json tags;
    json sent;  // null: no tags member
  };
  // Tags are sent as a whole or not at all: one number among the strings drops the list, and a
  // lone string is not wrapped into one. An empty array is still a list and is sent as such.
  for (const auto& c : std::vector<TagCase>{{{"a", "b"}, {"a", "b"}},
                                            {json::array(), json::array()},
                                            {{"a", 1}, nullptr},
                                            {"a", nullptr}}) {
    ASSERT_TRUE(remote_->remember_memory(agent, "fact", MemorySource::System, "s",
                                         {{"tags", c.tags}}, std::nullopt));
    auto body = last_store_body();
    if (c.sent.is_null()) {
      EXPECT_FALSE(body.contains("tags")) << c.tags;
    } else {
      EXPECT_EQ(body["tags"], c.sent);
    }
  }
  // Stored remotely: nothing locally, and the returned id is a fresh one.
  EXPECT_EQ(value("SELECT COUNT(*) FROM memories"), "0");
}

TEST_F(RemoteSemanticTest, FailedRemoteStoreFallsBackWithoutTheEmbedding) {
  start_service(500, 200);
  base::LogCapture capture;
  // The caller passes an embedding, yet the local row is stored without one. The id returned must
  // be that of the local row, so the caller can find the memory there.
  auto id = remote_->remember_memory(agent, "fact", MemorySource::Inference, "s", {},
                                     std::vector<float>{1.0f});
  ASSERT_TRUE(id);
  EXPECT_TRUE(
      capture.contains(base::LogLevel::warn, "HTTP memory store failed, falling back to SQLite"));
  EXPECT_EQ(value("SELECT id, embedding IS NULL FROM memories"), base::to_string(*id) + "|1");
}

TEST_F(RemoteSemanticTest, RemoteRecallNeverReturnsAnotherAgentsMemories) {
  // One result belongs to the agent, one to somebody else and one to nobody. The second is
  // dropped, and the third is kept and taken to be the agent's own.
  search_reply = R"({"count":3,"results":[
      {"id":1,"content":"mine","agentId":")" +
                 base::to_string(agent) + R"(","category":"facts"},
      {"id":2,"content":"theirs","agentId":"someone-else"},
      {"id":3,"content":"unlabelled"}]})";
  start_service(200, 200);
  // A local row that must not turn up in the answer, because a search that succeeds is not mixed
  // with the table.
  remember(agent, "local only");
  auto found = remote_->recall_memories("q", 5, MemoryFilter{.agent_id = agent});
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ(found->front().content, "mine");
  EXPECT_EQ(found->back().content, "unlabelled");
  EXPECT_EQ(found->back().agent_id, agent);
  // The agent is also sent to the service. The filter on the reply is a second check for a service
  // that ignores it, as this one does.
  auto search = json::parse(server_->requests().back().body);
  EXPECT_EQ(search["agentId"], base::to_string(agent));

  // Without an agent in the filter the service's whole answer is the recall.
  auto all = remote_->recall_memories("q", 5, std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
}

TEST_F(RemoteSemanticTest, FailedRemoteSearchFallsBackToTheLocalTable) {
  // Stores would succeed and only searches fail; the local row is written directly so that the
  // fallback has something to find.
  start_service(200, 503);
  remember(agent, "local memory");
  base::LogCapture capture;
  // The query and the filter are applied anew to the local table, so the fallback answers the
  // question that was asked.
  auto found = remote_->recall_memories("local", 5, MemoryFilter{.agent_id = agent});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().content, "local memory");
  auto records = capture.records();
  auto warning =
      std::ranges::find_if(records, [](auto& r) { return r.level == base::LogLevel::warn; });
  ASSERT_NE(warning, records.end());
  EXPECT_EQ(warning->message, "HTTP memory search failed, falling back to SQLite");
  // The warning carries the failure as a field, wrapped once by the search and once by the store's
  // error kind, and ends with the body the service sent.
  EXPECT_EQ(std::get<std::string>(warning->fields.at(0).value),
            "Memory error: HTTP search failed: API error (status 503): " + search_reply);
}

TEST_F(RemoteSemanticTest, SuccessfulEmptySearchDoesNotConsultTheLocalTable) {
  start_service(200, 200);
  remember(agent, "local memory");
  // An empty answer is still a success. The local memory would match this query, so an empty
  // result shows that the fallback depends on failure and not on the number of results.
  auto found = remote_->recall_memories("", 5, std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
}

}  // namespace
}  // namespace velmiros::memory
