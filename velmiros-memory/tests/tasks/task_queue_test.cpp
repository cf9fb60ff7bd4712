// The task queue: posted rows, claim order and strategies, traces, unreadable rows, completion by
// the claimer only, listings, and concurrent claimers.
#include "velmiros/memory/tasks/task_queue.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "memory_test_support.hpp"

namespace velmiros::memory {
namespace {

using nlohmann::json;

// Queues are built afresh for each call over the one pool, so what carries over from step to step
// lives in the task_queue table, which the tests also read and alter with plain SQL.
class TaskQueueTest : public testing::SubstrateFixture {
 protected:
  TaskQueue queue() { return TaskQueue(substrate_->pool()); }

  // An empty assigned_to leaves the task open to any agent. If posting fails, the test carries on
  // with an empty id.
  std::string post(const std::string& title, const std::string& assigned_to = "",
                   std::int64_t priority = 0, std::optional<json> payload = std::nullopt) {
    auto id = queue().enqueue_task(title, "d", assigned_to, "poster", payload, priority);
    EXPECT_TRUE(id) << id.error().text();
    return id.value_or("");
  }
  // Makes the posting order explicit instead of relying on the clock.
  void set_created(const std::string& id, const std::string& at) {
    exec("UPDATE task_queue SET created_at = '" + at + "' WHERE id = '" + id + "'");
  }
  // A failed claim and an empty queue both come back as nullopt, but only the failure is also
  // recorded against the test, so the two can still be told apart.
  std::optional<std::string> claim(const std::string& agent,
                                   std::optional<std::string> trace = std::nullopt,
                                   TaskClaimStrategy strategy = TaskClaimStrategy::Default) {
    auto claimed = queue().next_pending_task(agent, trace, strategy);
    EXPECT_TRUE(claimed) << claimed.error().text();
    if (!claimed || !*claimed) return std::nullopt;
    return (**claimed)["title"].get<std::string>();
  }
  json trace(const std::string& id) { return {{"orchestration", {{"trace_id", id}}}}; }
};

TEST_F(TaskQueueTest, PostedTaskRow) {
  auto id = queue().enqueue_task("Write report", "quarterly", std::nullopt, std::nullopt,
                                 std::nullopt, -3);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 36u);
  // Columns are joined by bars and NULL is spelled out, so the three empty fields at the end show
  // result, assigned_to and created_by stored as empty strings. The title also fills task_type,
  // and a missing payload becomes an empty object.
  EXPECT_EQ(value("SELECT id, agent_id, task_type, title, description, payload, typeof(payload), "
                  "status, priority, scheduled_at, completed_at, result, assigned_to, created_by "
                  "FROM task_queue"),
            *id + "||Write report|Write report|quarterly|{}|blob|pending|-3|NULL|NULL|||");
  EXPECT_TRUE(value("SELECT created_at FROM task_queue").ends_with("+00:00"));

  // json(nullptr) is a payload that is present and holds JSON null, so null is stored rather than
  // the empty object. The poster fills both agent_id and created_by.
  auto second = queue().enqueue_task("t", "", "bob", "ui-user", json(nullptr), 0);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *id);
  EXPECT_EQ(value("SELECT agent_id, created_by, assigned_to, payload FROM task_queue WHERE id = '" +
                  *second + "'"),
            "ui-user|ui-user|bob|null");
}

TEST_F(TaskQueueTest, ClaimOrderByPriorityAgeAndAssignment) {
  auto old_low = post("old low", "", 1);
  auto new_low = post("new low", "", 1);
  auto high = post("high", "agent-a", 5);
  post("for someone else", "agent-b", 9);
  set_created(old_low, "2026-01-01T00:00:00+00:00");
  set_created(new_low, "2026-01-02T00:00:00+00:00");
  // The newest date goes to the highest priority that agent-a may take, so only priority can put
  // this task first; age then separates the two tied at 1.
  set_created(high, "2026-01-03T00:00:00+00:00");

  EXPECT_EQ(claim("agent-a"), "high");
  EXPECT_EQ(claim("agent-a"), "old low");
  EXPECT_EQ(claim("agent-a"), "new low");
  EXPECT_EQ(claim("agent-a"), std::nullopt);
  EXPECT_EQ(claim("agent-b"), "for someone else");
}

TEST_F(TaskQueueTest, PreferUnassignedTakesOpenTasksFirst) {
  post("mine", "agent-a", 9);
  post("open", "", 0);
  // Priority 0 beats 9 because this strategy ranks unassigned tasks first; the next claim shows
  // that assigned ones are put off, not excluded.
  EXPECT_EQ(claim("agent-a", std::nullopt, TaskClaimStrategy::PreferUnassigned), "open");
  EXPECT_EQ(claim("agent-a", std::nullopt, TaskClaimStrategy::PreferUnassigned), "mine");
}

TEST_F(TaskQueueTest, TraceStrategies) {
  post("other trace", "", 9, trace("t-2"));
  post("no trace", "", 5);
  post("not json", "", 7);
  exec("UPDATE task_queue SET payload = x'7b6e6f74' WHERE title = 'not json'");
  // The matching task has the lowest priority of the four, so only its trace can get it claimed
  // first.
  post("this trace", "", 1, trace("t-1"));

  // Without a trace to match, StickyOnly takes nothing, though four tasks are pending.
  EXPECT_EQ(claim("a", std::nullopt, TaskClaimStrategy::StickyOnly), std::nullopt);
  EXPECT_EQ(claim("a", "t-1", TaskClaimStrategy::StickyOnly), "this trace");
  EXPECT_EQ(claim("a", "t-1", TaskClaimStrategy::StickyOnly), std::nullopt);
  // With Default, the best other open task is taken once the trace has none.
  EXPECT_EQ(claim("a", "t-1", TaskClaimStrategy::Default), "other trace");
  EXPECT_EQ(value("SELECT COUNT(*) FROM task_queue WHERE status = 'pending'"), "2");
}

TEST_F(TaskQueueTest, ClaimedTaskShape) {
  post("open", "", 0, json{{"k", 1}});
  auto claimed = queue().next_pending_task("claimer", std::nullopt, TaskClaimStrategy::Default);
  ASSERT_TRUE(claimed && *claimed);
  auto task = **claimed;
  EXPECT_EQ(task["status"], "in_progress");
  EXPECT_EQ(task["assigned_to"], "claimer");
  EXPECT_EQ(task["created_by"], "poster");
  EXPECT_EQ(task["payload"], (json{{"k", 1}}));
  EXPECT_EQ(value("SELECT status, assigned_to FROM task_queue"), "in_progress|claimer");

  post("garbled", "", 0);
  // Bytes that cannot be parsed do not fail the claim: the payload is handed over as an empty
  // object.
  exec("UPDATE task_queue SET payload = x'ff' WHERE title = 'garbled'");
  claimed = queue().next_pending_task("claimer", std::nullopt, TaskClaimStrategy::Default);
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_EQ((**claimed)["payload"], json::object());
}

TEST_F(TaskQueueTest, UnreadableRowLeavesTheTaskPending) {
  post("broken");
  // Here the stored type is wrong, not just the content, and that makes the claim an error.
  exec("UPDATE task_queue SET payload = 'text, not a blob'");
  auto claimed = queue().next_pending_task("a", std::nullopt, TaskClaimStrategy::Default);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().text(),
            "Memory error: Invalid column type Text at index: 6, name: payload");
  // The claim must not stick when the row cannot be read, or the task would be held by an agent
  // that never received it.
  EXPECT_EQ(value("SELECT status FROM task_queue"), "pending");
}

TEST_F(TaskQueueTest, CompletingLooksAtNoStatusOrClaimer) {
  // A task posted for anyone is completed without a claim; a claimed one by any agent, and a
  // completed one again, the last result kept.
  auto unclaimed = post("unclaimed");
  ASSERT_TRUE(queue().complete_task(unclaimed, "done"));
  EXPECT_EQ(value("SELECT status, result FROM task_queue WHERE id = '" + unclaimed + "'"),
            "completed|done");

  auto id = post("job");
  ASSERT_EQ(claim("a"), "job");
  ASSERT_TRUE(queue().complete_task(id, "first"));
  ASSERT_TRUE(queue().complete_task(id, "second"));
  EXPECT_EQ(value("SELECT status, assigned_to, result, completed_at LIKE '%+00:00' FROM "
                  "task_queue WHERE id = '" +
                  id + "'"),
            "completed|a|second|1");

  auto missing = queue().complete_task("no-such-task", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Internal error: Task not found: no-such-task");
}

TEST_F(TaskQueueTest, ListingNewestFirstWithStatusFilter) {
  auto first = post("first");
  auto second = post("second");
  set_created(first, "2026-01-01T00:00:00+00:00");
  set_created(second, "2026-01-02T00:00:00+00:00");
  // Both tasks have priority 0, so the older date decides; the dates have to be set before this
  // claim.
  ASSERT_EQ(claim("a"), "first");
  ASSERT_TRUE(queue().complete_task(first, "ok"));
  exec("UPDATE task_queue SET description = NULL WHERE id = '" + second + "'");

  auto all = queue().list_tasks(std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0]["id"], second);
  // An unfinished task keeps a null completed_at, while a missing result or description is listed
  // as an empty string.
  EXPECT_EQ((*all)[0]["completed_at"], nullptr);
  EXPECT_EQ((*all)[0]["result"], "");
  EXPECT_EQ((*all)[0]["description"], "");
  EXPECT_EQ((*all)[1]["result"], "ok");
  EXPECT_EQ((*all)[1]["status"], "completed");

  auto pending = queue().list_tasks("pending");
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0]["title"], "second");
  EXPECT_TRUE(queue().list_tasks("archived").value().empty());
}

// Many agents claiming at once: every task is taken exactly once.
TEST_F(TaskQueueTest, ConcurrentClaimersNeverShareATask) {
  constexpr int kTasks = 40;
  // Posting ends before the first claimer starts, so a claimer that finds nothing can stop for
  // good.
  for (int i = 0; i < kTasks; ++i) post("task " + std::to_string(i));
  std::mutex mutex;
  // A multiset keeps repeats, so a task claimed twice would show as a surplus over the distinct
  // ids.
  std::multiset<std::string> taken;
  std::vector<std::jthread> claimers;
  for (int t = 0; t < 6; ++t) {
    claimers.emplace_back([&, t] {
      TaskQueue own(substrate_->pool());
      while (true) {
        auto claimed = own.next_pending_task("agent-" + std::to_string(t), std::nullopt,
                                             TaskClaimStrategy::Default);
        ASSERT_TRUE(claimed) << claimed.error().text();
        if (!*claimed) return;
        // The lock covers only the shared set; the claims themselves race.
        std::lock_guard lock(mutex);
        taken.insert((**claimed)["id"].get<std::string>());
      }
    });
  }
  // Destroying the jthreads joins them, so the set is complete before it is counted.
  claimers.clear();
  EXPECT_EQ(taken.size(), static_cast<std::size_t>(kTasks));
  EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()).size(),
            static_cast<std::size_t>(kTasks));
}

TEST_F(TaskQueueTest, ClaimStrategyNames) {
  EXPECT_EQ(task_claim_strategy_from("prefer_unassigned"), TaskClaimStrategy::PreferUnassigned);
  EXPECT_EQ(task_claim_strategy_from("sticky_only"), TaskClaimStrategy::StickyOnly);
  // Names match by exact case, and an unknown one falls back to Default.
  EXPECT_EQ(task_claim_strategy_from("Sticky_Only"), TaskClaimStrategy::Default);
  EXPECT_EQ(task_claim_strategy_from(std::nullopt), TaskClaimStrategy::Default);
}

}  // namespace
}  // namespace velmiros::memory
