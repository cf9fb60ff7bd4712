// The JSON form of a workflow step's mode.
#include "velmiros/types/orchestration/workflow_step_mode.hpp"

#include <nlohmann/json.hpp>

namespace velmiros::types {

nlohmann::ordered_json step_mode_json(const StepMode& mode) {
  // A record written straight: the fields of a mode keep their declared order.
  using Json = nlohmann::ordered_json;
  using M = StepMode;
  return std::visit(
      [](const auto& m) -> Json {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, M::Sequential>) {
          return "sequential";
        } else if constexpr (std::is_same_v<T, M::FanOut>) {
          return "fan_out";
        } else if constexpr (std::is_same_v<T, M::Collect>) {
          return "collect";
        } else if constexpr (std::is_same_v<T, M::Conditional>) {
          return Json{{"conditional", {{"condition", m.condition}}}};
        } else if constexpr (std::is_same_v<T, M::Loop>) {
          return Json{{"loop", {{"max_iterations", m.max_iterations}, {"until", m.until}}}};
        } else {
          Json body = Json::object();
          body["max_iterations"] = m.max_iterations;
          body["tool_allowlist"] = m.tool_allowlist ? Json(*m.tool_allowlist) : Json(nullptr);
          body["allow_subagents"] = m.allow_subagents;
          body["max_tokens"] = m.max_tokens ? Json(*m.max_tokens) : Json(nullptr);
          return Json{{"adaptive", std::move(body)}};
        }
      },
      mode.value);
}

}  // namespace velmiros::types
