// The built-in catalogue: its order, its schemas (checked as JSON Schema with valijson), the
// tools a model may be offered, the tools that await their handler, and the sub-agent filter.
#include "velmiros/runtime/tool_runner/tool_catalogue.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
// As in the library: a schema valijson cannot read throws instead of aborting.
#define VALIJSON_USE_EXCEPTIONS 1
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validator.hpp>

#include "velmiros/runtime/tool_runner/tool_registry.hpp"

namespace velmiros::runtime {
namespace {

bool valid(const valijson::Schema& schema, const nlohmann::json& value) {
  valijson::Validator validator;
  valijson::adapters::NlohmannJsonAdapter adapter(value);
  return validator.validate(schema, adapter, nullptr);
}

// A value of the schema's type, for the positive check.
nlohmann::json example(const nlohmann::json& schema) {
  const auto& type = schema.at("type");
  const std::string first = type.is_array() ? type[0].get<std::string>() : type.get<std::string>();
  if (schema.contains("enum")) return schema["enum"][0];
  if (first == "string") return "x";
  if (first == "integer") return 1;
  if (first == "number") return 0.5;
  if (first == "boolean") return true;
  if (first == "array") return nlohmann::json::array({example(schema.at("items"))});
  nlohmann::json object = nlohmann::json::object();
  if (schema.contains("properties")) {
    for (const auto& [key, sub] : schema["properties"].items()) object[key] = example(sub);
  }
  return object;
}

void check_keywords(const nlohmann::json& schema, const std::string& where) {
  static const std::set<std::string> kDialect{
      "type", "properties", "required", "description", "items", "enum", "additionalProperties"};
  for (const auto& [key, value] : schema.items()) {
    EXPECT_TRUE(kDialect.contains(key)) << where << " uses " << key;
  }
  if (schema.contains("properties")) {
    for (const auto& [key, sub] : schema["properties"].items())
      check_keywords(sub, where + "." + key);
  }
  if (schema.contains("items")) check_keywords(schema["items"], where + "[]");
}

TEST(ToolCatalogueTest, EveryEntryIsAValidObjectSchemaThatAcceptsItsOwnExample) {
  const auto catalogue = builtin_tool_definitions();
  ASSERT_EQ(catalogue.size(), 98u);
  EXPECT_EQ(catalogue.front().name, "file_read");
  EXPECT_EQ(catalogue[9].name, "shell_exec");
  EXPECT_EQ(catalogue.back().name, "mcp_resource_read");
  std::set<std::string> names;
  std::size_t with_required = 0;
  for (const auto& definition : catalogue) {
    SCOPED_TRACE(definition.name);
    EXPECT_TRUE(names.insert(definition.name).second);
    EXPECT_GE(definition.description.size(), 38u);
    EXPECT_EQ(definition.description.find('\n'), std::string::npos);
    const auto& schema = definition.input_schema;
    ASSERT_EQ(schema.at("type"), "object");
    ASSERT_TRUE(schema.at("properties").is_object());
    check_keywords(schema, definition.name);
    if (schema.contains("required")) {
      ++with_required;
      for (const auto& name : schema["required"]) {
        EXPECT_TRUE(schema["properties"].contains(name.get<std::string>())) << name;
      }
    }
    valijson::Schema parsed;
    valijson::SchemaParser parser;
    valijson::adapters::NlohmannJsonAdapter adapter(schema);
    ASSERT_NO_THROW(parser.populateSchema(adapter, parsed));
    EXPECT_TRUE(valid(parsed, example(schema)));
    EXPECT_FALSE(valid(parsed, nlohmann::json::array()));
    if (schema.contains("required") && !schema["required"].empty()) {
      EXPECT_FALSE(valid(parsed, nlohmann::json::object()));
    }
  }
  EXPECT_EQ(with_required, 70u);
}

TEST(ToolCatalogueTest, SchemasRefuseWrongTypesAndTextsOutsideAnEnumeration) {
  const auto catalogue = builtin_tool_definitions();
  auto schema_of = [&](std::string_view name) -> nlohmann::json {
    for (const auto& d : catalogue) {
      if (d.name == name) return d.input_schema;
    }
    return nlohmann::json();
  };
  struct Case {
    std::string tool;
    nlohmann::json input;
    bool accepted;
  };
  const Case cases[] = {
      {"web_fetch", {{"url", "https://a.test"}, {"method", "POST"}}, true},
      {"web_fetch", {{"url", "https://a.test"}, {"method", "TRACE"}}, false},
      {"shell_exec", {{"command", 5}}, false},
      {"process_start", {{"command", "ls"}, {"env", {{"A", "b"}}}}, true},
      {"process_start", {{"command", "ls"}, {"env", {{"A", 1}}}}, false},
      {"agent_delegate",
       {{"task", "t"}, {"required_capabilities", {"web_fetch", {{"x", 1}}}}},
       true},
      {"agent_delegate", {{"task", "t"}, {"required_capabilities", {3}}}, false},
      {"process_list", {{"anything", 1}}, true},
      // A daemon's readiness probe needs the address it probes.
      {"script_run",
       {{"script", "server.py"}, {"health_check", {{"url", "http://127.0.0.1:8080/health"}}}},
       true},
      {"script_run", {{"script", "server.py"}, {"health_check", {{"timeout_seconds", 10}}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.input.dump());
    valijson::Schema parsed;
    valijson::SchemaParser parser;
    const auto schema = schema_of(c.tool);
    valijson::adapters::NlohmannJsonAdapter adapter(schema);
    parser.populateSchema(adapter, parsed);
    EXPECT_EQ(valid(parsed, c.input), c.accepted);
  }
}

TEST(ToolCatalogueTest, OnlyToolsOfBuiltFamiliesAreOffered) {
  const auto offered = available_tool_definitions();
  std::set<std::string> names;
  for (const auto& d : offered) {
    EXPECT_NE(tools::find_tool(d.name), nullptr) << d.name;
    names.insert(d.name);
  }
  for (const char* name : {"file_read",         "file_write",
                           "apply_patch",       "shell_exec",
                           "process_start",     "docker_exec",
                           "memory_store",      "knowledge_query",
                           "workspace_action",  "script_run",
                           "agent_send",        "task_claim",
                           "hand_list",         "orchestration_shared_merge",
                           "web_fetch",         "web_search",
                           "cron_create",       "schedule_create",
                           "event_publish",     "image_analyze",
                           "email_send",        "channel_send",
                           "mcp_resource_read", "system_time"}) {
    EXPECT_TRUE(names.contains(name)) << name;
  }
  // Every tool of the catalogue has its handler now.
  for (const auto& definition : builtin_tool_definitions()) {
    EXPECT_TRUE(names.contains(definition.name)) << definition.name;
  }
  EXPECT_TRUE(names.contains("browser_click"));
  EXPECT_EQ(tool_family("browser_click"), "browser");
  EXPECT_EQ(tool_family("git_rollback"), "missions");
  EXPECT_EQ(tool_family("no_such_tool"), "");
  // A family's prefix alone makes no tool.
  EXPECT_EQ(tool_family("file_no_such_tool"), "");
  EXPECT_EQ(tool_family("channel"), "");
}

// A tool awaits its handler exactly when the dispatcher would refuse it for want of one; the
// others (built tools, MCP and skill tools, patterns) are listed and named as they are.
TEST(ToolCatalogueTest, ToolsWithoutAHandlerAreTakenOutOfToolLists) {
  const std::vector<std::string> listed = {
      "file_read",        "browser_navigate", "browser_hover", "channel_send",      "shell_exec",
      "media_transcribe", "mission_dispatch", "mcp_*",         "mcp_vesk_vesk_run", "a_skill_tool"};
  EXPECT_EQ(tools_with_handlers(listed),
            (std::vector<std::string>{"file_read", "browser_navigate", "channel_send", "shell_exec",
                                      "media_transcribe", "mission_dispatch", "mcp_*",
                                      "mcp_vesk_vesk_run", "a_skill_tool"}));
}

// The texts given to a model name no tool that awaits its handler: such lines go, and a
// numbered list that lost items is numbered again.
TEST(ToolCatalogueTest, TextsLoseTheLinesThatNameToolsWithoutAHandler) {
  struct Case {
    const char* what;
    std::string text;
    bool names;
    std::string kept;
  };
  const Case cases[] = {
      {"no tool named", "Use file_read, then memory_store.\nKeep `mission_active_count`.\n", false,
       "Use file_read, then memory_store.\nKeep `mission_active_count`.\n"},
      {"a quoted tool without a handler", "Call `browser_hover`.", true, ""},
      {"a list that loses items",
       "Plan.\n\n1. Split.\n2. Run browser_hover.\n3. Check (browser_drag).\n"
       "4. Report.\n5. Done.\n",
       true, "Plan.\n\n1. Split.\n2. Report.\n3. Done.\n"},
      {"a list kept whole", "1. One.\n1. Again.", false, "1. One.\n1. Again."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names_tool_awaiting_handler(c.text), c.names) << c.what;
    EXPECT_EQ(without_lines_naming_tools_awaiting_handlers(c.text), c.kept) << c.what;
  }
}

TEST(ToolCatalogueTest, FilterRemovesExactlyTheSixSubAgentTools) {
  auto list = builtin_tool_definitions();
  filter_tool_definitions(list);
  ASSERT_EQ(list.size(), 92u);
  EXPECT_EQ(list[9].name, "shell_exec");
  EXPECT_EQ(list[10].name, "agent_list");
  std::vector<types::ToolDefinition> odd{{"Agent_send", "d", {}},     {"agent_send ", "d", {}},
                                         {"sessions_send", "d", {}},  {"agent_pool_spawn", "d", {}},
                                         {"agent_delegate", "d", {}}, {"agent_delegate", "d", {}}};
  filter_tool_definitions(odd);
  ASSERT_EQ(odd.size(), 4u);
  EXPECT_EQ(odd[3].name, "agent_pool_spawn");
}

// The tool list of an adaptive workflow step: the allow list narrows first (exact names, the
// list's own order), then the sub-agent tools go unless the step allows them.
TEST(ToolCatalogueTest, AdaptiveStepNarrowsTheTurnsToolList) {
  const std::vector<std::string> selected{"file_write", "agent_send", "file_read", "agent_delegate",
                                          "agent_list"};
  using Allow = std::optional<std::vector<std::string>>;
  struct Case {
    const char* what;
    Allow allowlist;
    bool allow_subagents;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {"nothing set keeps the selection", std::nullopt, true, selected},
      {"empty allow list narrows nothing",
       Allow(std::vector<std::string>{}),
       false,
       {"file_write", "file_read", "agent_list"}},
      {"allow list order does not matter; a listed sub-agent tool still goes",
       Allow(std::vector<std::string>{"file_read", "agent_send", "file_write"}),
       false,
       {"file_write", "file_read"}},
      {"sub-agent tools allowed",
       Allow(std::vector<std::string>{"agent_send", "file_read"}),
       true,
       {"agent_send", "file_read"}},
      {"names compare exactly",
       Allow(std::vector<std::string>{"File_Read", "file_read "}),
       true,
       {}},
  };
  for (const auto& c : cases) {
    std::vector<types::ToolDefinition> tools;
    for (const auto& name : selected) tools.push_back({name, "d", {}});
    narrow_tools_for_adaptive_step(tools, c.allowlist, c.allow_subagents);
    std::vector<std::string> names;
    for (const auto& tool : tools) names.push_back(tool.name);
    EXPECT_EQ(names, c.expected) << c.what;
  }
}

}  // namespace
}  // namespace velmiros::runtime
