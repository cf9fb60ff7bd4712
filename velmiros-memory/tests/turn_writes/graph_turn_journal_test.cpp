// The journal of graph writes that turns owe after their replies: entries land with the turn's
// transaction or not at all, stay in order, and go once their writes are noted done.
#include "velmiros/memory/turn_writes/graph_turn_journal.hpp"

#include <gtest/gtest.h>

#include "memory_test_support.hpp"
#include "velmiros/memory/turn_writes/turn_writes.hpp"

namespace velmiros::memory {
namespace {

class GraphTurnJournalTest : public testing::SubstrateFixture {
 protected:
  std::vector<std::string> ids() {
    auto entries = graph_turn_journal(*substrate_->pool());
    EXPECT_TRUE(entries) << entries.error().text();
    std::vector<std::string> out;
    if (entries) {
      for (const auto& entry : *entries) out.push_back(entry.id);
    }
    return out;
  }

  GraphTurnJournalEntry entry(const std::string& id) {
    return {.id = id, .agent_id = "agent-1", .payload = R"({"turn":")" + id + "\"}"};
  }
};

TEST_F(GraphTurnJournalTest, EntriesGoWithTheirTurnsTransactionAndLeaveOnceDone) {
  auto& pool = *substrate_->pool();
  {
    // A turn rolled back takes its entry with it.
    TurnWrites writes(substrate_->pool());
    ASSERT_TRUE(writes.begin());
    ASSERT_TRUE(journal_graph_turn(pool, entry("t1")));
    EXPECT_EQ(value("SELECT COUNT(*) FROM graph_turn_journal"), "0");  // not committed yet
    writes.rollback();
  }
  EXPECT_TRUE(ids().empty());
  for (const char* id : {"t2", "t3"}) {
    TurnWrites writes(substrate_->pool());
    ASSERT_TRUE(writes.begin());
    ASSERT_TRUE(journal_graph_turn(pool, entry(id)));
    ASSERT_TRUE(writes.commit());
  }
  EXPECT_EQ(ids(), (std::vector<std::string>{"t2", "t3"}));
  auto stored = graph_turn_journal(pool);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)[0].agent_id, "agent-1");
  EXPECT_EQ((*stored)[0].payload, R"({"turn":"t2"})");

  // Noted done: removed by the next entry's write, in its transaction.
  note_graph_turn_done(pool, "t2");
  EXPECT_EQ(ids(), (std::vector<std::string>{"t2", "t3"}));
  {
    TurnWrites writes(substrate_->pool());
    ASSERT_TRUE(writes.begin());
    ASSERT_TRUE(journal_graph_turn(pool, entry("t4")));
    ASSERT_TRUE(writes.commit());
  }
  EXPECT_EQ(ids(), (std::vector<std::string>{"t3", "t4"}));
  // Another pool's notes are not this one's.
  auto other = open_memory_substrate(home_.path() / "other.db", 0.1f, settings());
  ASSERT_TRUE(other);
  note_graph_turn_done(*(*other)->pool(), "t3");
  ASSERT_TRUE(remove_done_graph_turns(pool));
  EXPECT_EQ(ids(), (std::vector<std::string>{"t3", "t4"}));
  // Or at once.
  note_graph_turn_done(pool, "t3");
  ASSERT_TRUE(remove_done_graph_turns(pool));
  EXPECT_EQ(ids(), (std::vector<std::string>{"t4"}));
  ASSERT_TRUE(remove_graph_turns(pool, {"t4", "unknown"}));
  EXPECT_TRUE(ids().empty());
  EXPECT_EQ(value("PRAGMA user_version"), "24");  // the schema's version stays
}

}  // namespace
}  // namespace velmiros::memory
