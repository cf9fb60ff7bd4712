// Orchestration context access of tool calls and the call depth of nested agent calls.
#include "velmiros/runtime/orchestration/orchestration_access.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace velmiros::runtime {
namespace {

thread_local std::optional<std::uint32_t> t_call_depth;
thread_local std::optional<std::uint32_t> t_call_depth_limit;

constexpr std::uint32_t kDefaultCallDepthLimit = 5;

}  // namespace

types::OrchestrationContext SharedOrchestrationContext::copy() const {
  std::shared_lock lock(mutex_);
  return clone_orchestration_context(context_);
}

std::size_t SharedOrchestrationContext::merge_shared_vars(
    const std::map<std::string, nlohmann::json>& vars) {
  std::unique_lock lock(mutex_);
  for (const auto& [key, value] : vars) context_.shared_vars.insert_or_assign(key, value);
  return context_.shared_vars.size();
}

void SharedOrchestrationContext::replace(types::OrchestrationContext context) {
  std::unique_lock lock(mutex_);
  context_ = std::move(context);
}

std::optional<types::OrchestrationContext> current_orchestration_context(
    const SharedOrchestration& shared) {
  if (!shared) return std::nullopt;
  return shared->copy();
}

types::OrchestrationContext clone_orchestration_context(
    const types::OrchestrationContext& context) {
  // Every member is a value type (texts, lists, maps of JSON values), so the copy is deep.
  return context;
}

types::OrchestrationContext new_root_orchestration_context(
    const base::Uuid& orchestrator, types::OrchestrationPattern pattern,
    std::optional<std::string> efficient_mode) {
  types::OrchestrationContext context;
  context.orchestrator_id = orchestrator;
  context.call_chain = {orchestrator};
  context.pattern = std::move(pattern);
  context.trace_id = base::to_string(base::new_uuid_v4());
  context.created_at = std::chrono::system_clock::now();
  context.efficient_mode = std::move(efficient_mode);
  return context;
}

types::OrchestrationContext child_orchestration_context(types::OrchestrationContext parent,
                                                        const base::Uuid& agent) {
  parent.call_chain.push_back(agent);
  parent.depth += 1;
  return parent;
}

std::optional<types::OrchestrationContext> reduce_step_orchestration_context(
    const std::optional<types::OrchestrationContext>& parent, const base::Uuid& reduce_agent,
    std::string_view job_id) {
  if (!parent) return std::nullopt;
  auto child = child_orchestration_context(*parent, reduce_agent);
  child.pattern.value = types::OrchestrationPattern::MapReduce{
      std::string(job_id), types::MapReducePhase::Reduce, std::nullopt};
  return child;
}

std::optional<std::uint32_t> current_call_depth() {
  return t_call_depth;
}

CallDepthScope::CallDepthScope(std::optional<std::uint32_t> depth) : kept_(t_call_depth) {
  t_call_depth = depth;
}

CallDepthScope::~CallDepthScope() {
  t_call_depth = kept_;
}

std::optional<std::uint32_t> call_depth_limit_in_scope() {
  return t_call_depth_limit;
}

std::uint32_t current_call_depth_limit() {
  if (!t_call_depth_limit) return kDefaultCallDepthLimit;
  return std::max<std::uint32_t>(*t_call_depth_limit, 1);
}

CallDepthLimitScope::CallDepthLimitScope(std::optional<std::uint32_t> limit)
    : kept_(t_call_depth_limit) {
  t_call_depth_limit = limit;
}

CallDepthLimitScope::~CallDepthLimitScope() {
  t_call_depth_limit = kept_;
}

HandleResult<std::string> send_in_call_depth_scope(
    std::uint32_t depth, KernelHandle& kernel, const std::string& target,
    const std::string& message, std::optional<types::OrchestrationContext> context,
    std::stop_token stop) {
  CallDepthScope scope(depth);
  return kernel.send_to_agent_traced(target, message, context, std::move(stop));
}

}  // namespace velmiros::runtime
