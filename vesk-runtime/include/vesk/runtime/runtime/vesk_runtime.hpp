// The agent-language turn runtime of one agent: built over the agent's graph store, it restores
// its counters from the agent's runtime-state node and then takes each user turn through its
// phases (persona text, memory context, patch dispatch, episode with its links and routing,
// trajectory, the graph-extractor pass on its cadence, export, runtime state).
//
//   auto runtime = restore_runtime_state(config, GraphCell::owning(std::move(store)));
//   runtime.adapters["graph_patch"] = std::make_shared<GraphPatchAdapter>(callback);
//   auto outcome = run_turn(runtime, TurnInput{.user_message = "hi"});
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "vesk/runtime/graph_cell/graph_cell.hpp"
#include "vesk/runtime/persona/persona_pass.hpp"
#include "vesk/runtime/runtime/turn_records.hpp"

namespace vesk::runtime {

struct VeskRuntime {
  RuntimeConfig config;
  GraphExtractorTask extractor;
  std::optional<std::string> cached_persona;
  GraphCell cell;
  // Turns in progress; runtimes given the same counter see each other's turns.
  std::shared_ptr<std::atomic<std::uint32_t>> depth =
      std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<TurnHooks> hooks = std::make_shared<TurnHooks>();
  std::map<std::string, std::shared_ptr<PatchAdapter>> adapters;
  std::uint64_t turn_count = 0;
  std::uint64_t last_extraction_at_turn = 0;
};

// A runtime for the configuration's agent over the cell's store, with the counters and persona
// text of the agent's last runtime-state node; never fails (a load that fails is logged and the
// runtime starts fresh).
VeskRuntime restore_runtime_state(RuntimeConfig config, GraphCell cell);

// One turn. Fails only before any write (depth, agent, graph validation, persona and context
// reads); later failures come back as warnings of a partial success. A GraphCellFailure thrown
// by the cell ends the call.
std::expected<TurnOutcome, VeskRuntimeError> run_turn(VeskRuntime& runtime, TurnInput input);

}  // namespace vesk::runtime
