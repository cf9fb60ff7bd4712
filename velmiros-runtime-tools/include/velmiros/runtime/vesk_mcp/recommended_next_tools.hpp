// Which tools of the agent language's MCP server to use next, each with a reason, as the
// language policy block reports it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velmiros::runtime {

struct RecommendedToolStep {
  std::string tool;
  std::optional<std::string> reason;  // left out of the JSON when absent
  bool operator==(const RecommendedToolStep&) const = default;
};

struct RecommendedNextTools {
  std::uint32_t schema_version = 1;
  std::vector<RecommendedToolStep> steps;
  bool operator==(const RecommendedNextTools&) const = default;
};

// The recommendation the system reports: validate, compile, diff, then run.
RecommendedNextTools default_recommended_next_tools();

// JSON objects: `schema_version` and `steps` (always, also when empty); a step's `tool` and its
// `reason` only when it has one.
nlohmann::json serialize_recommended_next_tools(const RecommendedNextTools& tools);
nlohmann::json serialize_recommended_tool_step(const RecommendedToolStep& step);

}  // namespace velmiros::runtime
