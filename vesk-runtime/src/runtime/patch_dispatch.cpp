// Patch dispatch: the checks of a patch node, its adapter's run and the fitness written back.
#include "vesk/runtime/runtime/patch_dispatch.hpp"

#include <chrono>

#include "velmiros/base/log/log.hpp"

namespace vesk::runtime {

namespace {

namespace vm = vesk::memory;

// Runs the active patches of a turn one after another and raises the stored fitness of those that
// pass their checks. A node must be procedural, versioned, not retired and have its declared reads
// in the frame; then an adapter is run if one is found, and the new fitness is written to the
// store. Problems end up in the patch's own result, so one patch cannot stop the next, and failed
// store access also becomes a turn warning.
constexpr float kDefaultFitness = 0.5f;
constexpr float kFitnessKeeps = 0.8f;
constexpr float kFitnessRise = 0.2f;

const velmiros::base::Logger& logger() {
  static const velmiros::base::Logger log("vesk_runtime::runtime");
  return log;
}

// An adapter registered under the patch's own label wins over the general graph adapter; null
// means neither is registered, and the patch then goes on without a run.
std::shared_ptr<PatchAdapter> find_adapter(const VeskRuntime& runtime, const std::string& label) {
  if (auto found = runtime.adapters.find(label); found != runtime.adapters.end()) {
    return found->second;
  }
  if (auto found = runtime.adapters.find(std::string(kGraphPatchAdapterName));
      found != runtime.adapters.end()) {
    return found->second;
  }
  return nullptr;
}

void run_adapter(PatchAdapter& adapter, const vm::VeskMemoryNode& node, const TurnFrame& frame,
                 PatchDispatchResult& result) {
  result.adapter_name = adapter.name();
  const auto started = std::chrono::steady_clock::now();
  auto output = adapter.execute(PatchDispatchContext{result.label, node, frame});
  const auto elapsed = std::chrono::steady_clock::now() - started;
  result.duration_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  if (output) {
    result.adapter_output = std::move(*output);
    logger().debug("adapter executed patch",
                   {{"label", result.label}, {"adapter", *result.adapter_name}});
  } else {
    // A failed run is only logged. The adapter's name and duration stay in the result, and
    // dispatch_one goes on to the fitness step.
    logger().warn("adapter execution failed — continuing as metadata dispatch",
                  {{"label", result.label},
                   {"adapter", *result.adapter_name},
                   {"error", output.error().text()}});
  }
}

// Steps 9 and 10: the node read back, its fitness set and written.
void write_back_fitness(VeskRuntime& runtime, const vm::Uuid& id, PatchDispatchResult& result) {
  // The raised value is set aside and the result put back to the old one, so that each early
  // return below reports an unchanged fitness.
  const float raised = result.fitness_after;
  result.fitness_after = result.fitness_before;
  // The node is read again by id so that the fitness is set on the stored row, not on the copy
  // taken when the memory context was compiled.
  auto read = runtime.cell.with_locked_store(
      [&](vm::GraphMemoryStore& store) { return store.read_node(id); });
  if (!read) {
    result.skip_reason = PatchSkipReason{PatchSkipReason::Kind::PersistFailed, read.error().text()};
    return;
  }
  // A row that has gone is a skip and not a store failure, so dispatch_patches adds no warning for
  // it.
  if (!*read) {
    result.skip_reason = PatchSkipReason{PatchSkipReason::Kind::MissingRead, "node_row"};
    return;
  }
  auto node = std::move(**read);
  if (auto* procedure = std::get_if<vm::ProceduralNode>(&node.node_type))
    procedure->fitness = raised;
  auto written = runtime.cell.with_locked_store(
      [&](vm::GraphMemoryStore& store) { return store.write_node(node); });
  if (!written) {
    result.skip_reason =
        PatchSkipReason{PatchSkipReason::Kind::PersistFailed, written.error().text()};
    return;
  }
  result.fitness_after = raised;
  // Set only after a successful write, and independent of the adapter's success.
  // Turn::patch_dispatch counts steps by this flag.
  result.dispatched = true;
  runtime.hooks->on_patch_fitness_updated(result.label, raised);
}

PatchDispatchResult dispatch_one(VeskRuntime& runtime, const vm::VeskMemoryNode& node,
                                 const TurnFrame& frame) {
  PatchDispatchResult result;
  const auto* procedure = std::get_if<vm::ProceduralNode>(&node.node_type);
  if (!procedure) {
    result.skip_reason = PatchSkipReason{PatchSkipReason::Kind::NotProcedural, {}};
    return result;
  }
  // The label chosen here is also the key for the adapter lookup and the prefix of warnings. It is
  // filled in with the fitness before the checks below, so skipped patches still carry both.
  result.label = procedure->label.empty() ? procedure->pattern_name : procedure->label;
  result.patch_version = procedure->patch_version;
  result.fitness_before = procedure->fitness.value_or(kDefaultFitness);
  result.fitness_after = result.fitness_before;
  if (procedure->patch_version == 0) {
    result.skip_reason = PatchSkipReason{PatchSkipReason::Kind::Unversioned, {}};
    return result;
  }
  if (procedure->retired) {
    result.skip_reason = PatchSkipReason{PatchSkipReason::Kind::Retired, {}};
    return result;
  }
  // The first declared name absent from the frame ends the check and is the one reported.
  for (const auto& name : procedure->declared_reads) {
    if (!frame.contains(name)) {
      result.skip_reason = PatchSkipReason{PatchSkipReason::Kind::MissingRead, name};
      return result;
    }
  }
  if (auto adapter = find_adapter(runtime, result.label))
    run_adapter(*adapter, node, frame, result);
  // The same rise whether the adapter succeeded, failed or was missing.
  result.fitness_after = result.fitness_before * kFitnessKeeps + kFitnessRise;
  write_back_fitness(runtime, node.id, result);
  return result;
}

}  // namespace

std::vector<PatchDispatchResult> dispatch_patches(VeskRuntime& runtime,
                                                  const std::vector<memory::VeskMemoryNode>& nodes,
                                                  const TurnFrame& frame,
                                                  std::vector<TurnWarning>& warnings) {
  std::vector<PatchDispatchResult> results;
  results.reserve(nodes.size());
  for (const auto& node : nodes) {
    auto result = dispatch_one(runtime, node, frame);
    if (result.skip_reason && result.skip_reason->kind == PatchSkipReason::Kind::PersistFailed) {
      // This reference points into result, so the log line and the warning must be made before
      // result is moved below.
      const auto& error = result.skip_reason->detail;
      logger().warn(
          "non-fatal turn write failed — continuing",
          {{"phase", turn_write_phase_name(TurnWritePhase::FitnessWriteBack)}, {"error", error}});
      warnings.push_back({result.label + ": " + error, TurnWritePhase::FitnessWriteBack});
    }
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace vesk::runtime
