// Trajectory steps of tool calls.
#include "velmiros/runtime/tool_runner/trajectory_frame.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/runtime/text_guards.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime {

void store_trajectory_step(TrajectoryBuffer& buffer, std::size_t index, TrajectoryStep step) {
  std::lock_guard lock(buffer.mutex);
  if (index >= buffer.entries.size()) return;
  buffer.entries[index] = std::move(step);
}

void record_tool_trajectory_frame(const std::optional<TrajectorySlot>& slot,
                                  std::string_view tool_name, std::string_view tool_use_id,
                                  std::chrono::steady_clock::time_point started,
                                  std::string_view content, bool is_error) {
  if (!slot || !slot->buffer) return;
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const std::uint64_t duration_ms =
      elapsed.count() < 0
          ? 0
          : static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  TrajectoryStep step;
  step.step_id = "s_" + std::to_string(slot->index) + "_" + std::string(tool_use_id);
  step.timestamp_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  step.adapter = "builtin";
  step.operation = std::string(tool_name);
  step.duration_ms = duration_ms;
  step.success = !is_error;
  if (is_error)
    step.error = std::string(content.substr(0, text::floor_char_boundary(content, 512)));
  {
    std::lock_guard lock(slot->buffer->mutex);
    step.frame_vars = slot->buffer->frame_vars;
  }
  step.tool_telemetry = document::from_json(
      nlohmann::json{{"content_len", static_cast<std::uint64_t>(char_count(content))},
                     {"duration_ms", duration_ms},
                     {"is_error", is_error},
                     {"tool", std::string(tool_name)},
                     {"tool_use_id", std::string(tool_use_id)}});
  store_trajectory_step(*slot->buffer, slot->index, std::move(step));
}

}  // namespace velmiros::runtime
