// The prompt's tools section: tools grouped by category with hints, large MCP groups, special
// names, the tool strip, and kept texts against fresh ones.
#include "velmiros/runtime/prompt/tools_section.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "velmiros/types/tools/tool.hpp"

namespace velmiros::runtime {
namespace {

// Takes the vector by value so that a test can pass a braced list, or {} for no tools, and still
// hand tools_section a named vector.
std::string section(std::vector<std::string> tools) {
  return tools_section(tools);
}

TEST(ToolsSection, GroupsToolsByCategoryWithHints) {
  // With no tools even the heading is left out, so the result is an empty string and not a bare
  // title.
  EXPECT_EQ(section({}), "");
  // A name that fits no category goes under Other, and a tool without a hint is listed bare, with
  // no empty parentheses.
  EXPECT_EQ(section({"file_read", "document_extract"}),
            "## Your Tools\nYou have access to these capabilities:\n\n**Files**: file_read (read "
            "file contents)\n**Other**: document_extract");
  // Groups come out in alphabetical order whatever the order of the input: Agents leads although
  // agent_send is third. Within a group the input order stands, so web_search stays ahead of
  // web_fetch.
  EXPECT_EQ(section({"web_search", "skill_pdf", "agent_send", "file_write", "web_fetch"}),
            "## Your Tools\nYou have access to these capabilities:\n\n**Agents**: agent_send (send "
            "a message to another agent)\n**Files**: file_write (create or overwrite a file)\n"
            "**Skills**: skill_pdf\n**Web**: web_search (search the web for information), "
            "web_fetch (fetch a URL and get its content as markdown)");
}

TEST(ToolsSection, SummarisesLargeMcpGroups) {
  std::vector<std::string> tools;
  // 24 is the largest MCP group still listed name by name; the 25 names in `known` below already
  // get the summary.
  for (int i = 0; i < 24; ++i) tools.push_back("mcp_jira_tool" + std::to_string(i));
  const std::string listed = section(tools);
  EXPECT_TRUE(
      listed.ends_with("**MCP**: mcp_jira_tool0, mcp_jira_tool1, mcp_jira_tool2, "
                       "mcp_jira_tool3, mcp_jira_tool4, mcp_jira_tool5, mcp_jira_tool6, "
                       "mcp_jira_tool7, mcp_jira_tool8, mcp_jira_tool9, mcp_jira_tool10, "
                       "mcp_jira_tool11, mcp_jira_tool12, mcp_jira_tool13, mcp_jira_tool14, "
                       "mcp_jira_tool15, mcp_jira_tool16, mcp_jira_tool17, mcp_jira_tool18, "
                       "mcp_jira_tool19, mcp_jira_tool20, mcp_jira_tool21, mcp_jira_tool22, "
                       "mcp_jira_tool23"));
  // Put at the front because the examples follow input order: these two and then tool0 to tool5
  // make the eight names shown before the ellipsis. The counts add up as 1 + 1 + 24 = 26.
  tools.insert(tools.begin(), {"mcp_vesk_vesk_run", "mcp_google_workspace_mcp_send"});
  EXPECT_TRUE(section(tools).ends_with(
      "**MCP**: 26 MCP tool(s) — **full definitions are attached for native tool calling**.\n- "
      "VESK (`mcp_vesk_*`): 1\n- Google Workspace (`mcp_google_workspace_mcp_*`): 1\n- Other "
      "`mcp_*` namespaces: 24\nExamples: mcp_vesk_vesk_run, mcp_google_workspace_mcp_send, "
      "mcp_jira_tool0, mcp_jira_tool1, mcp_jira_tool2, mcp_jira_tool3, mcp_jira_tool4, "
      "mcp_jira_tool5 …"));

  // 13 + 12 = 25 names, all under the two named prefixes, so the count of other namespaces is zero
  // and its line must be absent.
  std::vector<std::string> known;
  for (int i = 0; i < 13; ++i) known.push_back("mcp_vesk_x" + std::to_string(i));
  for (int i = 0; i < 12; ++i) known.push_back("mcp_google_workspace_mcp_y" + std::to_string(i));
  const std::string summary = section(known);
  EXPECT_TRUE(summary.find("25 MCP tool(s)") != std::string::npos);
  EXPECT_TRUE(summary.find("Other `mcp_*`") == std::string::npos);
}

TEST(ToolsSection, CategoriesAndHintsOfSpecialNames) {
  // Category and hint are separate answers: this tool falls under Other and still has a hint.
  EXPECT_EQ(tool_category("apply_patch"), "Other");
  EXPECT_EQ(tool_hint("apply_patch"), "edit files using *** Begin Patch / *** End Patch format");
  EXPECT_EQ(tool_category("mcp_resource_read"), "MCP");
  EXPECT_EQ(tool_category("workspace_action_set"), "Processes");
  EXPECT_EQ(tool_category("channels_list"), "Scheduling & channels");
  EXPECT_EQ(tool_hint("browser_evaluate"), "run JavaScript on the page");
  EXPECT_EQ(tool_hint("mcp_vesk_vesk_compile"), "compile VESK source to IR JSON");
  EXPECT_EQ(tool_hint("mcp_vesk_vesk_import_csv"),
            "import a starter graph from the VESK ecosystem");
  // Any other name with the mcp_vesk_ prefix gets this general hint, while the specific names
  // above keep their own. Other MCP namespaces have no such fallback and give an empty hint.
  EXPECT_EQ(tool_hint("mcp_vesk_anything"),
            "VESK MCP tool (validate strict before run when editing graphs)");
  EXPECT_EQ(tool_hint("mcp_other_tool"), "");
  EXPECT_EQ(tool_hint("git_snapshot"), "");
}

TEST(ToolsSection, ToolStripKeepsAllButTheHeavyTools) {
  // The strip does not go by category or by a bare mcp_ prefix: web_fetch stays while web_search
  // goes, and mcp_resource_read stays. The last name lacks the underscore that ends the
  // mcp_google_workspace_mcp_ prefix, so it is kept too.
  for (std::string_view kept :
       {"web_fetch", "mcp_resource_read", "file_read", "mcp_google_workspace_mcp"}) {
    EXPECT_TRUE(survives_tool_strip(kept)) << kept;
  }
  for (std::string_view dropped : {"web_search", "shell_exec", "channel_send", "channel_stream",
                                   "mcp_vesk_vesk_run", "mcp_google_workspace_mcp_send"}) {
    EXPECT_FALSE(survives_tool_strip(dropped)) << dropped;
  }
  // The overload for a whole definition gives the same answers from the name alone, with the other
  // fields left at their defaults.
  EXPECT_FALSE(survives_tool_strip(types::ToolDefinition{.name = "channel_send"}));
  EXPECT_TRUE(survives_tool_strip(types::ToolDefinition{.name = "file_list"}));
}

// The kept texts are those made afresh: for the same list asked again, and for lists that
// differ from a kept one by a name added, taken away, moved or renamed, or only in how their
// names split (the key must tell "ab","c" from "a","bc").
TEST(ToolsSection, KeptTextsAreTheTextsMadeAfresh) {
  // 30 names are past the listing limit, so the summarised form is compared as well.
  std::vector<std::string> mcp;
  for (int i = 0; i < 30; ++i) mcp.push_back("mcp_jira_tool" + std::to_string(i));
  // The first list is asked twice in a row and again at the end, after other lists have come
  // between.
  const std::vector<std::vector<std::string>> lists = {
      {"file_read", "web_search", "agent_send"},
      {"file_read", "web_search", "agent_send"},
      {"file_read", "web_search", "agent_send", "shell_exec"},
      {"file_read", "web_search"},
      {"web_search", "file_read"},
      {"file_read", "web_fetch"},
      {"ab", "c"},
      {"a", "bc"},
      {"1:a"},
      {"a", ""},
      mcp,
      {},
      {"file_read", "web_search", "agent_send"},
  };
  // In the second round every list has been asked before, so a text kept under the wrong key would
  // show here.
  for (int round = 0; round < 2; ++round) {
    for (const auto& list : lists) {
      EXPECT_EQ(tools_section(list), build_tools_section(list)) << testing::PrintToString(list);
    }
  }
  // More lists than are kept.
  for (int i = 0; i < 600; ++i) {
    // The remainder gives 300 different lists, each asked twice with the 299 others in between: i
    // = 0 and i = 300 both ask for mcp_x_tool0.
    const std::vector<std::string> list = {"file_read", "mcp_x_tool" + std::to_string(i % 300)};
    ASSERT_EQ(tools_section(list), build_tools_section(list)) << i;
  }
}

}  // namespace
}  // namespace velmiros::runtime
