// The integration and MCP-server routes over a booted kernel and a real home: listing,
// validating, installing (template and custom), removing, reloading and reconnecting, with a
// small scripted MCP server as the integration's server, and the Google OAuth credentials.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "booted_api.hpp"
#include "velmiros/api/routes/integrations/integration_routes.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/extensions/builtin_integrations.hpp"
#include "velmiros/extensions/integration_template.hpp"
#include "velmiros/runtime/mcp/mcp_connection_list.hpp"

namespace velmiros::api::testing {
namespace {

using nlohmann::json;

// A stdio MCP server: two tools (one repository search, one calendar listing), calls echoed.
constexpr std::string_view kFakeServer = R"PY(
import json, sys
TOOLS = [{"name": "search_query", "description": "Search the code index"},
         {"name": "calendar_events", "description": "List calendar events"}]
for line in sys.stdin:
    try:
        m = json.loads(line)
    except Exception:
        continue
    if "id" not in m:
        continue
    method = m.get("method")
    if method == "initialize":
        r = {"protocolVersion": m.get("params", {}).get("protocolVersion", "2025-03-26"),
             "capabilities": {"tools": {}}, "serverInfo": {"name": "fake", "version": "1"}}
    elif method == "tools/list":
        r = {"tools": [dict(t, inputSchema={"type": "object"}) for t in TOOLS]}
    elif method == "tools/call":
        r = {"content": [{"type": "text", "text": "ok"}]}
    else:
        sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": m["id"],
                                     "error": {"code": -32601, "message": "unknown"}}) + "\n")
        sys.stdout.flush()
        continue
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": r}) + "\n")
    sys.stdout.flush()
)PY";

std::string python3() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    auto candidate = std::filesystem::path(dir) / "python3";
    if (std::filesystem::exists(candidate)) return std::filesystem::canonical(candidate).string();
  }
  return "/usr/bin/python3";
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class IntegrationRoutesTest : public BootedApiTest {
 protected:
  void SetUp() override {
    script_ = home_.path() / "fake_mcp.py";
    std::ofstream(script_) << kFakeServer;
  }

  // A custom template, not installed, in integrations.toml before the boot.
  void write_custom_template(const std::string& id) {
    std::ofstream(home_.path() / "integrations.toml")
        << "installed = []\n\n[[custom_templates]]\nid = \"" << id
        << "\"\nname = \"Local tools\"\ndescription = \"d\"\ncategory = \"data\"\n"
           "[custom_templates.transport]\ntype = \"stdio\"\ncommand = \""
        << python3() << "\"\nargs = [\"" << script_.string()
        << "\"]\n[[custom_templates.required_env]]\nname = \"LOCAL_TOKEN\"\nlabel = \"Token\"\n"
           "help = \"h\"\nis_secret = true\n";
  }

  json custom_payload(const std::string& id) const {
    return {
        {"id", id},
        {"name", "Echo tools"},
        {"transport", {{"type", "stdio"}, {"command", python3()}, {"args", {script_.string()}}}},
        {"env", json::array({{{"name", "ECHO_KEY"},
                              {"label", "Echo key"},
                              {"is_secret", true},
                              {"value", "echo-secret-value"}}})},
        {"timeout_secs", 20}};
  }

  HttpReply post(const std::string& target, const json& body) const {
    return call("POST", target, body.dump(), {"Content-Type: application/json"});
  }
  static json body(const HttpReply& reply) { return json::parse(reply.body); }

  std::filesystem::path script_;
};

TEST(McpServersReplyTest, ConfiguredAddressesAreShownWithoutTheirCredentials) {
  types::McpServerConfigEntry sse;
  sse.name = "remote";
  sse.transport.kind = types::McpTransportEntry::Sse{"https://mcp.example/sse?apikey=mk-live"};
  types::McpServerConfigEntry http;
  http.name = "other";
  http.transport.kind = types::McpTransportEntry::Http{"https://u:pw-live@mcp.example/mcp"};
  runtime::McpConnectionList none;
  const json reply = mcp_servers_reply({sse, http}, none);
  EXPECT_EQ(reply["configured"][0]["transport"]["url"], "https://mcp.example/sse?apikey=***");
  EXPECT_EQ(reply["configured"][1]["transport"]["url"], "https://***@mcp.example/mcp");
}

TEST_F(IntegrationRoutesTest, EmptyHomeListsNothingAndTheFixedPresets) {
  boot();
  auto installed = get("/api/integrations");
  ASSERT_EQ(installed.status, 200);
  EXPECT_EQ(body(installed), json({{"count", 0}, {"installed", json::array()}}));

  auto servers = body(get("/api/mcp/servers"));
  EXPECT_EQ(servers["total_configured"], 0);
  EXPECT_EQ(servers["total_connected"], 0);
  EXPECT_EQ(servers["repo_intelligence"]["schema_version"], 1);
  EXPECT_EQ(servers["repo_intelligence"]["workspace_profile"]["state"], "absent");
  EXPECT_TRUE(servers["repo_intelligence"]["workspace_profile"].contains("note"));
  // The agent-language tools in the order of their use.
  EXPECT_EQ(servers["repo_intelligence"]["vesk_tool_chain"][0],
            (nlohmann::json{{"tool", "vesk_validate"}, {"hint", "Strict check after edits"}}));
  EXPECT_EQ(servers["repo_intelligence"]["vesk_tool_chain"][3]["tool"], "vesk_run");
  EXPECT_EQ(servers["vesk_policy"]["impact_decision_balanced"], "allow_execute");
  EXPECT_EQ(servers["vesk_policy"]["impact_decision_strict"], "require_impact_first");
  EXPECT_EQ(servers["vesk_policy"]["recommended_next_tools"]["steps"].size(), 4u);

  auto presets = body(get("/api/integrations/mcp-presets"))["presets"];
  ASSERT_EQ(presets.size(), 6u);
  EXPECT_EQ(presets[2]["preset_id"], "postgres");
  EXPECT_EQ(presets[2]["integration_id"], "postgresql");
  EXPECT_EQ(presets[3]["subtitle"], "OAuth \u2014 use Connect flow when available");
  EXPECT_EQ(presets[4]["order"], 45);

  auto available = body(get("/api/integrations/available"));
  ASSERT_EQ(available["count"], available["integrations"].size());
  std::string previous;
  for (const auto& t : available["integrations"]) {
    EXPECT_LT(previous, t["id"].get<std::string>());
    previous = t["id"];
    EXPECT_FALSE(t["installed"]);
  }
  auto github = std::ranges::find_if(available["integrations"],
                                     [](const json& t) { return t["id"] == "github"; });
  ASSERT_NE(github, available["integrations"].end());
  EXPECT_EQ((*github)["category"], "Dev Tools");
  EXPECT_TRUE((*github)["has_oauth"].is_boolean());
  EXPECT_TRUE(std::ranges::any_of(available["integrations"],
                                  [](const json& t) { return t["has_oauth"] == false; }));
  EXPECT_EQ((*github)["required_env"][0]["name"], "GITHUB_PERSONAL_ACCESS_TOKEN");
}

TEST_F(IntegrationRoutesTest, InstallAndValidateRefusalsInTheirOwnWords) {
  boot();
  struct Case {
    const char* target;
    const char* body;
    int status;
    const char* error;
    const char* detail;
  };
  const Case cases[] = {
      {"/api/integrations/add", "{}", 400, "Missing integration id",
       "JSON body must include string 'id'."},
      {"/api/integrations/add", "[1]", 400, "Missing integration id", nullptr},
      {"/api/integrations/add", R"({"id":5})", 400, "Missing integration id", nullptr},
      {"/api/integrations/add", R"({"id":"nope"})", 404, "Integration install failed",
       "Unknown integration: 'nope'"},
      {"/api/integrations/add", R"({"id":"nope","env":{}})", 404, "Unknown integration",
       "Unknown integration: 'nope'"},
      {"/api/integrations/add", R"({"id":"github","config":null})", 400, "Invalid config map",
       "Expected JSON object"},
      {"/api/integrations/add", R"({"id":"github","env":{"X":1}})", 400, "Invalid env map",
       "Field 'X' must be a string"},
      {"/api/integrations/add", R"({"id":"github","config":{"BOGUS":"x"}})", 400,
       "Invalid integration fields",
       "TOML parse error: Unknown field 'BOGUS' for integration 'github'"},
      {"/api/integrations/validate", "{}", 400, "Missing integration id", nullptr},
      {"/api/integrations/validate", R"({"id":"nope"})", 404, "Unknown integration", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.body);
    auto reply = call("POST", c.target, c.body, {"Content-Type: application/json"});
    ASSERT_EQ(reply.status, c.status) << reply.body;
    auto answer = body(reply);
    EXPECT_EQ(answer["error"], c.error);
    if (c.detail) {
      EXPECT_EQ(answer["detail"], c.detail);
    }
  }
  auto hint = body(post("/api/integrations/validate", json::object()))["hint"];
  EXPECT_EQ(hint, "Use GET /api/integrations/mcp-presets for recommended IDs.");

  auto filesystem = body(post("/api/integrations/validate", {{"id", "filesystem"}}));
  EXPECT_FALSE(filesystem["ok"]);
  EXPECT_EQ(filesystem["field_errors"]["allowed_paths"],
            "Enter at least one absolute directory path (comma-separated).");
  auto complete = body(post("/api/integrations/validate",
                            {{"id", "filesystem"}, {"env", {{"allowed_paths", "/tmp"}}}}));
  EXPECT_TRUE(complete["ok"]);
  EXPECT_EQ(complete["field_errors"], json::object());
  // Nothing was installed by any of this.
  EXPECT_EQ(body(get("/api/integrations"))["count"], 0);
}

TEST_F(IntegrationRoutesTest, ATemplateInstallKeepsItsSecretInTheVaultAndConnectsItsServer) {
  write_custom_template("local-tools");
  boot();
  auto added = post("/api/integrations/add",
                    {{"id", "local-tools"}, {"config", {{"LOCAL_TOKEN", "tok-123-secret"}}}});
  ASSERT_EQ(added.status, 201) << added.body;
  auto reply = body(added);
  EXPECT_EQ(reply["mode"], "configured");
  EXPECT_EQ(reply["integration_status"], "ready");
  EXPECT_TRUE(reply["connected"]);
  EXPECT_EQ(reply["message"],
            "Local tools added. MCP tools will be available as mcp_local-tools_*.");
  // The secret given under `config` went to the vault, not into integrations.toml.
  const std::string file = read_file(home_.path() / "integrations.toml");
  EXPECT_NE(file.find("local-tools"), std::string::npos);
  EXPECT_EQ(file.find("tok-123-secret"), std::string::npos);
  EXPECT_EQ(kernel_->credential_source_label("LOCAL_TOKEN"), "vault");

  auto list = body(get("/api/integrations"));
  ASSERT_EQ(list["count"], 1);
  EXPECT_EQ(list["installed"][0]["status"], "ready");
  EXPECT_EQ(list["installed"][0]["tool_count"], 2);
  EXPECT_EQ(list["installed"][0]["category"], "Data");

  auto servers = body(get("/api/mcp/servers"));
  ASSERT_EQ(servers["total_connected"], 1);
  const auto& server = servers["connected"][0];
  EXPECT_EQ(server["name"], "local-tools");
  EXPECT_TRUE(server["calendar_capable"]);
  EXPECT_EQ(servers["configured"][0]["transport"]["type"], "stdio");
  EXPECT_FALSE(servers["configured"][0]["transport"].contains("url"));

  auto again = post("/api/integrations/add", {{"id", "local-tools"}, {"env", json::object()}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(body(again)["detail"], "Integration 'local-tools' already installed");
  auto legacy_again = post("/api/integrations/add", {{"id", "local-tools"}});
  EXPECT_EQ(legacy_again.status, 409);

  auto health = body(get("/api/integrations/health"));
  ASSERT_EQ(health["count"], 1);
  EXPECT_EQ(health["health"][0]["status"], "Ready");
  EXPECT_TRUE(health["health"][0]["last_ok"].is_string());
  EXPECT_EQ(health["health"][0]["last_error"], nullptr);
}

TEST_F(IntegrationRoutesTest, CustomServerAddReconnectRemove) {
  boot();
  auto payload = custom_payload("echo-tools");
  auto bad = post("/api/integrations/custom/add", {{"id", "github"}});
  ASSERT_EQ(bad.status, 400);
  EXPECT_EQ(body(bad)["error"], "Invalid custom MCP payload");
  EXPECT_FALSE(body(bad).contains("detail"));
  EXPECT_EQ(body(bad)["path"], "/api/integrations/custom/add");
  EXPECT_TRUE(body(bad)["field_errors"].contains("id"));

  auto checked = body(post("/api/integrations/custom/validate", payload));
  EXPECT_EQ(checked["id"], "echo-tools");
  EXPECT_TRUE(checked["ok"]);

  auto added = post("/api/integrations/custom/add", payload);
  ASSERT_EQ(added.status, 201) << added.body;
  EXPECT_EQ(body(added)["mode"], "custom");
  EXPECT_TRUE(body(added)["ok"]);
  EXPECT_TRUE(body(added)["connected"]);
  auto twice = post("/api/integrations/custom/add", payload);
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(body(twice)["error"], "Custom MCP install failed");

  // A reconnect replaces the one connection; the tools are listed once.
  for (int i = 0; i < 2; ++i) {
    auto reconnected = post("/api/integrations/echo-tools/reconnect", json::object());
    ASSERT_EQ(reconnected.status, 200) << reconnected.body;
    EXPECT_EQ(body(reconnected)["tool_count"], 2);
  }
  EXPECT_EQ(kernel_->mcp()->connections()->size(), 1u);
  EXPECT_EQ(kernel_->mcp()->tool_count(), 2u);

  auto reload = body(post("/api/integrations/reload", json::object()));
  EXPECT_EQ(reload, json({{"new_connections", 0}, {"status", "reloaded"}}));

  auto removed = call("DELETE", "/api/integrations/echo-tools");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(body(removed), json({{"id", "echo-tools"}, {"status", "removed"}}));
  EXPECT_EQ(kernel_->mcp()->connections()->size(), 0u);
  EXPECT_EQ(kernel_->mcp()->tool_count(), 0u);
  EXPECT_EQ(body(get("/api/integrations/health"))["count"], 0);
  // Its template went with it.
  auto available = body(get("/api/integrations/available"))["integrations"];
  EXPECT_TRUE(
      std::ranges::none_of(available, [](const json& t) { return t["id"] == "echo-tools"; }));

  auto gone = call("DELETE", "/api/integrations/echo-tools");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(body(gone)["detail"], "Integration not installed: echo-tools");
  auto reconnect_gone = post("/api/integrations/echo-tools/reconnect", json::object());
  EXPECT_EQ(reconnect_gone.status, 404);
  EXPECT_EQ(body(reconnect_gone)["error"], "Integration not installed");
}

TEST_F(IntegrationRoutesTest, ATurnSeesTheReadinessAndPolicyAndRemembersAChange) {
  boot();
  ASSERT_EQ(post("/api/integrations/custom/add", custom_payload("echo-tools")).status, 201);
  for (int turn = 0; turn < 2; ++turn) {
    provider_.enqueue(test_support::ScriptedReply::of_text("noted"));
    auto sent = post("/api/agents/" + agent_ + "/message", {{"message", "hello"}});
    ASSERT_EQ(sent.status, 200) << sent.body;
  }
  const auto requests = provider_.requests();
  ASSERT_GE(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_NE(request.body.find("MCP tool readiness (host snapshot)"), std::string::npos);
    EXPECT_NE(request.body.find("VESK policy: context freshness is uncertain"), std::string::npos);
  }
  // The readiness is stored once and recorded once as a fact, not again for the same flags.
  auto stored = kernel_->memory()->kv().kv_get(*base::parse_uuid_any_form(agent_),
                                               "mcp_readiness_digest:" + agent_);
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE((**stored).contains("ready"));
  auto graph = get("/api/graph-memory?agent_id=" + agent_);
  ASSERT_EQ(graph.status, 200);
  std::size_t found = 0;
  const json nodes = body(graph)["nodes"];
  for (const auto& node : nodes) {
    if (node.dump().find("MCP readiness snapshot: ") != std::string::npos) ++found;
  }
  EXPECT_EQ(found, 1u) << graph.body.substr(0, 2000);
}

TEST_F(IntegrationRoutesTest, ALegacyInstallWhoseServerFailsIsAnError) {
  // The template's program does not exist: the install stands, the server is not connected.
  std::ofstream(home_.path() / "integrations.toml")
      << "installed = []\n\n[[custom_templates]]\nid = \"broken\"\nname = \"Broken\"\n"
         "description = \"d\"\ncategory = \"ai\"\n[custom_templates.transport]\n"
         "type = \"stdio\"\ncommand = \"/nonexistent/mcp-server\"\n";
  boot();
  auto added = post("/api/integrations/add", {{"id", "broken"}});
  ASSERT_EQ(added.status, 201) << added.body;
  EXPECT_EQ(body(added), json({{"connected", false},
                               {"id", "broken"},
                               {"message", "Integration 'broken' installed"},
                               {"mode", "legacy"},
                               {"status", "installed"}}));
  auto list = body(get("/api/integrations"));
  EXPECT_EQ(list["installed"][0]["status"], "error");
  auto health = body(get("/api/integrations/health"))["health"][0];
  EXPECT_TRUE(health["status"].get<std::string>().starts_with("Error: ")) << health;
  EXPECT_EQ(health["status"], "Error: " + health["last_error"].get<std::string>());

  auto reconnect = post("/api/integrations/broken/reconnect", json::object());
  ASSERT_EQ(reconnect.status, 500);
  EXPECT_EQ(body(reconnect)["error"], "Integration reconnect failed");
  EXPECT_TRUE(
      body(reconnect)["detail"].get<std::string>().starts_with("Reconnect failed for 'broken': "));
  health = body(get("/api/integrations/health"))["health"][0];
  EXPECT_TRUE(health["reconnecting"]);
  EXPECT_EQ(health["reconnect_attempts"], 1);
}

// A provider key saved through its route reaches the servers that take its variable: each is
// connected anew, so that its child starts with the new value.
TEST_F(IntegrationRoutesTest, AProviderKeyReconnectsTheServersThatTakeItsVariable) {
  boot([&](types::KernelConfig& config) {
    types::McpServerConfigEntry keyed;
    keyed.name = "keyed";
    keyed.transport.kind = types::McpTransportEntry::Stdio{python3(), {script_.string()}};
    keyed.env = {"MY_LLM_API_KEY"};
    config.mcp_servers.push_back(std::move(keyed));
  });
  kernel_->mcp()->connect_configured_mcp_servers({});
  ASSERT_EQ(kernel_->mcp()->connections()->size(), 1u);
  const auto first = kernel_->mcp()->connections()->snapshot().front();

  auto saved = post("/api/providers/my-llm/key", {{"key", "k1"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  // The reconnect runs in the background; the route does not wait for it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto current = first;
  while (current == first && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto listed = kernel_->mcp()->connections()->snapshot();
    if (!listed.empty()) current = listed.front();
  }
  EXPECT_NE(current.get(), first.get()) << "the server was not connected anew";
  EXPECT_EQ(current->name(), "keyed");
  base::process_env().remove("MY_LLM_API_KEY");
}

TEST_F(IntegrationRoutesTest, GoogleOAuthCredentialsGoToSecretsVaultAndEnvironment) {
  boot();
  auto missing = post("/api/integrations/google-workspace/oauth", json::object());
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(body(missing)["error"], "Missing client id");
  auto long_key_wins = post("/api/integrations/google-workspace/oauth",
                            {{"GOOGLE_OAUTH_CLIENT_ID", 5}, {"client_id", "fine"}});
  EXPECT_EQ(long_key_wins.status, 400);

  auto saved = post("/api/integrations/google-workspace/oauth",
                    {{"client_id", " abc "}, {"client_secret", "s3cret"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_TRUE(body(saved)["ok"]);
  const auto secrets_env = home_.path() / "secrets.env";
  EXPECT_NE(read_file(secrets_env).find("GOOGLE_OAUTH_CLIENT_ID=abc\n"), std::string::npos);
  EXPECT_NE(read_file(secrets_env).find("GOOGLE_OAUTH_CLIENT_SECRET=s3cret"), std::string::npos);
  EXPECT_EQ(base::process_env().get("GOOGLE_OAUTH_CLIENT_ID"), "abc");
  EXPECT_EQ(kernel_->credential_source_label("GOOGLE_OAUTH_CLIENT_SECRET"), "vault");

  auto cleared = post("/api/integrations/google-workspace/oauth",
                      {{"client_id", "abc"}, {"client_secret", 7}});
  ASSERT_EQ(cleared.status, 200);
  EXPECT_EQ(read_file(secrets_env).find("GOOGLE_OAUTH_CLIENT_SECRET"), std::string::npos);
  EXPECT_FALSE(base::process_env().get("GOOGLE_OAUTH_CLIENT_SECRET"));

  auto newline = post("/api/integrations/google-workspace/oauth", {{"client_id", "a\nb"}});
  EXPECT_EQ(newline.status, 500);
  EXPECT_EQ(body(newline)["error"], "Failed to write GOOGLE_OAUTH_CLIENT_ID");
  base::process_env().remove("GOOGLE_OAUTH_CLIENT_ID");
}

TEST(IntegrationEnvSplit, SecretsGoToTheSecretMapWhereverTheyCameFrom) {
  extensions::IntegrationTemplate tmpl;
  tmpl.required_env = {{"TOKEN", "Token", "", true, std::nullopt},
                       {"HOST", "Host", "", false, std::nullopt}};
  auto [secrets, settings] =
      split_integration_env(tmpl, {{"HOST", "env-host"}, {"allowed_paths", "/a"}, {"UNKNOWN", "x"}},
                            {{"TOKEN", "cfg-token"}, {"HOST", "cfg-host"}, {"other", "y"}});
  EXPECT_EQ(secrets, (std::map<std::string, std::string>{{"TOKEN", "cfg-token"}}));
  EXPECT_EQ(settings, (std::map<std::string, std::string>{
                          {"HOST", "env-host"}, {"allowed_paths", "/a"}, {"other", "y"}}));
}

}  // namespace
}  // namespace velmiros::api::testing
