// The import routes on a real server: a foreign home written by the test (JSON5 configuration
// with agents, channels and their secrets, a WhatsApp login folder, memory, a workspace,
// sessions, skill entries) imported over POST /api/migrate and read back through the system's
// own configuration and manifest readers; an older YAML home; the refusals as a table; and the
// scan and detect routes. HOME names a temporary folder that holds both homes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "api_test_server.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/document/toml_text.hpp"
#include "velmiros/types/agents/agent_manifest.hpp"
#include "velmiros/types/config/kernel_config.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test_support::write_file;
using testing::ApiTestServer;
using testing::HttpReply;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

constexpr const char* kForeignConfig = R"(// the foreign runtime's configuration
{
  agents: {
    defaults: {model: {primary: 'openai/gpt-4o', fallbacks: ['groq/llama-3']}, identity: 'Be brief.'},
    list: [
      {id: 'main', name: 'Main "Quoted" \\ Agent', model: 'claude/claude-opus',
       tools: {allow: ['read', 'Bash', 'teleport'], alsoAllow: ['web_search']},
       identity: 'Line one\nLine "two"\n[model]\nprovider = "evil"'},
      {id: 'relay', model: 'myproxy/m-1', tools: {profile: 'research'}},
      {id: '../escape'},
    ],
  },
  models: {providers: {myproxy: {baseUrl: 'https://proxy.example/v1'}}},
  channels: {
    telegram: {botToken: 'tg-secret value', dmPolicy: 'pairing', groupPolicy: 'mention',
               allowFrom: ['ann', 42]},
    slack: {enabled: false, botToken: 'never'},
    whatsapp: {authDir: 'credentials/wa'},
    teams: {appId: 'app-1', appPassword: 'pw', tenantId: 'tenant-1', allowFrom: ['bob']},
    irc: {host: 'irc.example', port: 6697, tls: true, nick: 'quill', channels: ['#a', '#b']},
    mattermost: {botToken: 'mm', baseUrl: 'https://mm.example'},
    feishu: {appSecret: 'fs', domain: 'lark'},
    imessage: {enabled: false},
    zulip: {},
  },
  skills: {entries: {a: {}, b: {}, c: {}}},
  cron: {jobs: []},
  memory: {backend: 'lance'},
}
)";

class MigrateRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_home_ = base::process_env().get("HOME");
    base::process_env().set("HOME", user_home_.path().string());
  }
  void TearDown() override {
    if (saved_home_) base::process_env().set("HOME", *saved_home_);
  }

  // Each import costs a fifth of an address's budget of the rate limiter: a table of imports
  // sends each from a loopback address of its own.
  HttpReply post(const std::string& target, const Json& body, std::string source_ip = "") {
    return server_.call({.method = "POST",
                         .target = target,
                         .headers = {"Content-Type: application/json"},
                         .body = body.dump(),
                         .source_ip = std::move(source_ip)});
  }

  fs::path foreign() const { return user_home_.path() / ".dunmarro"; }
  fs::path target() const { return user_home_.path() / ".velmiros"; }

  void write_json5_home() {
    write_file(foreign() / "dunmarro.json", kForeignConfig);
    write_file(foreign() / "credentials" / "wa" / "creds.json", "{}");
    fs::create_symlink("/etc/hostname", foreign() / "credentials" / "wa" / "planted");
    write_file(foreign() / "memory" / "main" / "MEMORY.md", "# Notes\nkeep\n");
    write_file(foreign() / "workspaces" / "main" / "src" / "app.py", "print(1)\n");
    write_file(foreign() / "sessions" / "s1.jsonl", "{}\n");
    write_file(foreign() / "sessions" / "s2.jsonl", "{}\n");
    write_file(foreign() / "sessions" / "notes.json", "{}");
    write_file(foreign() / "auth-profiles.json", "{}");
    write_file(target() / "config.toml", "# the user's own\n");
    write_file(target() / "secrets.env", "OTHER=1\n# note\nTELEGRAM_BOT_TOKEN=old\n\n");
  }

  test_support::TestDir user_home_;
  std::optional<std::string> saved_home_;
  ApiTestServer server_;
};

TEST_F(MigrateRoutesTest, AJson5HomeIsImportedEndToEndWithItsReport) {
  write_json5_home();
  auto reply = post("/api/migrate", {{"source", "dunmarro"},
                                     {"source_dir", foreign().string()},
                                     {"target_dir", target().string()}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json body = Json::parse(reply.body);
  EXPECT_EQ(body["status"], "completed");
  EXPECT_EQ(body["dry_run"], false);
  std::vector<std::string> imported;
  for (const auto& item : body["imported"]) {
    imported.push_back(item["kind"].get<std::string>() + " " + item["name"].get<std::string>());
  }
  EXPECT_EQ(
      imported,
      (std::vector<std::string>{
          "Secret TELEGRAM_BOT_TOKEN", "Channel telegram", "Secret whatsapp/credentials",
          "Channel whatsapp", "Secret TEAMS_APP_PASSWORD", "Channel teams", "Channel irc",
          "Secret MATTERMOST_TOKEN", "Channel mattermost", "Secret FEISHU_APP_SECRET",
          "Channel feishu", "Config dunmarro.json", "Agent main", "Agent relay",
          "Memory main/MEMORY.md", "Session main/workspace (1 files)", "Session 2 session files"}));
  EXPECT_EQ(body["imported_count"], imported.size());
  std::vector<std::string> skipped;
  for (const auto& item : body["skipped"]) skipped.push_back(item["name"].get<std::string>());
  EXPECT_EQ(skipped, (std::vector<std::string>{"imessage", "zulip", "../escape", "cron",
                                               "3 skill entries", "auth-profiles.json", "memory"}));
  EXPECT_EQ(body["skipped_count"], skipped.size());
  const auto warnings = body["warnings"].get<std::vector<std::string>>();
  auto warned = [&](std::string_view start) {
    return std::any_of(warnings.begin(), warnings.end(),
                       [&](const std::string& w) { return w.starts_with(start); });
  };
  EXPECT_TRUE(warned("WhatsApp Baileys credentials copied"));
  EXPECT_TRUE(warned("Existing config.toml backed up to "));
  EXPECT_TRUE(warned("Agent 'main': tool 'teleport' has no Marlquin equivalent and was skipped"));
  EXPECT_TRUE(
      warned("Agent 'relay': requests go to https://proxy.example/v1, which receives the "
             "key in MYPROXY_API_KEY"));
  EXPECT_TRUE(warned("Channel 'teams': its allowed senders (allowFrom) have no counterpart"));
  const std::string markdown = body["report_markdown"];
  EXPECT_EQ(markdown, read(target() / "migration_report.md"));
  EXPECT_NE(
      markdown.find("| Agent | main | " + (target() / "agents" / "main" / "agent.toml").string()),
      std::string::npos);

  // The configuration, read by the system's own reader: secrets only by their variables.
  const std::string config_text = read(target() / "config.toml");
  EXPECT_EQ(config_text.find("tg-secret"), std::string::npos);
  auto config = types::read_kernel_config(*document::parse_toml(config_text));
  ASSERT_TRUE(config) << config.error().config_text();
  EXPECT_EQ(config->default_model.provider, "openai");
  EXPECT_EQ(config->default_model.model, "gpt-4o");
  EXPECT_EQ(config->default_model.api_key_env, "OPENAI_API_KEY");
  const auto& channels = config->channels;
  ASSERT_TRUE(channels.telegram);
  EXPECT_EQ(channels.telegram->overrides.dm_policy, types::DmPolicy::Ignore);
  EXPECT_EQ(channels.telegram->overrides.group_policy, types::GroupPolicy::MentionOnly);
  EXPECT_FALSE(channels.slack);
  ASSERT_TRUE(channels.teams);
  EXPECT_EQ(channels.teams->app_id, "app-1");
  ASSERT_TRUE(channels.irc);
  EXPECT_EQ(channels.irc->nick, "quill");
  EXPECT_EQ(channels.irc->port, 6697);
  EXPECT_TRUE(channels.irc->use_tls);
  EXPECT_EQ(channels.irc->password_env, std::nullopt);
  ASSERT_TRUE(channels.mattermost);
  EXPECT_EQ(channels.mattermost->server_url, "https://mm.example");
  ASSERT_TRUE(channels.feishu);
  EXPECT_EQ(channels.feishu->region, "lark");
  EXPECT_NE(config_text.find("allowed_users = [\"ann\", \"42\"]"), std::string::npos)
      << config_text;
  EXPECT_NE(config_text.find("allowed_tenants = [\"tenant-1\"]"), std::string::npos);
  bool backed_up = false;
  for (const auto& entry : fs::directory_iterator(target())) {
    if (entry.path().filename().string().starts_with("config.toml.bak-")) {
      backed_up = read(entry.path()) == "# the user's own\n";
    }
  }
  EXPECT_TRUE(backed_up);

  // The secrets: replaced in place, quoted, the other lines kept, readable by the owner only.
  EXPECT_EQ(read(target() / "secrets.env"),
            "OTHER=1\n# note\nTELEGRAM_BOT_TOKEN=\"tg-secret value\"\n\n"
            "TEAMS_APP_PASSWORD=\"pw\"\nMATTERMOST_TOKEN=\"mm\"\nFEISHU_APP_SECRET=\"fs\"\n");
  struct stat info {};
  ASSERT_EQ(::stat((target() / "secrets.env").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);

  // The agents, read by the manifest reader: foreign texts come back unchanged.
  auto main = types::parse_agent_manifest_toml(read(target() / "agents" / "main" / "agent.toml"));
  ASSERT_TRUE(main) << main.error().config_text();
  EXPECT_EQ(main->name, "Main \"Quoted\" \\ Agent");
  EXPECT_EQ(main->model.provider, "anthropic");
  EXPECT_EQ(main->model.model, "claude-opus");
  EXPECT_EQ(main->model.system_prompt, "Line one\nLine \"two\"\n[model]\nprovider = \"evil\"\n");
  ASSERT_EQ(main->fallback_models.size(), 1U);
  EXPECT_EQ(main->fallback_models[0].provider, "groq");
  EXPECT_EQ(main->capabilities.tools,
            (std::vector<std::string>{"file_read", "shell_exec", "web_search"}));
  EXPECT_EQ(main->capabilities.shell, std::vector<std::string>{"*"});
  EXPECT_EQ(main->capabilities.network, std::vector<std::string>{"*"});
  auto relay = types::parse_agent_manifest_toml(read(target() / "agents" / "relay" / "agent.toml"));
  ASSERT_TRUE(relay) << relay.error().config_text();
  EXPECT_EQ(relay->model.provider, "myproxy");
  EXPECT_EQ(relay->model.base_url, "https://proxy.example/v1");
  EXPECT_EQ(relay->model.system_prompt, "Be brief.\n");
  EXPECT_FALSE(fs::exists(user_home_.path() / "escape"));

  // Memory, workspace, sessions and the WhatsApp login folder, whose planted link stays behind.
  EXPECT_EQ(read(target() / "agents" / "main" / "imported_memory.md"), "# Notes\nkeep\n");
  EXPECT_EQ(read(target() / "agents" / "main" / "workspace" / "src" / "app.py"), "print(1)\n");
  EXPECT_TRUE(fs::exists(target() / "imported_sessions" / "s2.jsonl"));
  EXPECT_FALSE(fs::exists(target() / "imported_sessions" / "notes.json"));
  EXPECT_EQ(read(target() / "credentials" / "whatsapp" / "creds.json"), "{}");
  EXPECT_FALSE(fs::exists(fs::symlink_status(target() / "credentials" / "whatsapp" / "planted")));
}

TEST_F(MigrateRoutesTest, ADryRunAnswersTheSameListsAndWritesNothing) {
  write_json5_home();
  const std::string before = read(target() / "secrets.env");
  auto reply = post("/api/migrate", {{"source", "dunmarro"},
                                     {"source_dir", foreign().string()},
                                     {"target_dir", (target() / "fresh").string()},
                                     {"dry_run", true}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json body = Json::parse(reply.body);
  EXPECT_EQ(body["dry_run"], true);
  EXPECT_EQ(body["imported_count"], 17);
  EXPECT_TRUE(body["report_markdown"].get<std::string>().starts_with(
      "# Migration Report: Dunmarro -> Marlquin (Dry Run)\n"));
  EXPECT_FALSE(fs::exists(target() / "fresh"));
  EXPECT_EQ(read(target() / "secrets.env"), before);
}

TEST_F(MigrateRoutesTest, AnOlderYamlHomeIsImportedOverTheRoute) {
  write_file(foreign() / "config.yaml", "provider: ollama\nmodel: llama3\n");
  write_file(foreign() / "agents" / "coder" / "agent.yaml", "name: Coder\ntool_profile: coding\n");
  write_file(foreign() / "messaging" / "irc.yaml", "");
  auto reply = post("/api/migrate", {{"source", "dunmarro"},
                                     {"source_dir", foreign().string()},
                                     {"target_dir", target().string()}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json body = Json::parse(reply.body);
  EXPECT_EQ(body["imported_count"], 3);
  auto config = types::read_kernel_config(*document::parse_toml(read(target() / "config.toml")));
  ASSERT_TRUE(config) << config.error().config_text();
  EXPECT_EQ(config->default_model.provider, "ollama");
  EXPECT_EQ(config->default_model.api_key_env, "");
  EXPECT_TRUE(config->channels.irc);
  auto coder = types::parse_agent_manifest_toml(read(target() / "agents" / "coder" / "agent.toml"));
  ASSERT_TRUE(coder) << coder.error().config_text();
  EXPECT_EQ(coder->name, "Coder");
}

TEST_F(MigrateRoutesTest, RefusalsAnswerWithTheirStatusAndTexts) {
  write_file(foreign() / "dunmarro.json", "{agents: {list: [{id: 5}]}}");
  write_file(user_home_.path() / "broken" / "gristane.json", "{");
  // Files the import refuses to read: a link to a device, and one past the size it reads.
  const fs::path device = user_home_.path() / "device" / "dunmarro.json";
  fs::create_directories(device.parent_path());
  fs::create_symlink("/dev/zero", device);
  const fs::path huge = user_home_.path() / "huge" / "dunmarro.json";
  write_file(huge, "");
  fs::resize_file(huge, (16u << 20) + 1);
  struct Case {
    Json body;
    long status;
    const char* error;
    std::string detail_start;
  };
  const std::string home = user_home_.path().string();
  const Case cases[] = {
      {{{"source", "Dunmarro"}, {"source_dir", home}, {"target_dir", home}},
       400,
       "Unknown migration source",
       "Unknown source 'Dunmarro'. Use 'dunmarro', 'langchain', or 'autogpt'."},
      {{{"source", "langchain"}, {"source_dir", "/x"}, {"target_dir", "/y"}},
       500,
       "Migration failed",
       "Unsupported source: LangChain migration is not yet supported. Coming soon!"},
      {{{"source", "autogpt"}, {"source_dir", "/x"}, {"target_dir", "/y"}},
       500,
       "Migration failed",
       "Unsupported source: AutoGPT migration is not yet supported."},
      {{{"source", "dunmarro"}, {"source_dir", home + "/missing"}, {"target_dir", home + "/t"}},
       500,
       "Migration failed",
       "Source directory not found: " + home + "/missing"},
      {{{"source", "dunmarro"}, {"source_dir", "/etc"}, {"target_dir", home + "/t"}},
       400,
       "Folder outside the home folder",
       "source_dir must lie inside the user's home folder: /etc"},
      {{{"source", "dunmarro"},
        {"source_dir", foreign().string()},
        {"target_dir", home + "/../out"}},
       400,
       "Folder outside the home folder",
       "target_dir must lie inside the user's home folder"},
      {{{"source", "dunmarro"}, {"source_dir", foreign().string()}, {"target_dir", home + "/t"}},
       500,
       "Migration failed",
       "JSON5 parse error: " + (foreign() / "dunmarro.json").string() +
           ": invalid type: integer `5`, expected a string"},
      {{{"source", "dunmarro"}, {"source_dir", home + "/broken"}, {"target_dir", home + "/t"}},
       500,
       "Migration failed",
       "JSON5 parse error: "},
      {{{"source", "dunmarro"}, {"source_dir", home + "/device"}, {"target_dir", home + "/t"}},
       400,
       "Source file refused",
       device.string() + " is not a regular file"},
      {{{"source", "dunmarro"}, {"source_dir", home + "/huge"}, {"target_dir", home + "/t"}},
       400,
       "Source file refused",
       huge.string() + " is larger than 16777216 bytes"},
  };
  int address = 10;
  for (const auto& c : cases) {
    auto reply = post("/api/migrate", c.body, "127.0.0." + std::to_string(address++));
    ASSERT_EQ(reply.status, c.status) << c.body.dump() << " " << reply.body;
    const Json body = Json::parse(reply.body);
    EXPECT_EQ(body["error"], c.error) << c.body.dump();
    EXPECT_TRUE(body["detail"].get<std::string>().starts_with(c.detail_start))
        << c.body.dump() << " " << body["detail"];
    EXPECT_EQ(body["path"], "/api/migrate");
  }
  EXPECT_FALSE(fs::exists(user_home_.path() / "t" / "migration_report.md"));
  // A body without `source` is the framework's refusal, not an import error.
  auto missing = post("/api/migrate", {{"source_dir", home}, {"target_dir", home}}, "127.0.0.9");
  EXPECT_EQ(missing.status, 422) << missing.body;
}

// The scan keeps to the import's folders: outside the home it reads nothing and says nothing
// of what exists there, whether named directly, by a climb or through a link in the home.
TEST_F(MigrateRoutesTest, AScanOutsideTheHomeIsRefusedAsTheImportIs) {
  const fs::path home = user_home_.path();
  fs::create_directory_symlink("/etc", home / "system");
  const std::string outside[] = {"/etc", "/nowhere/at/all", (home / ".." / "other").string(),
                                 (home / "system").string()};
  for (const auto& path : outside) {
    auto reply = post("/api/migrate/scan", {{"path", path}});
    ASSERT_EQ(reply.status, 400) << path << " " << reply.body;
    const Json body = Json::parse(reply.body);
    EXPECT_EQ(body["error"], "Folder outside the home folder") << path;
    EXPECT_EQ(body["detail"], "path must lie inside the user's home folder: " + path);
    EXPECT_EQ(body["path"], "/api/migrate/scan") << path;
  }
}

TEST_F(MigrateRoutesTest, ScanAndDetectDescribeAHome) {
  write_file(foreign() / "dunmarro.json",
             "{agents: {list: [{id: 'main', model: 'anthropic/claude-sonnet-4-20250514'}]}, "
             "channels: {telegram: {}, googleChat: {}}}");
  fs::create_directories(foreign() / "sessions");
  auto scan = post("/api/migrate/scan", {{"path", foreign().string()}});
  ASSERT_EQ(scan.status, 200) << scan.body;
  EXPECT_EQ(scan.body, nlohmann::ordered_json::parse(
                           R"({"path":")" + foreign().string() +
                           R"(","has_config":true,"agents":[{"name":"main","description":"",)"
                           R"("provider":"anthropic","model":"claude-sonnet-4-20250514",)"
                           R"("tool_count":3,"has_memory":false,"has_sessions":true,)"
                           R"("has_workspace":false}],"channels":["telegram","google_chat"],)"
                           R"("skills":[],"has_memory":false})")
                           .dump());
  const std::string nowhere = (user_home_.path() / "nowhere" / "at" / "all").string();
  auto missing = post("/api/migrate/scan", {{"path", nowhere}});
  ASSERT_EQ(missing.status, 400);
  const Json refused = Json::parse(missing.body);
  EXPECT_EQ(refused["error"], "Directory not found");
  EXPECT_EQ(refused["detail"], "Path does not exist: " + nowhere);
  EXPECT_EQ(refused["hint"], "Pass an absolute or relative path to an existing directory.");
  auto file = post("/api/migrate/scan", {{"path", (foreign() / "dunmarro.json").string()}});
  EXPECT_EQ(file.status, 200);

  auto detected = server_.get("/api/migrate/detect");
  ASSERT_EQ(detected.status, 200);
  const Json found = Json::parse(detected.body);
  EXPECT_EQ(found["detected"], true);
  EXPECT_EQ(found["path"], foreign().string());
  EXPECT_EQ(found["scan"]["agents"][0]["name"], "main");
  fs::remove_all(foreign());
  EXPECT_EQ(Json::parse(server_.get("/api/migrate/detect").body),
            Json::parse(R"({"detected":false,"path":null,"scan":null})"));
}

}  // namespace
}  // namespace velmiros::api
