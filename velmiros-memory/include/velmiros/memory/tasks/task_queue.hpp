// The shared task queue: agents post work for each other, claim the next task meant for them
// or for anyone, complete it with a result, and list the board.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/memory/db/connection_pool.hpp"
#include "velmiros/memory/memory_error.hpp"

namespace velmiros::memory {

enum class TaskClaimStrategy { Default, PreferUnassigned, StickyOnly };

// "prefer_unassigned" and "sticky_only"; any other text (or none) is Default.
TaskClaimStrategy task_claim_strategy_from(std::optional<std::string_view> text);

class TaskQueue {
 public:
  explicit TaskQueue(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}

  // Posts a pending task and returns its new id. The payload is stored as compact JSON text,
  // or "{}" when there is none or it cannot be written.
  MemoryResult<std::string> enqueue_task(std::string_view title, std::string_view description,
                                         const std::optional<std::string>& assigned_to,
                                         const std::optional<std::string>& created_by,
                                         const std::optional<nlohmann::json>& payload,
                                         std::int64_t priority) const;

  // Selects and claims the next pending task open to the agent, in one transaction, so that
  // two claimers never take the same task. With a trace id, a task of that orchestration trace
  // is preferred (and, under StickyOnly, the only kind taken). Nothing when no task fits.
  MemoryResult<std::optional<nlohmann::json>> next_pending_task(
      std::string_view agent_id, const std::optional<std::string>& trace_id,
      TaskClaimStrategy strategy) const;

  // Marks the task completed with its result, whatever its status and whoever claimed it: a
  // completed task takes the new result and time.
  MemoryResult<void> complete_task(std::string_view task_id, std::string_view result) const;

  // Every task, or those of one status, newest first.
  MemoryResult<std::vector<nlohmann::json>> list_tasks(
      const std::optional<std::string>& status) const;

 private:
  std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace velmiros::memory
