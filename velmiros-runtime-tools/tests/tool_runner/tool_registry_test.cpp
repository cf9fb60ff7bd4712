// The one lookup routes every tool name of both families to its own handler.
#include "velmiros/runtime/tool_runner/tool_registry.hpp"

#include <gtest/gtest.h>

#include "velmiros/runtime/tools/files/file_tools.hpp"
#include "velmiros/runtime/tools/files/workspace_action_tools.hpp"
#include "velmiros/runtime/tools/files/workspace_tools.hpp"
#include "velmiros/runtime/tools/process/process_tools.hpp"

namespace velmiros::runtime::tools {
namespace {

TEST(ToolRegistry, FindsHandlersOfBothFamiliesByName) {
  EXPECT_EQ(find_tool("file_read"), &file_read);
  EXPECT_EQ(find_tool("workspace_action"), &workspace_action);
  EXPECT_EQ(find_tool("script_run"), &script_run);
  EXPECT_EQ(find_tool("shell_exec"), &shell_exec);
  EXPECT_EQ(find_tool("docker_exec"), &docker_exec);
  for (const auto& tool : workspace_tools()) {
    EXPECT_EQ(find_tool(tool.name), tool.handler) << tool.name;
    EXPECT_EQ(find_process_tool(tool.name), nullptr) << tool.name;
  }
  EXPECT_EQ(find_tool("Script_run"), nullptr);
  EXPECT_EQ(find_tool(""), nullptr);
  EXPECT_NE(find_tool("script_detect"), nullptr);
}

}  // namespace
}  // namespace velmiros::runtime::tools
