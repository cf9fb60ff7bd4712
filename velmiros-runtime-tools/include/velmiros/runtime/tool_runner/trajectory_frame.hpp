// The trajectory step that each tool call of a turn leaves in the turn's step list: which
// tool ran, how long it took, whether it failed, and the call's telemetry.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/memory/node_payloads.hpp"

namespace velmiros::runtime {

// The step record of the memory graph's trajectories.
using TrajectoryStep = vesk::memory::TrajectoryStep;

// The step list of one turn: one entry per call of a model reply, filled by the calls.
struct TrajectoryBuffer {
  std::mutex mutex;
  std::vector<std::optional<TrajectoryStep>> entries;
  // The frame variables of the run that collects this trajectory, given by its collector and
  // copied into every step. They travel with the run, never through the process environment,
  // which the agents of one daemon share.
  std::optional<velmiros::document::Value> frame_vars;
};

// Where one call writes its step.
struct TrajectorySlot {
  std::shared_ptr<TrajectoryBuffer> buffer;
  std::size_t index = 0;
};

// Puts `step` into entry `index`; a step for an index beyond the list is dropped.
void store_trajectory_step(TrajectoryBuffer& buffer, std::size_t index, TrajectoryStep step);

// The step of one finished call, written into its slot; nothing without a slot. The step
// carries the frame variables of the slot's buffer.
void record_tool_trajectory_frame(const std::optional<TrajectorySlot>& slot,
                                  std::string_view tool_name, std::string_view tool_use_id,
                                  std::chrono::steady_clock::time_point started,
                                  std::string_view content, bool is_error);

}  // namespace velmiros::runtime
