// Tool selection for a table of manifests, the pattern match, the mode filter and the prompt
// sections.
#include "velmiros/kernel/agents/agent_tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "velmiros/kernel/skills/kernel_skills.hpp"
#include "velmiros/runtime/prompt/prompt_builder.hpp"
#include "velmiros/runtime/prompt/workspace_context.hpp"
#include "velmiros/runtime/text_guards.hpp"
#include "velmiros/skills/skill_registry.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::kernel {
namespace {

// Only the name is set, with an empty description and an empty JSON object as schema, because the
// checks below look at names alone.
types::ToolDefinition tool(std::string name) {
  return {std::move(name), "", nlohmann::json::object()};
}

// Keeps the order of the input, so a comparison of the result with an expected list also checks
// the order in which tools are offered.
std::vector<std::string> names(const std::vector<types::ToolDefinition>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

// Mission tools and the disabled skill "off" are put in on every call. An expected list without
// them therefore shows that the selection left them out, not that they were missing from the
// sources.
ToolSources sample_sources(bool browser) {
  ToolSources s;
  for (const char* n : {"file_read", "file_write", "shell_exec", "web_search", "schedule_create",
                        "agent_list", "script_run", "memory_store", "browser_click"}) {
    s.builtins.push_back(tool(n));
  }
  s.mission_tools = {tool("mission_dispatch"), tool("ask_user")};
  // The first skill is enabled and the second is not, so off_tool must not turn up in any
  // selection.
  s.skills = std::make_shared<const std::vector<SkillSummary>>(
      std::vector<SkillSummary>{{"weather", "Weather", true, {tool("weather_now")}, {}},
                                {"off", "Disabled", false, {tool("off_tool")}, {}}});
  s.mcp_tools = {tool("mcp_vesk_vesk_run"), tool("mcp_github_search")};
  s.browser_enabled = browser;
  return s;
}

// The edit runs last, on a manifest whose exec policy is already cleared, so a case states only
// what differs from that starting point and may still set a policy of its own.
AgentEntry agent(std::function<void(types::AgentManifest&)> edit) {
  AgentEntry e;
  e.id = base::new_uuid_v4();
  e.name = "a";
  e.manifest.exec_policy.reset();
  edit(e.manifest);
  return e;
}

// The literal parts around each star must fit in order without sharing characters. For "ab*ba"
// against "aba", prefix and suffix need four characters and the name has three, so it fails.
// "a*b*c" against "acb" fails because the name does not end in c. A pattern without a star must
// cover the whole name, which is why "file_read" does not match "file_read_all".
TEST(ToolPatternTest, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"*", "anything", true},
      {"mcp_vesk_*", "mcp_vesk_vesk_run", true},
      {"mcp_vesk_*", "mcp_resource_read", false},
      {"FILE_READ", "file_read", true},
      {"  file_read ", "file_read", true},
      // Any Unicode white space around a pattern is trimmed, not only ASCII blanks.
      {"file_read\u00a0", "file_read", true},
      {"\u3000file_*\v", "file_list", true},
      {"ab*ba", "aba", false},  // prefix and suffix overlap
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "acb", false},
      {"*read*", "file_read_all", true},
      {"file_read", "file_read_all", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool_pattern_matches(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
  }
}

TEST(ToolListCompletionTest, DefaultsAreAddedOnlyToNonEmptyListsIgnoringCase) {
  // An empty list has to stay empty: with no servers named, the first selection case below still
  // offers the tools of both MCP servers, and adding defaults here would turn that into a
  // restriction.
  std::vector<std::string> empty;
  ensure_default_mcp_servers(empty);
  EXPECT_TRUE(empty.empty());
  // "VESK" already counts as the default server of that name, so only the other default is
  // appended and the caller's spelling is kept.
  std::vector<std::string> servers{"VESK"};
  ensure_default_mcp_servers(servers);
  EXPECT_EQ(servers, (std::vector<std::string>{"VESK", "google-workspace-mcp"}));
  std::vector<std::string> allow{"SHELL_EXEC"};
  ensure_baseline_tools(allow);
  // The given SHELL_EXEC takes the place of the baseline's shell_exec and is included in the 42.
  // The number has to change together with the baseline list.
  EXPECT_EQ(allow.size(), 42u);
  EXPECT_EQ(std::ranges::count(allow, "shell_exec"), 0);
}

// Each case narrows a different group of tools. Built-ins come first in the expected lists, then
// mission tools, skill tools and MCP tools, and the comparison fails if that order changes.
TEST(SelectAgentToolsTest, TableOfManifests) {
  struct Case {
    const char* label;
    // No value stands for an agent that is not known, which is different from a known agent with
    // an untouched manifest.
    std::optional<AgentEntry> entry;
    bool browser;
    bool missions;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"unknown agent: everything but browser, no mission tools",
       std::nullopt,
       false,
       false,
       {"file_read", "file_write", "shell_exec", "web_search", "schedule_create", "agent_list",
        "script_run", "memory_store", "weather_now", "mcp_vesk_vesk_run", "mcp_github_search"}},
      {"restricted to file_read: groups, MCP, browser, missions",
       agent([](auto& m) { m.capabilities.tools = {"FILE_READ"}; }),
       true,
       true,
       {"file_read", "schedule_create", "agent_list", "script_run", "browser_click",
        "mission_dispatch", "ask_user", "mcp_vesk_vesk_run", "mcp_github_search"}},
      {"star with minimal profile narrows built-ins only",
       agent([](auto& m) {
         // The star lets every name through, so the profile alone cuts the built-ins down to
         // file_read and file_write, while weather_now and both MCP tools stay.
         m.capabilities.tools = {"*"};
         m.profile = types::ToolProfile::Minimal;
       }),
       false,
       false,
       {"file_read", "file_write", "weather_now", "mcp_vesk_vesk_run", "mcp_github_search"}},
      {"allowlist keeps baseline, blocklist removes MCP",
       agent([](auto& m) {
         // Only web_search is named, yet file_read, shell_exec and others stay because the
         // baseline is added to a list that is not empty. memory_store and weather_now are in
         // neither and drop out.
         m.tool_allowlist = {"web_search"};
         m.tool_blocklist = {"mcp_*"};
       }),
       false,
       false,
       {"file_read", "file_write", "shell_exec", "web_search", "schedule_create", "agent_list",
        "script_run"}},
      {"exec deny removes the shell; skills filter; a server list keeps the language server",
       agent([](auto& m) {
         // The helper cleared the policy, so one must be created before its mode can be set.
         m.exec_policy = types::ExecPolicy{};
         m.exec_policy->mode = types::ExecSecurityMode::Deny;
         m.skills = {"other"};
         // Only github is named, but mcp_vesk_vesk_run is still expected because the default
         // servers are added to a non-empty list.
         m.mcp_servers = {"github"};
       }),
       false,
       true,
       {"file_read", "file_write", "web_search", "schedule_create", "agent_list", "script_run",
        "memory_store", "mission_dispatch", "ask_user", "mcp_vesk_vesk_run", "mcp_github_search"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(select_agent_tools(c.entry, sample_sources(c.browser), c.missions)), c.expected)
        << c.label;
  }
}

TEST(SelectAgentToolsTest, AgentModeNarrowsTheList) {
  // This is the list of the first table case: eight built-ins, one skill tool and two MCP tools,
  // eleven in all. Observe leaves none of them, Assist three and Full all eleven.
  auto all = select_agent_tools(std::nullopt, sample_sources(false), false);
  EXPECT_TRUE(tools_for_agent_mode(AgentMode::Observe, all).empty());
  EXPECT_EQ(names(tools_for_agent_mode(AgentMode::Assist, all)),
            (std::vector<std::string>{"file_read", "web_search", "agent_list"}));
  EXPECT_EQ(tools_for_agent_mode(AgentMode::Full, all).size(), all.size());
}

TEST(PromptSectionsTest, McpServersAreGroupedAndSkillsListed) {
  // The hyphen in the server name "my-server" becomes an underscore in tool names, so
  // "mcp_my_server_search" is listed as "search" under my_server. The tool of the other server is
  // not in the filter and is not counted.
  std::vector<types::ToolDefinition> mcp = {tool("mcp_my_server_search"),
                                            tool("mcp_my_server_fetch"), tool("mcp_other_x")};
  EXPECT_EQ(mcp_tools_prompt_section(mcp, {"my-server"}, {}),
            "\n\n--- Connected MCP Servers (2 tools) ---\n- my_server: 2 tools (search, fetch)\n"
            "MCP tools are prefixed with mcp_{server}_ and work like regular tools.\n");
  // Without tools there is no heading either, even when a server is named.
  EXPECT_EQ(mcp_tools_prompt_section({}, {"x"}, {}), "");
  auto fs = mcp_tools_prompt_section({tool("mcp_local_filesystem_read"), tool("mcp_vesk_run")}, {},
                                     {"local-filesystem", "vesk"});
  // The two server hints follow each other with no space or line break, and the search text spans
  // that joint to prove that both are present and in this order.
  EXPECT_NE(fs.find("directories by the user.VESK MCP: Prefer"), std::string::npos);

  std::vector<SkillSummary> skills = {{"plain", "No tools", true, {}, {}},
                                      {"off", "Disabled", false, {}, {}},
                                      {"tooled", "Has tools", true, {tool("a"), tool("b")}, {}}};
  // The count in the heading covers enabled skills only, and the tools bracket is left out for a
  // skill that has none.
  EXPECT_EQ(skills_prompt_section(skills, {}),
            "\n\n--- Available Skills (2) ---\n- plain: No tools\n- tooled: Has tools [tools: a, "
            "b]\nUse these skill tools when they match the user's request.");
  EXPECT_EQ(skills_prompt_section(skills, {"off", "unknown"}), "");
}

// The turn's skill prompt contexts are made only as far as the prompt reads them: the same
// prompt as from the whole text.
TEST(PromptSectionsTest, SkillContextsMadeForTheTurnGiveThePromptOfTheWholeTexts) {
  // The skills under test are inserted by hand and the bundled ones loaded by their own call, so
  // the directory need not exist.
  skills::SkillRegistry registry("/nonexistent", skill_tool_name_rules());
  skills::load_bundled_skills(registry);
  auto add = [&](std::string name, bool enabled, bool bundled, std::string context) {
    auto manifest = std::make_shared<skills::SkillManifest>();
    manifest->skill.name = name;
    manifest->skill.description = "Skill " + name;
    manifest->tools.provided.push_back({name + "_tool", "Its tool", R"({"type":"object"})"});
    manifest->prompt_context = std::move(context);
    // Skills not marked as bundled keep the manifest's default source, so the test covers both
    // kinds.
    if (bundled) manifest->source = skills::SkillSourceBundled{};
    registry.insert({std::move(manifest), "/skills/" + name, enabled});
  };
  std::string wide;  // characters of four bytes each: the prompt's cut reaches furthest
  for (int i = 0; i < 3000; ++i) wide += "\U0001F600";
  add("external", true, false, "## Steps\n" + wide);
  add("switched-off", false, true, "never shown");
  add("short", true, true, "# Use\nbriefly");
  // The whole section has to be longer than the reach. Otherwise the limited call further down
  // would cut nothing and the equal prompts would prove nothing.
  ASSERT_GT(skill_prompt_context_section(registry, {}).size(),
            runtime::escape_headings_capped_reach(runtime::kSkillPromptContextChars));

  const std::vector<std::vector<std::string>> filters = {
      {}, {"external"}, {"short", "switched-off"}, {"switched-off"}, {"unknown"}};
  for (const auto& filter : filters) {
    const std::string whole = skill_prompt_context_section(registry, filter);
    // The limit counts bytes, not characters: the result must be the exact byte prefix, even if it
    // ends inside a four-byte character. A limit beyond the end gives the whole text.
    for (std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{500}, whole.size()}) {
      EXPECT_EQ(skill_prompt_context_section(registry, filter, bytes), whole.substr(0, bytes));
    }
    runtime::PromptContext context;
    context.agent_name = "agent";
    context.skill_summary = skills_prompt_section(skill_summaries(registry), filter);
    context.skill_prompt_context = whole;
    const std::string prompt = runtime::build_system_prompt(context);
    // Only this field changes between the two prompts, so any difference would come from the
    // shortened context.
    context.skill_prompt_context = skill_prompt_context_section(
        registry, filter,
        runtime::escape_headings_capped_reach(runtime::kSkillPromptContextChars));
    EXPECT_EQ(runtime::build_system_prompt(context), prompt);
  }
}


// The walk by the library's path and status calls, as it was made before.
std::vector<std::filesystem::path> project_skill_dirs_by_status(const std::filesystem::path& start) {
  std::vector<std::filesystem::path> out;
  std::filesystem::path current = start;
  while (true) {
    // With an error code the status calls return false for a missing or unreadable path instead of
    // throwing, and the walk simply goes on.
    std::error_code ec;
    if (auto base = current / ".velmiros"; std::filesystem::is_directory(base, ec)) {
      // Skills come before droids within one folder, and nearer folders before farther ones.
      // Callers of this walk compare that order.
      for (const char* name : {"skills", "droids"}) {
        auto dir = base / name;
        if (std::filesystem::is_directory(dir, ec)) out.push_back(dir);
      }
    }
    // The parent is taken from the text of the path alone. "/" is its own parent and ends the
    // walk, "relative/start" ends after "relative", and an empty start is looked at once. A
    // trailing slash is dropped as a step of its own, so that folder is visited and listed twice.
    auto parent = current.parent_path();
    if (parent.empty() || parent == current) break;
    current = parent;
  }
  return out;
}

// Every start spelling and every change of the folders between two walks: the same folders, in
// the same order and spelling, as the library's calls find; a folder made or taken away since
// the last walk is seen by the next.
TEST(ProjectSkillDirsTest, TheSameFoldersAsTheLibraryCallsAfterEachChange) {
  test_support::TestDir dir;
  namespace fs = std::filesystem;
  const fs::path root = dir.path();
  const fs::path deep = root / "a" / "b" / "c";
  fs::create_directories(deep);
  // The changes build on one another and must run in this order. For example, the file named
  // "skills" can be written only after the folder of that name is removed, and its parent still
  // exists because droids was made there.
  const std::vector<std::function<void()>> changes = {
      [] {},
      [&] { fs::create_directories(deep / ".velmiros" / "skills"); },
      [&] { fs::create_directories(root / "a" / ".velmiros" / "droids"); },
      [&] { fs::create_directories(deep / ".velmiros" / "droids"); },
      [&] { fs::remove_all(deep / ".velmiros" / "skills"); },
      [&] { std::ofstream(deep / ".velmiros" / "skills") << "a file"; },
      [&] {
        fs::create_directories(root / "elsewhere" / "skills");
        // The link makes ".velmiros" under b lead to a folder elsewhere; a later change removes
        // only the link and leaves its target.
        fs::create_directory_symlink(root / "elsewhere", root / "a" / "b" / ".velmiros");
      },
      [&] { fs::remove(root / "a" / "b" / ".velmiros"); },
      [&] {
        // The folder has to go before a plain file can take its name.
        fs::remove_all(deep / ".velmiros");
        std::ofstream(deep / ".velmiros") << "a file";
      },
  };
  const std::string text = deep.string();
  // The spellings cover trailing and doubled slashes, a last part that does not exist, dot parts
  // that are not resolved, the root, a relative path and an empty one.
  const std::vector<fs::path> starts = {deep,
                                        text + "/",
                                        text + "//",
                                        root.string() + "//a/b//c",
                                        deep / "missing",
                                        deep / "." / "..",
                                        fs::path("/"),
                                        fs::path("relative/start"),
                                        fs::path()};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    changes[i]();
    for (const auto& start : starts) {
      EXPECT_EQ(project_skill_dirs(start), project_skill_dirs_by_status(start))
          << "change " << i << ", start " << start;
      // Through a memo: the looks kept from the last change's walk while nothing was reported.
      runtime::StampMemo memo;
      // Passing a memo may save looks at the disk but must not change the result.
      EXPECT_EQ(project_skill_dirs(start, &memo), project_skill_dirs_by_status(start))
          << "change " << i << ", start " << start << ", through a memo";
    }
  }
}

TEST(ProjectSkillDirsTest, FindsEveryFolderOnTheWayUpAndNothingElse) {
  test_support::TestDir dir;
  namespace fs = std::filesystem;
  const fs::path root = dir.path();
  const fs::path deep = root / "a" / "b" / "c" / "d";
  fs::create_directories(deep);
  auto folder = [](const fs::path& p) { fs::create_directories(p); };
  auto file = [](const fs::path& p) {
    // An output stream does not create missing folders, so the parent is made first.
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  };
  // d: both folders; c: a `.velmiros` that is a file; b: only droids, skills a file;
  // a: `.velmiros` a link to a folder holding skills; the root: an empty `.velmiros`.
  folder(deep / ".velmiros" / "skills");
  folder(deep / ".velmiros" / "droids");
  file(root / "a" / "b" / "c" / ".velmiros");
  folder(root / "a" / "b" / ".velmiros" / "droids");
  file(root / "a" / "b" / ".velmiros" / "skills");
  folder(root / "elsewhere" / "skills");
  // The expected path for this level goes through the link and is not resolved to the "elsewhere"
  // folder.
  fs::create_directory_symlink(root / "elsewhere", root / "a" / ".velmiros");
  folder(root / ".velmiros");
  const std::vector<fs::path> expected = {deep / ".velmiros" / "skills",
                                          deep / ".velmiros" / "droids",
                                          root / "a" / "b" / ".velmiros" / "droids",
                                          root / "a" / ".velmiros" / "skills"};
  const auto found = project_skill_dirs(deep);
  // Folders above the test's own directory are the machine's: only those below are compared.
  std::vector<fs::path> below;
  for (const auto& path : found) {
    // The added slash keeps out a neighbouring folder whose name merely begins with the test
    // directory's name.
    if (path.string().starts_with(root.string() + "/")) below.push_back(path);
  }
  EXPECT_EQ(below, expected);
  // A start that does not exist finds the folders above it.
  EXPECT_EQ(project_skill_dirs(deep / "missing").size(), found.size());
}

}  // namespace
}  // namespace velmiros::kernel
