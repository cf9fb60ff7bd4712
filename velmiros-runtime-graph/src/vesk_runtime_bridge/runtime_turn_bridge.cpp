// The runtime kept per agent and one runtime turn run from a chat turn, with its summary and
// the log lines the summary owes.
#include "velmiros/runtime/vesk_runtime_bridge/runtime_turn_bridge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_writer.hpp"
#include "velmiros/runtime/vesk_runtime_bridge/bridge_counters.hpp"
#include "velmiros/text/quoted.hpp"
#include "vesk/runtime/runtime/patch_dispatch.hpp"

namespace velmiros::runtime {

namespace vr = vesk::runtime;

namespace {

// Keeps built runtimes for reuse, runs one chat turn on such a runtime and boils its outcome down
// to a summary for the log and for JSON telemetry. graph_writer_bridge finds or builds the bridge,
// run_vesk_runtime_turn lends it the turn's writer and runs the turn, and
// build_runtime_turn_result makes the summary that runtime_turn_reply and runtime_turn_telemetry
// read. The runtime and its graph-patch adapter share one TurnWriterStore, so both reach the graph
// only while a writer is set there. A kept runtime therefore holds no writer between turns.
constexpr double kCostPerStep = 0.000001;
// Takes effect only at zero steps, where the product would be 0; a single step already costs
// 0.000001, a thousand times this floor.
constexpr double kLeastCost = 0.000000001;

const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::vesk_runtime_bridge");
  return log;
}

// The value goes through a JSON dump so that quotes and control characters come out escaped: a"b
// gives Some("a\"b"), while an empty string gives Some("") and stays distinct from None.
std::string debug_optional(const std::optional<std::string>& value) {
  return value ? "Some(" + nlohmann::json(*value).dump() + ")" : std::string("None");
}

}  // namespace

// The store of the turn in progress: the writer the turn opened, set for the turn's length.
class TurnWriterStore final : public vr::StoreAccess {
 public:
  // A null writer ends the loan; from then on lend answers with an error text.
  void set(std::shared_ptr<AgentGraphMemoryWriter> writer) {
    const std::lock_guard lock(mutex_);
    writer_ = std::move(writer);
  }
  // The returned text is the failure: nullopt means the routine ran, a string means it did not run
  // and says why.
  std::optional<std::string> lend(
      const std::function<void(vesk::memory::GraphMemoryStore&)>& routine) override {
    std::shared_ptr<AgentGraphMemoryWriter> writer;
    {
      // The lock covers only the copy. The routine then runs without it, so set is not held up by
      // a long routine, and the copy keeps the writer alive even if the loan ends meanwhile.
      const std::lock_guard lock(mutex_);
      writer = writer_;
    }
    if (!writer) return std::string("graph memory writer unavailable");
    // The routine returns nothing, so the lambda returns true to give with_store a value; an empty
    // result can then only mean that the routine was not run.
    const auto ran = writer->with_store([&](vesk::memory::GraphMemoryStore& store) {
      routine(store);
      return true;
    });
    if (!ran) return std::string("graph store lock wait timed out");
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<AgentGraphMemoryWriter> writer_;
};

namespace {

// Keyed by graph file and call depth, since the depth is fixed when a runtime is built: one file
// used with depths 2 and 3 has two entries. The mutex guards the map, not the bridges in it.
struct KeptBridges {
  std::mutex mutex;
  std::map<std::pair<std::filesystem::path, std::uint32_t>, std::shared_ptr<VeskRuntimeBridge>>
      bridges;
};
KeptBridges& kept_bridges() {
  static KeptBridges kept;
  return kept;
}

// The runtime over the store the writer lends, with the graph-patch adapter that writes
// through the same store.
vr::VeskRuntime build_runtime(const std::shared_ptr<TurnWriterStore>& store,
                              const std::string& agent_id, std::uint32_t max_delegation_depth) {
  // A depth of 0 is raised to 1; larger values pass unchanged.
  vr::RuntimeConfig config{.agent_id = agent_id,
                           .max_delegation_depth = std::max<std::uint32_t>(1, max_delegation_depth),
                           .max_steps = 1000,
                           .extraction_interval = 10,
                           .graph_memory_enabled = true};
  // The restore works over this store, so a writer must already be set in it; the bridge's
  // constructor sees to that.
  auto runtime = vr::restore_runtime_state(std::move(config), vr::GraphCell(store));
  // Captures the shared store, not a writer: the adapter outlives the turn that built it and must
  // write through whichever writer is lent when it is called.
  AgentGraphAccess graph = [store](const auto& routine) { return store->lend(routine); };
  runtime.adapters[std::string(vr::kGraphPatchAdapterName)] =
      std::make_shared<vr::GraphPatchAdapter>(
          [agent_id,
           graph](nlohmann::json payload) -> std::expected<nlohmann::json, vr::VeskRuntimeError> {
            auto answer = host_graph_patch_dispatch(agent_id, graph, std::move(payload));
            // The host's own error type stops here; the runtime sees a refusal that carries only
            // the text.
            if (!answer)
              return std::unexpected(vr::VeskRuntimeError::refused(answer.error().text()));
            return std::move(*answer);
          });
  return runtime;
}

}  // namespace

// Scope guard for one loan. The store has room for a single writer, so two loans on the same
// bridge must not overlap: the first to end would clear the writer for both.
VeskRuntimeBridge::Lent::Lent(VeskRuntimeBridge& b,
                              const std::shared_ptr<AgentGraphMemoryWriter>& writer)
    : bridge(b) {
  bridge.store_->set(writer);
}
// Runs on an exception too, so a turn that throws does not leave its writer behind in the kept
// bridge.
VeskRuntimeBridge::Lent::~Lent() {
  bridge.store_->set(nullptr);
}

// The lambda reads store_, so store_ has to be declared before runtime_ in the class, as members
// are initialised in that order. The writer is set only for the build and taken out again, because
// each turn lends its own.
VeskRuntimeBridge::VeskRuntimeBridge(std::shared_ptr<AgentGraphMemoryWriter> writer,
                                     std::uint32_t max_delegation_depth)
    : store_(std::make_shared<TurnWriterStore>()), runtime_([&] {
        store_->set(writer);
        auto built = build_runtime(store_, writer->agent_id(), max_delegation_depth);
        store_->set(nullptr);
        return built;
      }()) {}

VeskRuntimeBridge::~VeskRuntimeBridge() = default;

// The map's lock is held from the lookup through the build, so two turns asking for the same key
// cannot build two runtimes. An exception from the build passes to the caller and leaves nothing
// kept.
GraphMemoryResult<std::shared_ptr<VeskRuntimeBridge>> VeskRuntimeBridge::graph_writer_bridge(
    const std::shared_ptr<AgentGraphMemoryWriter>& writer, std::uint32_t max_agent_call_depth) {
  // The writer lets go of an agent's graph without knowing of the runtimes kept over it: before
  // the first is kept, it is asked to let go of them too.
  static const bool released_with_their_graph = [] {
    on_agent_graph_release(&VeskRuntimeBridge::release);
    return true;
  }();
  (void)released_with_their_graph;
  auto& kept = kept_bridges();
  auto& counters = vesk_runtime_bridge_counter_values();
  const std::lock_guard lock(kept.mutex);
  const auto key = std::pair{writer->graph_file(), max_agent_call_depth};
  if (auto found = kept.bridges.find(key); found != kept.bridges.end()) {
    counters.cache_hits.fetch_add(1);
    return found->second;
  }
  // Counted before the build is tried, so a turn turned away by a busy store counts as a miss, and
  // so does its next attempt.
  counters.cache_misses.fetch_add(1);
  // The runtime's state is read from the graph while the store is this thread's; a store in use
  // elsewhere is not waited for, so the turn never stalls behind another agent task here.
  std::shared_ptr<VeskRuntimeBridge> bridge;
  if (!writer->try_with_store([&](vesk::memory::GraphMemoryStore&) {
        bridge = std::make_shared<VeskRuntimeBridge>(writer, max_agent_call_depth);
      })) {
    return std::unexpected(GraphMemoryError::busy(std::string(kBridgeStoreHeld)));
  }
  // Reached only after a successful build; a busy store keeps no entry and a later turn tries
  // again.
  kept.bridges.emplace(key, bridge);
  return bridge;
}

// Drops the file's runtimes for every call depth. A turn still holding the shared pointer finishes
// on its old runtime, while the next lookup misses and builds a new one. It takes the map's lock,
// so it must not be called with that lock held.
void VeskRuntimeBridge::release(const std::filesystem::path& graph_file) {
  auto& kept = kept_bridges();
  const std::lock_guard lock(kept.mutex);
  std::erase_if(kept.bridges, [&](const auto& entry) { return entry.first.first == graph_file; });
}

// Errors the runtime returns come back as they are, but exceptions are not caught here: the caller
// must handle them and decide whether the bridge may stay kept.
std::expected<RuntimeTurnResult, vr::VeskRuntimeError> run_vesk_runtime_turn(
    VeskRuntimeBridge& bridge, const std::shared_ptr<AgentGraphMemoryWriter>& writer,
    std::string_view message, const RuntimeTurnRequest& request) {
  // 1. The caller's frame with the vitals that are present.
  auto frame = request.frame;
  // A vital that is present replaces the same key in the caller's frame; an absent one leaves the
  // frame untouched.
  if (request.vitals_gate) frame["_vitals_gate"] = *request.vitals_gate;
  if (request.vitals_phase) frame["_vitals_phase"] = *request.vitals_phase;
  if (request.vitals_trust) {
    const double trust = *request.vitals_trust;
    // JSON has no NaN or infinity, so such a trust becomes null in the frame; the input's own
    // vitals_trust field still gets the raw value.
    frame["_vitals_trust"] = std::isfinite(trust) ? nlohmann::json(trust) : nlohmann::json(nullptr);
  }
  // 2. The runtime's input.
  vr::TurnInput input{.user_message = std::string(message),
                      .tools_invoked = request.tools_invoked,
                      .emit_targets = request.emit_targets,
                      .vitals_gate = request.vitals_gate,
                      .vitals_phase = request.vitals_phase,
                      .vitals_trust = request.vitals_trust,
                      .trace_event = request.trace_event,
                      .frame = std::move(frame),
                      .depth = request.depth};
  // 3-5. The turn under the bridge's lock; its error unchanged, else its summary.
  auto outcome = bridge.with_runtime(
      writer, [&](vr::VeskRuntime& runtime) { return vr::run_turn(runtime, std::move(input)); });
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return build_runtime_turn_result(*outcome, request);
}

RuntimeTurnResult build_runtime_turn_result(const vr::TurnOutcome& outcome,
                                            const RuntimeTurnRequest& request) {
  const auto& turn = outcome.result;
  RuntimeTurnResult result;
  result.output = fmt::format("[vesk-runtime] turn finished (episode_id={}, status={}, steps={})",
                              base::to_string(turn.episode_id), vr::turn_status_text(turn.status),
                              turn.steps_executed);
  result.tool_calls = request.tools_invoked;
  for (const auto& patch : turn.patch_dispatch_results) {
    // Adapter names join the requested tools once each, in order of first use: tools {a} with
    // patches from a, g and g give {a, g}.
    if (patch.adapter_name && std::find(result.tool_calls.begin(), result.tool_calls.end(),
                                        *patch.adapter_name) == result.tool_calls.end()) {
      result.tool_calls.push_back(*patch.adapter_name);
    }
    // Stands outside the name check, so repeated adapters and patches without a name count as
    // well.
    if (patch.adapter_output) ++result.patch_dispatch_adapter_output_count;
  }
  // Keeps the list from being empty when no tool was requested and no patch named an adapter.
  if (result.tool_calls.empty()) result.tool_calls = {"turn"};
  result.delegation_to = request.delegation_to;
  // The runtime reports no tokens: a micro-dollar a step, never nothing.
  result.cost_estimate = std::max(turn.steps_executed * kCostPerStep, kLeastCost);
  result.turn_status = turn.status;
  result.warning_count = outcome.warnings.size();
  result.memory_context_recent_episodes = turn.memory_context.recent_episodes.size();
  result.memory_context_relevant_semantic = turn.memory_context.relevant_semantic.size();
  result.memory_context_active_patches = turn.memory_context.active_patches.size();
  result.patch_dispatch_count = turn.patch_dispatch_results.size();
  result.steps_executed = turn.steps_executed;
  result.partial_success = outcome.partial_success();
  result.has_extraction_report = turn.extraction_report.has_value();
  result.memory_context_has_persona_snapshot = turn.memory_context.persona_snapshot.has_value();

  // One of three lines is logged, and a non-OK status comes first: such a turn logs only its
  // warning count, even if it also counts as a partial success.
  if (turn.status.kind != vr::TurnStatus::Kind::Ok) {
    logger().warn("vesk-runtime: non-OK turn status",
                  {{"status", vr::turn_status_text(turn.status)},
                   {"partial_success", result.partial_success},
                   {"warning_count", result.warning_count}});
  } else if (!result.partial_success) {
    logger().debug(
        "vesk-runtime: structured bridge telemetry captured",
        {{"warning_count", result.warning_count},
         {"has_extraction_report", result.has_extraction_report},
         {"memory_context_recent_episodes", result.memory_context_recent_episodes},
         {"memory_context_relevant_semantic", result.memory_context_relevant_semantic},
         {"memory_context_active_patches", result.memory_context_active_patches},
         {"patch_dispatch_count", result.patch_dispatch_count},
         {"patch_dispatch_adapter_output_count", result.patch_dispatch_adapter_output_count}});
  } else {
    std::string warnings = "[";
    for (std::size_t i = 0; i < outcome.warnings.size(); ++i) {
      if (i > 0) warnings += ", ";
      warnings += vr::turn_warning_debug_text(outcome.warnings[i]);
    }
    warnings += "]";
    logger().warn("vesk-runtime: partial success", {{"warnings", warnings}});
  }
  logger().debug(
      "vesk-runtime: token-level LLM cost is unavailable — host maps steps_executed to a "
      "micro-USD estimate");
  return result;
}

// Logs the length of the output, not its text. The cost falls back to 0.0 only for a result that
// build_runtime_turn_result did not fill, as that one sets it in every case.
void runtime_turn_reply(std::string_view agent_name, const RuntimeTurnResult& result) {
  logger().info(
      "vesk-runtime-engine: EndTurn-shaped summary (no LLM stop_reason in vesk-runtime)",
      {{"agent", agent_name},
       {"output_len", result.output.size()},
       {"tool_calls", text::debug_quoted_list(result.tool_calls)},
       {"delegation_to", debug_optional(result.delegation_to)},
       {"cost_estimate", result.cost_estimate.value_or(0.0)},
       {"turn_status", vr::turn_status_text(result.turn_status)},
       {"partial_success", result.partial_success},
       {"warning_count", result.warning_count},
       {"has_extraction_report", result.has_extraction_report},
       {"memory_context_recent_episodes", result.memory_context_recent_episodes},
       {"memory_context_relevant_semantic", result.memory_context_relevant_semantic},
       {"memory_context_active_patches", result.memory_context_active_patches},
       {"memory_context_has_persona_snapshot", result.memory_context_has_persona_snapshot},
       {"patch_dispatch_count", result.patch_dispatch_count},
       {"patch_dispatch_adapter_output_count", result.patch_dispatch_adapter_output_count},
       {"steps_executed", result.steps_executed}});
}

// Each inner list is a pair starting with a string, which makes the JSON library build an object
// rather than an array. Output, tool calls, delegation and cost are left out.
nlohmann::json runtime_turn_telemetry(const RuntimeTurnResult& result) {
  return {{"turn_status", vr::turn_status_text(result.turn_status)},
          {"partial_success", result.partial_success},
          {"warning_count", result.warning_count},
          {"has_extraction_report", result.has_extraction_report},
          {"memory_context_recent_episodes", result.memory_context_recent_episodes},
          {"memory_context_relevant_semantic", result.memory_context_relevant_semantic},
          {"memory_context_active_patches", result.memory_context_active_patches},
          {"memory_context_has_persona_snapshot", result.memory_context_has_persona_snapshot},
          {"patch_dispatch_count", result.patch_dispatch_count},
          {"patch_dispatch_adapter_output_count", result.patch_dispatch_adapter_output_count},
          {"steps_executed", result.steps_executed}};
}

}  // namespace velmiros::runtime
