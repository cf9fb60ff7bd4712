// The host side of the agent-language runtime: the runtime kept per agent over its memory graph
// (behind the bridge's lock), one runtime turn run from a chat turn's request and turned into a
// summary with its telemetry, the host callback of the graph-patch adapter, and the turn
// loop's prelude that runs it before the ordinary loop.
//
//   if (auto telemetry = vesk_runtime_prelude({...})) report(*telemetry);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_error.hpp"
#include "velmiros/types/agents/agent_manifest.hpp"
#include "vesk/runtime/runtime/vesk_runtime.hpp"

namespace velmiros::runtime {

class AgentGraphMemoryWriter;
class GraphMemoryWriter;

struct RuntimeTurnRequest {
  std::vector<std::string> tools_invoked;
  std::vector<base::Uuid> emit_targets;
  std::optional<std::string> delegation_to;
  std::optional<std::string> vitals_gate;
  std::optional<std::string> vitals_phase;
  std::optional<float> vitals_trust;
  std::optional<nlohmann::json> trace_event;
  vesk::runtime::TurnFrame frame;
  std::uint32_t depth = 0;
};

struct RuntimeTurnResult {
  std::optional<double> cost_estimate;
  std::string output;
  std::vector<std::string> tool_calls;
  std::optional<std::string> delegation_to;
  vesk::runtime::TurnStatus turn_status;
  std::uint64_t warning_count = 0;
  std::uint64_t memory_context_recent_episodes = 0;
  std::uint64_t memory_context_relevant_semantic = 0;
  std::uint64_t memory_context_active_patches = 0;
  std::uint64_t patch_dispatch_count = 0;
  std::uint64_t patch_dispatch_adapter_output_count = 0;
  std::uint32_t steps_executed = 0;
  bool partial_success = false;
  bool has_extraction_report = false;
  bool memory_context_has_persona_snapshot = false;
};
// The telemetry fields, `turn_status` in its text form.
nlohmann::json runtime_turn_telemetry(const RuntimeTurnResult& result);

// Where the runtime's cell gets the agent's store: from the writer of the turn in progress.
class TurnWriterStore;

inline constexpr std::string_view kBridgeStoreHeld =
    "GraphMemoryWriter mutex is held; cannot construct bridge synchronously";

// The runtime of one agent, kept for its later turns, behind its lock.
class VeskRuntimeBridge {
 public:
  // The runtime restored over the writer's graph, with the graph-patch adapter registered.
  explicit VeskRuntimeBridge(std::shared_ptr<AgentGraphMemoryWriter> writer,
                             std::uint32_t max_delegation_depth = 1);
  ~VeskRuntimeBridge();

  // The bridge kept for the writer's graph file and the turn's call-depth limit (the runtime's
  // delegation limit, at least 1), made on its first use. Making it reads the runtime's state
  // from the graph without waiting for the writer's store: while another use holds it, the
  // error is a Busy kBridgeStoreHeld and the next turn tries again.
  static GraphMemoryResult<std::shared_ptr<VeskRuntimeBridge>> graph_writer_bridge(
      const std::shared_ptr<AgentGraphMemoryWriter>& writer, std::uint32_t max_agent_call_depth);
  // Drops the kept bridges of a graph file, whatever their limit (its agent is gone).
  static void release(const std::filesystem::path& graph_file);

  // Runs `work` with the runtime to itself, its store lent by `writer` for the call.
  template <class F>
  auto with_runtime(const std::shared_ptr<AgentGraphMemoryWriter>& writer, F&& work) {
    const std::lock_guard lock(mutex_);
    const Lent lent(*this, writer);
    return work(runtime_);
  }

 private:
  struct Lent {
    Lent(VeskRuntimeBridge& bridge, const std::shared_ptr<AgentGraphMemoryWriter>& writer);
    ~Lent();
    VeskRuntimeBridge& bridge;
  };
  std::mutex mutex_;
  std::shared_ptr<TurnWriterStore> store_;
  vesk::runtime::VeskRuntime runtime_;
};

// Steps 1-5: the frame with the vitals, the input, the turn under the bridge's lock, the result.
std::expected<RuntimeTurnResult, vesk::runtime::VeskRuntimeError> run_vesk_runtime_turn(
    VeskRuntimeBridge& bridge, const std::shared_ptr<AgentGraphMemoryWriter>& writer,
    std::string_view message, const RuntimeTurnRequest& request);
// The summary of an outcome, with its log lines.
RuntimeTurnResult build_runtime_turn_result(const vesk::runtime::TurnOutcome& outcome,
                                            const RuntimeTurnRequest& request);
void runtime_turn_reply(std::string_view agent_name, const RuntimeTurnResult& result);

// ---- the graph-patch host callback -------------------------------------------------------

// Each call counts in the planner's graph-patch counters (calls, and calls that failed).
inline constexpr std::size_t kGraphWritesMaxDepth = 48;

// Runs a store routine on the agent's graph; an error text when the store cannot be had.
using AgentGraphAccess = std::function<std::optional<std::string>(
    const std::function<void(vesk::memory::GraphMemoryStore&)>&)>;

// The payload back unchanged, after its `graph_writes` (when a non-empty list) were checked,
// made into nodes and written into the agent's graph; or the first failure (InvalidInput for
// writes that cannot be taken, Store for the graph's own).
GraphMemoryResult<nlohmann::json> host_graph_patch_dispatch(std::string_view agent_id,
                                                            const AgentGraphAccess& graph,
                                                            nlohmann::json payload);
// The nodes written one after another; the first failure ends the list (those before stay).
GraphMemoryResult<void> write_nodes_to_agent_graph(
    const AgentGraphAccess& graph, const std::vector<vesk::memory::VeskMemoryNode>& nodes);

// ---- the prelude of the turn loop --------------------------------------------------------

// VELMIROS_DISABLE_VESK_RUNTIME_ENGINE not switched on, and the manifest's switch or
// VESK_RUNTIME_ENGINE exactly "1".
bool vesk_runtime_engine_enabled(const types::AgentManifest& manifest, const EnvLookup& env);

struct PreludeTurn {
  const types::AgentManifest& manifest;
  std::shared_ptr<GraphMemoryWriter> writer;  // none: the agent has no graph memory
  std::string_view user_message;
  std::optional<nlohmann::json> trace_event;
  bool conversation_only = false;
  // The turn's failure-learning permission: without it a failed graph check is only counted.
  bool failure_learning = false;
  std::uint32_t max_agent_call_depth = 1;
  const EnvLookup& env;
};
// The runtime turn before the ordinary loop; its telemetry when it ran. A failure is logged (a
// failed graph check is recorded in the agent's graph) and the loop goes on as usual.
std::optional<nlohmann::json> vesk_runtime_prelude(const PreludeTurn& turn);

}  // namespace velmiros::runtime
