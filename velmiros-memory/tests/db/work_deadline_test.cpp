// Work under a deadline: run here it answers as the workers' wait does, and a save cut short
// leaves the next save to store everything.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "memory_test_support.hpp"
#include "velmiros/memory/db/work_deadline.hpp"
#include "velmiros/memory/substrate/substrate.hpp"
#include "velmiros/memory/turn_writes/checkout.hpp"

namespace velmiros::memory {
namespace {

using namespace std::chrono_literals;
using types::Message;

class WorkDeadlineTest : public testing::SubstrateFixture {
 protected:
  types::MemoryConfig settings() const override {
    return {.max_connections = 2, .acquire_timeout_ms = 300};
  }
  const base::Uuid agent = base::new_uuid_v4();

  // A read that takes a second or more unless it is cut short.
  MemoryResult<int> long_read() const {
    VELMIROS_TRY(auto connection, checkout(*substrate_->pool()));
    auto statement = connection.db().prepare(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000000) "
        "SELECT COUNT(*) FROM n");
    if (!statement) return std::unexpected(sqlite_failure(statement.error()));
    auto row = statement->step();
    if (!row) return std::unexpected(sqlite_failure(row.error()));
    return static_cast<int>(statement->column_int64(0));
  }
};

// Work run here under a limit answers as the workers' wait with the same limit answers: its own
// result or error when it ends in time, the wait's texts when the limit or a stop cuts it short
// (and here it is cut short near the limit instead of running on).
TEST_F(WorkDeadlineTest, WorkRunHereAnswersAsTheWorkersWaitAnswers) {
  using Work = std::function<MemoryResult<int>()>;
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    bool stopped;
    bool pool_taken;
    Work work;
    std::string expected;  // the error text, or "" for the value 7
  };
  const Work recall = [&]() -> MemoryResult<int> {
    VELMIROS_TRY(auto found,
                 substrate_->semantic().recall_memories("tea", 5, std::nullopt, std::nullopt));
    return 7 + static_cast<int>(found.size());
  };
  const Work read = [&] { return long_read(); };
  // A stopped wait that finds the result already there answers with the result, so the stopped
  // case's work is held until the wait has answered.
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  const Work held_recall = [recall, released] {
    released.wait();
    return recall();
  };
  const std::vector<Case> cases = {
      {"in time", 5s, false, false, recall, ""},
      {"its own error", 5s, false, false,
       [] { return MemoryResult<int>(std::unexpected(MemoryError::memory("disk full"))); },
       "Memory error: disk full"},
      {"a throw", 5s, false, false, []() -> MemoryResult<int> { throw std::runtime_error("boom"); },
       "Internal error: memory task failed: boom"},
      {"a long statement", 30ms, false, false, read,
       "Internal error: gave up waiting for the memory task"},
      {"no connection within the limit", 30ms, false, true, recall,
       "Internal error: gave up waiting for the memory task"},
      {"stopped before", 5s, true, false, held_recall,
       "Internal error: stopped waiting for the memory task"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PooledConnection> held;
    if (c.pool_taken) held = exhaust_pool();
    std::stop_source stop;
    if (c.stopped) stop.request_stop();
    const auto started = std::chrono::steady_clock::now();
    auto here = run_within(c.limit, stop.get_token(), 0ms, c.work);
    const auto took = std::chrono::steady_clock::now() - started;
    auto pending = substrate_->run_blocking(c.work);
    auto there = pending.wait(c.limit, stop.get_token());
    if (c.stopped) release.set_value();
    // Work the wait gave up on goes on and holds a connection until it ends; the next case
    // counts the pool's connections, so it starts only once that work has given its back.
    (void)pending.wait(10s);
    if (c.expected.empty()) {
      ASSERT_TRUE(here) << here.error().text();
      ASSERT_TRUE(there) << there.error().text();
      EXPECT_EQ(*here, 7);
      EXPECT_EQ(*there, 7);
    } else {
      ASSERT_FALSE(here);
      ASSERT_FALSE(there);
      EXPECT_EQ(here.error().text(), c.expected);
      EXPECT_EQ(there.error().text(), c.expected);
    }
    EXPECT_LT(took, c.limit + 1s);
    held.clear();
    substrate_->pool()->maintain();
  }
  // The connection whose statement was cut short serves the next statement in full, on this
  // thread and without a deadline.
  auto after = long_read();
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(*after, 5000000);
}

// A save cut short by its limit leaves neither a row nor a sync state behind: the next save
// stores every message once, as after a save that gave up before it began.
TEST_F(WorkDeadlineTest, ASaveCutShortLeavesTheNextSaveToStoreEverything) {
  Session session{.id = base::new_uuid_v4(), .agent_id = agent};
  ASSERT_TRUE(substrate_->sessions().save_session(session));
  session.messages.push_back(Message{.role = types::Role::user, .content = "one"});
  {
    auto held = exhaust_pool();
    auto saved =
        run_within(30ms, {}, 10ms, [&] { return substrate_->sessions().save_session(session); });
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), "Internal error: gave up waiting for the memory task");
  }
  session.messages.push_back(Message{.role = types::Role::user, .content = "two"});
  auto saved = run_within(5s, {}, 1s, [&] { return substrate_->sessions().save_session(session); });
  ASSERT_TRUE(saved) << saved.error().text();
  session.messages.push_back(Message{.role = types::Role::user, .content = "three"});
  ASSERT_TRUE(run_within(5s, {}, 1s, [&] { return substrate_->sessions().save_session(session); }));
  auto stored = substrate_->sessions().get_session(session.id);
  ASSERT_TRUE(stored && *stored);
  std::vector<std::string> texts;
  for (const auto& message : (**stored).messages) {
    texts.push_back(std::get<std::string>(message.content));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three"}));
}

}  // namespace
}  // namespace velmiros::memory
