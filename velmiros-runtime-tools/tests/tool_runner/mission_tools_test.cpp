// The mission tool definitions: the six names in order and the schema details a model relies on.
#include "velmiros/runtime/tool_runner/mission_tools.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmiros::runtime {
namespace {

using nlohmann::json;

TEST(MissionTools, SixDefinitionsWithTheirSchemas) {
  const auto tools = mission_tool_definitions();
  std::vector<std::string> names;
  for (const auto& tool : tools) {
    names.push_back(tool.name);
    EXPECT_EQ(tool.input_schema["type"], "object") << tool.name;
    EXPECT_FALSE(tool.description.empty());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"mission_dispatch", "mission_handoff_record",
                                             "mission_assertion_check", "git_snapshot",
                                             "git_rollback", "ask_user"}));
  EXPECT_EQ(tools[0].input_schema["required"], json({"mission_id"}));
  EXPECT_EQ(tools[0].input_schema["properties"]["timeout_per_task"], json({{"type", "integer"}}));
  EXPECT_EQ(tools[1].input_schema["required"], json({"feature_id", "handoff"}));
  EXPECT_EQ(tools[2].input_schema["required"], json({"assertion_id"}));
  EXPECT_FALSE(tools[3].input_schema.contains("required"));
  EXPECT_EQ(tools[3].input_schema["properties"]["path"]["description"],
            "Workspace path (defaults to agent workspace)");
  EXPECT_EQ(tools[5].input_schema["properties"]["options"],
            json({{"type", "array"}, {"items", {{"type", "string"}}}}));
  EXPECT_EQ(tools[5].description,
            "Ask the human operator a blocking question (approval-gated; not in MISSION_FLOOR).");
}

}  // namespace
}  // namespace velmiros::runtime
