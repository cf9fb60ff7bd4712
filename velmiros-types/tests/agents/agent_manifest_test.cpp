// Reading agent manifests: defaults, every key, the errors and their places; the copy; the
// capabilities a manifest grants; the agent.toml location.
#include "velmiros/types/agents/agent_manifest.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmiros/test_support/test_data.hpp"

namespace velmiros::types {
namespace {

using test_support::read_test_file;

TEST(AgentManifest, DefaultManifest) {
  AgentManifest m = default_agent_manifest();
  EXPECT_EQ(m.name, "unnamed");
  EXPECT_EQ(m.version, "0.1.0");
  EXPECT_EQ(m.description, "");
  EXPECT_EQ(m.author, "");
  EXPECT_EQ(m.module, "builtin:chat");
  EXPECT_EQ(m.schedule, ScheduleMode{});
  EXPECT_EQ(m.model, default_model_config());
  EXPECT_EQ(m.resources, ResourceQuota{});
  EXPECT_EQ(m.priority, Priority::Normal);
  EXPECT_EQ(m.capabilities, ManifestCapabilities{});
  EXPECT_FALSE(m.profile || m.routing || m.autonomous || m.pinned_model || m.workspace ||
               m.exec_policy);
  EXPECT_TRUE(m.tools.empty() && m.metadata.empty() && m.fallback_models.empty());
  EXPECT_TRUE(m.generate_identity_files);
  EXPECT_TRUE(m.vesk_runtime_engine);
  EXPECT_FALSE(m.mission.enabled);
  EXPECT_EQ(m.terminal, TerminalManifestConfig{});
}

TEST(AgentManifest, LeftOutKeys) {
  auto empty = parse_agent_manifest_toml("");
  ASSERT_TRUE(empty);
  AgentManifest expected = default_agent_manifest();
  expected.vesk_runtime_engine = false;
  EXPECT_EQ(*empty, expected);

  // Keys are case-sensitive, and the model's keys have no place at the top level.
  auto named = parse_agent_manifest_toml(
      "name = \"scout\"\nprovider = \"openai\"\nsystem_prompt = \"x\"\nmax_tokens = 1\n"
      "Name = \"Other\"\n[unknown]\nanything = [1, { a = 2 }]\n");
  ASSERT_TRUE(named) << named.error().toml_text();
  expected.name = "scout";
  EXPECT_EQ(*named, expected);

  auto capital = parse_agent_manifest_toml("Name = \"scout\"");
  ASSERT_TRUE(capital);
  EXPECT_EQ(capital->name, "unnamed");
}

TEST(AgentManifest, ReadsEveryKey) {
  auto r = parse_agent_manifest_toml(read_test_file("agent_every_key.toml"));
  ASSERT_TRUE(r) << r.error().toml_text();
  const AgentManifest& m = *r;
  EXPECT_EQ(m.name, "researcher");
  EXPECT_EQ(m.description, "Finds sources,\nchecks them twice.");
  EXPECT_EQ(m.author, "C:\\Users\\ana");
  EXPECT_EQ(m.schedule, ScheduleMode{ScheduleMode::Periodic{"every 30m"}});
  EXPECT_EQ(m.model.temperature, 0.2f);
  EXPECT_EQ(m.model.system_prompt, "You research.\r\nTab\there.");
  ASSERT_EQ(m.fallback_models.size(), 2u);
  EXPECT_EQ(m.fallback_models[1].base_url, "http://127.0.0.1:11434");
  EXPECT_FALSE(m.fallback_models[1].api_key_env);
  EXPECT_EQ(m.resources.max_cost_per_month_usd, 100.25);
  EXPECT_EQ(m.priority, Priority::High);
  EXPECT_TRUE(m.capabilities.kvn_discover);
  EXPECT_EQ(m.profile, ToolProfile::Research);
  EXPECT_EQ(m.tools.at("web_fetch").params.at("headers"),
            (nlohmann::json{{"accept", "text/html"}}));
  EXPECT_TRUE(m.tools.at("odd.name").params.empty());
  EXPECT_EQ(m.metadata.at("owner"), (nlohmann::json{{"name", "Ana"}, {"since", 2021}}));
  EXPECT_EQ(m.metadata.at("history").size(), 2u);
  EXPECT_EQ(m.metadata.at("flags")[2]["three"], 3);
  EXPECT_EQ(m.tags[1], "it's \"quoted\"");
  EXPECT_EQ(m.routing->complex_threshold, 900u);
  EXPECT_EQ(m.autonomous->heartbeat_channel, "ops");
  EXPECT_EQ(m.workspace, std::filesystem::path("/home/ana/agents/researcher"));
  EXPECT_FALSE(m.generate_identity_files);
  EXPECT_EQ(m.exec_policy->shell_pid_guard, ShellPidGuardMode::Off);
  EXPECT_TRUE(m.vesk_runtime_engine);
  EXPECT_TRUE(m.mission.enabled);
  EXPECT_EQ(m.terminal.mode, "read_only");
}

// Each failure names what was wanted, the key path, and shows its line and column.
TEST(AgentManifest, Errors) {
  struct Case {
    std::string_view toml;
    std::string_view message;
    std::string_view path;
    std::uint32_t line;
  };
  const Case cases[] = {
      {"model = \"gpt-4o\"", "invalid type: string \"gpt-4o\", expected struct ModelConfig",
       "model", 1},
      {"priority = \"normal\"",
       "unknown variant `normal`, expected one of `Low`, `Normal`, `High`, `Critical`", "priority",
       1},
      {"profile = \"Coding\"",
       "unknown variant `Coding`, expected one of `minimal`, `coding`, `research`, `messaging`, "
       "`automation`, `full`, `custom`",
       "profile", 1},
      {"tags = [\"a\", 2]", "invalid type: integer `2`, expected a string", "tags", 1},
      {"[capabilities]\nnetwork = [\"a\", 1]", "invalid type: integer `1`, expected a string",
       "capabilities.network", 2},
      {"skills = [\"a\", 2]", "invalid type: integer `2`, expected a string", "skills", 1},
      {"name = 5", "invalid type: integer `5`, expected a string", "name", 1},
      {"generate_identity_files = \"yes\"", "invalid type: string \"yes\", expected a boolean",
       "generate_identity_files", 1},
      {"workspace = 1", "invalid type: integer `1`, expected path string", "workspace", 1},
      {"resources = \"big\"", "invalid type: string \"big\", expected struct ResourceQuota",
       "resources", 1},
      {"name = \"a\"\n\n[[fallback_models]]\nmodel = \"gpt\"\n", "missing field `provider`",
       "fallback_models", 3},
      {"[resources]\nmax_tool_calls_per_minute = -1", "invalid value: integer `-1`, expected u32",
       "resources.max_tool_calls_per_minute", 2},
      {"[tools.web_fetch]\nenabled = true\n", "missing field `params`", "tools.web_fetch", 1},
      {"[schedule]\nperiodic = {}\n", "missing field `cron`", "schedule.periodic", 2},
      {"[mission]\nenabled = \"true\"", "invalid type: string \"true\", expected a boolean",
       "mission.enabled", 2},
  };
  for (const auto& c : cases) {
    auto r = parse_agent_manifest_toml(c.toml);
    ASSERT_FALSE(r) << c.toml;
    EXPECT_EQ(r.error().message, c.message) << c.toml;
    EXPECT_EQ(r.error().dotted_path(), c.path) << c.toml;
    EXPECT_EQ(r.error().position.line, c.line) << c.toml;
    EXPECT_NE(r.error().toml_text().find(c.message), std::string::npos) << c.toml;
  }
}

TEST(AgentManifest, ListsAndMapsOfAnotherKindReadAsEmpty) {
  const std::string_view texts[] = {
      "tags = \"solo\"\nskills = \"web\"\nmcp_servers = 5\ntool_allowlist = true\n"
      "tool_blocklist = 1979-05-27\nfallback_models = \"gpt\"\nmetadata = \"x\"\ntools = \"t\"\n"
      "[capabilities]\nnetwork = \"*\"\ntools = {a = 1}\nshell = 2.5\nagent_spawn = true\n",
      "tools = [1, {a = 1}]\nmetadata = [1, \"x\"]\nskills = {a = [1]}\n"
      "capabilities = [\"*\", 7, [], {a = 1}, true, \"x\", 1979-05-27, false, 3]\n",
  };
  for (const auto text : texts) {
    auto r = parse_agent_manifest_toml(text);
    ASSERT_TRUE(r) << text << "\n" << r.error().message;
    EXPECT_TRUE(r->tags.empty() && r->skills.empty() && r->mcp_servers.empty()) << text;
    EXPECT_TRUE(r->tool_allowlist.empty() && r->tool_blocklist.empty()) << text;
    EXPECT_TRUE(r->fallback_models.empty() && r->metadata.empty() && r->tools.empty()) << text;
    EXPECT_TRUE(r->capabilities.network.empty() && r->capabilities.tools.empty()) << text;
    EXPECT_TRUE(r->capabilities.memory_read.empty() && r->capabilities.shell.empty()) << text;
    EXPECT_TRUE(r->capabilities.agent_spawn) << text;
  }
}

TEST(AgentManifest, ErrorTextShowsTheLine) {
  auto r = parse_agent_manifest_toml("name = \"a\"\n[model]\nmax_tokens = 4294967296\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().toml_text(),
            "TOML parse error at line 3, column 14\n"
            "  |\n"
            "3 | max_tokens = 4294967296\n"
            "  |              ^\n"
            "invalid value: integer `4294967296`, expected u32\n"
            "in `model.max_tokens`\n");

  auto syntax = parse_agent_manifest_toml("name = \"a\"\nname = \"b\"\n");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().position.line, 2u);
  EXPECT_NE(syntax.error().toml_text().find("2 | name = \"b\""), std::string::npos);
}

TEST(AgentManifest, PositionalForm) {
  auto doc = parse_json(R"(["scout", "1.0"])");
  ASSERT_TRUE(doc);
  auto r = read_value<AgentManifest>(*doc, kTextReading);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->name, "scout");
  EXPECT_EQ(r->version, "1.0");
  EXPECT_EQ(r->module, "builtin:chat");
  EXPECT_TRUE(r->generate_identity_files);
}

TEST(AgentManifest, CopyIsIndependent) {
  auto source = parse_agent_manifest_toml(read_test_file("agent_every_key.toml"));
  ASSERT_TRUE(source);
  AgentManifest copy = clone_agent_manifest(*source);
  EXPECT_EQ(copy, *source);
  AgentManifest original = copy;
  source->tags.push_back("later");
  source->metadata["owner"]["name"] = "Bo";
  source->tools["web_fetch"].params["follow"] = false;
  source->capabilities.network.clear();
  source->model.provider = "changed";
  EXPECT_EQ(copy, original);
}

TEST(ManifestToCapabilities, OwnTableOrTheProfile) {
  AgentManifest m;
  m.capabilities.tools = {"file_read"};
  m.capabilities.network = {"a.com"};
  m.profile = ToolProfile::Full;
  EXPECT_EQ(printed_capabilities(manifest_to_capabilities(m)),
            "[NetConnect(\"a.com\"), ToolInvoke(\"file_read\")]");

  m.capabilities = {};
  EXPECT_EQ(printed_capabilities(manifest_to_capabilities(m)),
            "[NetConnect(\"*\"), ToolInvoke(\"*\"), MemoryRead(\"*\"), MemoryWrite(\"self.*\"), "
            "AgentSpawn, AgentMessage(\"*\"), ShellExec(\"*\")]");

  // Non-empty lists and set flags of the own table replace the implied ones.
  m.profile = ToolProfile::Minimal;
  m.capabilities.shell = {"git"};
  m.capabilities.kvn_discover = true;
  auto caps = printed_capabilities(manifest_to_capabilities(m));
  EXPECT_NE(caps.find("ToolInvoke(\"browser_*\")"), std::string::npos);
  EXPECT_NE(caps.find("MemoryRead(\"self.*\")"), std::string::npos);
  EXPECT_NE(caps.find("ShellExec(\"git\"), KvnDiscover]"), std::string::npos);
  EXPECT_EQ(caps.find("AgentSpawn"), std::string::npos);

  m.profile.reset();
  EXPECT_EQ(printed_capabilities(manifest_to_capabilities(m)), "[ShellExec(\"git\"), KvnDiscover]");
}

TEST(AgentManifestFile, NamesThatCannotBeFolders) {
  auto ok = agent_manifest_file("/home/v/.velmiros", "scout");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, std::filesystem::path("/home/v/.velmiros/agents/scout/agent.toml"));
  const std::string_view refused[] = {
      "", ".", "..", "a/b", "..\\x", "/etc", std::string_view("a\0b", 3), "tab\there", "\x7f"};
  for (auto name : refused) {
    EXPECT_FALSE(agent_manifest_file("/home/v/.velmiros", name)) << name;
  }
  EXPECT_TRUE(agent_manifest_file("/h", "..."));
  EXPECT_TRUE(agent_manifest_file("/h", "r\xC3\xA9sum\xC3\xA9"));
}

}  // namespace
}  // namespace velmiros::types
