// How tool calls see the orchestration context of their turn: the one shared copy a turn hands
// to all its calls (read as copies, merged under a write lock), the making and deriving of
// contexts for calls toward other agents, and the depth of nested agent calls on a thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/kernel_handle.hpp"
#include "velmiros/types/orchestration/orchestration.hpp"

namespace velmiros::runtime {

// A turn's orchestration context as its tool calls share it. Calls may change it while the
// turn runs, so readers never keep a reference into it: they take a copy under the read lock.
class SharedOrchestrationContext {
 public:
  explicit SharedOrchestrationContext(types::OrchestrationContext context)
      : context_(std::move(context)) {}

  types::OrchestrationContext copy() const;
  // Each key replaces the variable of that name; the number of variables afterwards.
  std::size_t merge_shared_vars(const std::map<std::string, nlohmann::json>& vars);
  // The whole context, for a call that moves the turn into another orchestration.
  void replace(types::OrchestrationContext context);

 private:
  mutable std::shared_mutex mutex_;
  types::OrchestrationContext context_;
};

using SharedOrchestration = std::shared_ptr<SharedOrchestrationContext>;

// A copy the caller owns, or none when the call has no context (nothing is locked then).
std::optional<types::OrchestrationContext> current_orchestration_context(
    const SharedOrchestration& shared);

// A context that shares no storage with the given one.
types::OrchestrationContext clone_orchestration_context(const types::OrchestrationContext& context);

// A fresh context: only the orchestrator in the call chain, depth 0, no budget, no variables,
// a new trace id and the current time.
types::OrchestrationContext new_root_orchestration_context(
    const base::Uuid& orchestrator, types::OrchestrationPattern pattern,
    std::optional<std::string> efficient_mode = std::nullopt);

// The context of a call toward `agent`: the parent's, with the agent appended to the call
// chain and the depth one more.
types::OrchestrationContext child_orchestration_context(types::OrchestrationContext parent,
                                                        const base::Uuid& agent);

// The context of the reduce call of a map-reduce run: a child of the parent for the reduce
// agent, in the reduce phase of the job; none without a parent.
std::optional<types::OrchestrationContext> reduce_step_orchestration_context(
    const std::optional<types::OrchestrationContext>& parent, const base::Uuid& reduce_agent,
    std::string_view job_id);

// The depth of the chain of nested agent calls the current thread runs in; none outside any.
std::optional<std::uint32_t> current_call_depth();

// Installs a depth for the current thread for its lifetime and puts the earlier value back.
class CallDepthScope {
 public:
  explicit CallDepthScope(std::optional<std::uint32_t> depth);
  ~CallDepthScope();
  CallDepthScope(const CallDepthScope&) = delete;
  CallDepthScope& operator=(const CallDepthScope&) = delete;

 private:
  std::optional<std::uint32_t> kept_;
};

// The most nested agent calls a chain may make below the turn the current thread runs: the
// turn's limit (0 counts as 1), 5 outside any turn.
std::uint32_t current_call_depth_limit();
std::optional<std::uint32_t> call_depth_limit_in_scope();

// Installs the turn's limit for the current thread for its lifetime and puts the earlier value
// back; threads a turn starts for its calls take it along with the depth.
class CallDepthLimitScope {
 public:
  explicit CallDepthLimitScope(std::optional<std::uint32_t> limit);
  ~CallDepthLimitScope();
  CallDepthLimitScope(const CallDepthLimitScope&) = delete;
  CallDepthLimitScope& operator=(const CallDepthLimitScope&) = delete;

 private:
  std::optional<std::uint32_t> kept_;
};

// The depth and its limit of the current thread, for a thread started on its behalf.
struct CallDepthFrame {
  std::optional<std::uint32_t> depth = current_call_depth();
  std::optional<std::uint32_t> limit = call_depth_limit_in_scope();
};
// Installs a frame taken on another thread.
class CallDepthFrameScope {
 public:
  explicit CallDepthFrameScope(const CallDepthFrame& frame)
      : depth_(frame.depth), limit_(frame.limit) {}

 private:
  CallDepthScope depth_;
  CallDepthLimitScope limit_;
};

// The traced send of a nested agent call, run with `depth` as the call depth of everything the
// nested turn runs on this thread; the send's result unchanged.
HandleResult<std::string> send_in_call_depth_scope(
    std::uint32_t depth, KernelHandle& kernel, const std::string& target,
    const std::string& message, std::optional<types::OrchestrationContext> context,
    std::stop_token stop = {});

}  // namespace velmiros::runtime
