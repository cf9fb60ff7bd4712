// The language MCP server's recommended next tools, each with its reason.
#include "velmiros/runtime/vesk_mcp/recommended_next_tools.hpp"

#include <nlohmann/json.hpp>

namespace velmiros::runtime {

// Supplies a fixed list of tool suggestions and turns such a list into JSON. The list serializer
// keeps the steps in their given order and passes each to the step serializer, so an empty list
// gives an empty array.
RecommendedNextTools default_recommended_next_tools() {
  return {1,
          {{"vesk_validate", "Strict check after edits"},
           {"vesk_compile", "IR before diff/impact"},
           {"vesk_ir_diff", "Blast radius vs prior IR when available"},
           {"vesk_run", "Execute only after validation + impact awareness"}}};
}

// A step without a reason gets no "reason" member at all, rather than a null one.
nlohmann::json serialize_recommended_tool_step(const RecommendedToolStep& step) {
  nlohmann::json out = nlohmann::json::object();
  out["tool"] = step.tool;
  if (step.reason) out["reason"] = *step.reason;
  return out;
}

nlohmann::json serialize_recommended_next_tools(const RecommendedNextTools& tools) {
  nlohmann::json steps = nlohmann::json::array();
  for (const auto& step : tools.steps) steps.push_back(serialize_recommended_tool_step(step));
  return {{"schema_version", tools.schema_version}, {"steps", std::move(steps)}};
}

}  // namespace velmiros::runtime
