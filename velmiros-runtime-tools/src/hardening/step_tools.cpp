// Resolving the tools one step may use against the agent's own tools.
#include "velmiros/runtime/hardening/step_tools.hpp"

#include <algorithm>
#include <unordered_set>

namespace velmiros::runtime {
namespace {

using Resolution = StepToolResolution;

// The first name that is not available, or the whole list.
Resolution all_available(const std::unordered_set<std::string_view>& available,
                         const std::vector<std::string>& names) {
  // Stops at the first gap: for a, x, y with only a available the result is Missing{x}. An empty
  // list resolves to an empty List, and repeated names stay repeated.
  for (const auto& name : names) {
    if (!available.contains(name)) return {Resolution::Missing{name}};
  }
  return {Resolution::List{names}};
}

}  // namespace

StepToolResolution resolve_step_tools(
    const std::vector<types::ToolDefinition>& tools,
    const std::optional<std::map<std::string, std::vector<std::string>>>& aliases,
    const StepToolRequest& request) {
  // The views point into the names held by `tools`, which outlives this set.
  std::unordered_set<std::string_view> available;
  available.reserve(tools.size());
  for (const auto& tool : tools) available.insert(tool.name);
  // The list is looked at first, so `single` has no effect when both are set.
  if (request.list) return all_available(available, *request.list);
  if (request.single) {
    if (aliases && !aliases->empty()) {
      if (auto entry = aliases->find(*request.single); entry != aliases->end()) {
        // An alias is tried before the plain name, and one unavailable target makes the whole
        // alias Missing.
        return all_available(available, entry->second);
      }
    }
    return {Resolution::Single{*request.single}};
  }
  std::vector<std::string> names;
  for (const auto& tool : tools) {
    const bool core =
        std::find(kCoreToolSet.begin(), kCoreToolSet.end(), tool.name) != kCoreToolSet.end();
    // Names keep the order of `tools`; without core_set every tool passes.
    if (!request.core_set || core) names.push_back(tool.name);
  }
  return {Resolution::List{std::move(names)}};
}

}  // namespace velmiros::runtime
