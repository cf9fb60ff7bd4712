// The turn loop's prelude: the agent's runtime turn before the ordinary loop, for agents that
// run on the runtime engine.
#include "velmiros/base/env/env_switch.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_learning.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_writer.hpp"
#include "velmiros/runtime/vesk_runtime_bridge/bridge_counters.hpp"
#include "velmiros/runtime/vesk_runtime_bridge/runtime_turn_bridge.hpp"

namespace velmiros::runtime {

namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::agent_loop");
  return log;
}

}  // namespace

bool vesk_runtime_engine_enabled(const types::AgentManifest& manifest, const EnvLookup& env) {
  if (base::is_switch_on(env("VELMIROS_DISABLE_VESK_RUNTIME_ENGINE").value_or(""))) return false;
  return manifest.vesk_runtime_engine || env("VESK_RUNTIME_ENGINE").value_or("") == "1";
}

std::optional<nlohmann::json> vesk_runtime_prelude(const PreludeTurn& turn) {
  const auto& name = turn.manifest.name;
  if (!vesk_runtime_engine_enabled(turn.manifest, turn.env)) return std::nullopt;
  if (turn.conversation_only) {
    logger().debug("vesk-runtime-engine: skipping prelude for conversation-only turn",
                   {{"agent", name}});
    return std::nullopt;
  }
  auto writer = std::dynamic_pointer_cast<AgentGraphMemoryWriter>(turn.writer);
  if (!writer) {
    logger().warn("vesk-runtime-engine: graph memory unavailable; continuing with Marlquin loop",
                  {{"agent", name}});
    return std::nullopt;
  }
  GraphMemoryResult<std::shared_ptr<VeskRuntimeBridge>> built;
  try {
    built = VeskRuntimeBridge::graph_writer_bridge(writer, turn.max_agent_call_depth);
  } catch (const std::exception& failure) {
    built = std::unexpected(GraphMemoryError::store(failure.what()));
  }
  if (!built) {
    vesk_runtime_bridge_counter_values().construct_failures.fetch_add(1);
    logger().warn("vesk-runtime-engine: failed to construct bridge; continuing with Marlquin loop",
                  {{"agent", name}, {"error", built.error().text()}});
    return std::nullopt;
  }
  const auto bridge = std::move(*built);
  const RuntimeTurnRequest request{.trace_event = turn.trace_event};
  std::expected<RuntimeTurnResult, vesk::runtime::VeskRuntimeError> result;
  try {
    result = run_vesk_runtime_turn(*bridge, writer, turn.user_message, request);
  } catch (const std::exception& failure) {
    // The cell met a poisoned lock or could not have the store: the runtime cannot go on, so
    // the next turn builds it afresh.
    VeskRuntimeBridge::release(writer->graph_file());
    result = std::unexpected(vesk::runtime::VeskRuntimeError::other(failure.what()));
  }
  if (!result) {
    vesk_runtime_bridge_counter_values().run_failures.fetch_add(1);
    const auto text = result.error().text();
    if (result.error().kind == vesk::runtime::VeskRuntimeError::Kind::GraphInvalid) {
      if (turn.failure_learning) {
        writer->record_graph_validation_failure(text);
      } else {
        failure_learning_counters().skipped_policy.fetch_add(1);
      }
    }
    logger().warn("vesk-runtime-engine: run_turn failed; continuing with Marlquin loop",
                  {{"agent", name}, {"error", text}});
    return std::nullopt;
  }
  // The runtime's own writes went through the graph-patch host; the turn is announced as one
  // episode write that names no node.
  writer->notify("episode", std::nullopt);
  runtime_turn_reply(name, *result);
  return runtime_turn_telemetry(*result);
}

}  // namespace velmiros::runtime
