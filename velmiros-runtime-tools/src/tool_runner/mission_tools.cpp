// The mission tool definitions, made once per process and copied per caller.
#include "velmiros/runtime/tool_runner/mission_tools.hpp"

#include <nlohmann/json.hpp>

namespace velmiros::runtime {
namespace {

using nlohmann::json;

// The single pair starts with a string, so the braces make an object: typed("string") gives
// {"type": "string"}.
json typed(std::string_view type) {
  return json{{"type", type}};
}

// properties must already be an object that maps each parameter to its schema. Names in required
// are not checked against it, so a misspelt one would ask for a parameter that is not described.
json object_schema(json properties, std::vector<std::string> required) {
  json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  // With nothing required the key is left out instead of being written as an empty list;
  // git_snapshot is such a case.
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

}  // namespace

namespace {

std::vector<types::ToolDefinition> make_mission_tool_definitions() {
  // Each entry is a name, a description and a schema. The nested braces rely on the JSON library
  // turning a list of pairs that all start with a string into an object, so a parameter must keep
  // the form of name, then schema. A parameter not named in the last list is optional, as
  // mission_id is for mission_assertion_check.
  return {
      {"mission_dispatch",
       "Load a mission subgraph, compute runnable DAG layers, and coordinate worker agents "
       "(idempotent when dry_run=true).",
       object_schema({{"mission_id", typed("string")},
                      {"dry_run", typed("boolean")},
                      {"worker_agent", typed("string")},
                      {"timeout_per_task", typed("integer")}},
                     {"mission_id"})},
      {"mission_handoff_record",
       "Persist a structured worker handoff and mark the feature completed.",
       object_schema({{"feature_id", typed("string")}, {"handoff", typed("object")}},
                     {"feature_id", "handoff"})},
      {"mission_assertion_check",
       "Load an assertion record and its verification steps for milestone validation.",
       object_schema({{"mission_id", typed("string")}, {"assertion_id", typed("string")}},
                     {"assertion_id"})},
      {"git_snapshot",
       "Create a lazy git stash snapshot for rollback (repo toplevel + stash sha + HEAD).",
       object_schema({{"path",
                       {{"type", "string"},
                        {"description", "Workspace path (defaults to agent workspace)"}}}},
                     {})},
      {"git_rollback",
       "Apply a previously captured FeatureSnapshot stash to roll back workspace state.",
       object_schema({{"snapshot", typed("object")}}, {"snapshot"})},
      {"ask_user",
       "Ask the human operator a blocking question (approval-gated; not in MISSION_FLOOR).",
       object_schema({{"question", typed("string")},
                      {"summary", typed("string")},
                      {"options", {{"type", "array"}, {"items", typed("string")}}},
                      {"timeout_secs", typed("integer")}},
                     {"question"})},
  };
}

}  // namespace

// Made once; the copies share their schemas.
std::vector<types::ToolDefinition> mission_tool_definitions() {
  // A local static is set up on the first call, and the language makes that happen once even with
  // several threads. It is const and returned by value, so a caller can add or drop entries in its
  // own list.
  static const std::vector<types::ToolDefinition> definitions = make_mission_tool_definitions();
  return definitions;
}

}  // namespace velmiros::runtime
