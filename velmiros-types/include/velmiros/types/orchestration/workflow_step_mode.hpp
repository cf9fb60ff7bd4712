// How a workflow step runs (`StepMode`), and the JSON form in which the workflow detail writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmiros::types {

struct StepMode {
  struct Sequential {
    bool operator==(const Sequential&) const = default;
  };
  struct FanOut {
    bool operator==(const FanOut&) const = default;
  };
  struct Collect {
    bool operator==(const Collect&) const = default;
  };
  struct Conditional {
    std::string condition;
    bool operator==(const Conditional&) const = default;
  };
  struct Loop {
    std::uint32_t max_iterations = 0;
    std::string until;
    bool operator==(const Loop&) const = default;
  };
  struct Adaptive {
    std::uint32_t max_iterations = 0;
    std::optional<std::vector<std::string>> tool_allowlist;
    bool allow_subagents = false;
    std::optional<std::uint64_t> max_tokens;
    bool operator==(const Adaptive&) const = default;
  };

  std::variant<Sequential, FanOut, Collect, Conditional, Loop, Adaptive> value;
  bool operator==(const StepMode&) const = default;
};

// "sequential", "fan_out" or "collect"; otherwise an object with the single key of the mode's
// name holding every field of the mode in declaration order, absent ones as null.
nlohmann::ordered_json step_mode_json(const StepMode& mode);

}  // namespace velmiros::types
