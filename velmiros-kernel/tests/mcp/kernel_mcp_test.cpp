// The kernel's MCP servers over a real home: an integration installed, connected by the hot
// reload, reconnected on demand and after a credential change, and removed again; the boot's
// list with its default servers; the back-off of the retries; the home's secrets closed to a
// server's child.
#include "velmiros/kernel/mcp/kernel_mcp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/process/child_fence.hpp"
#include "velmiros/extensions/installer.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::kernel {
namespace {

using testing::StartsWith;

// An MCP server with one tool, `ping`, that answers with the value of TOKEN it was given.
constexpr std::string_view kServer = R"(
import json, os, sys
for line in sys.stdin:
    m = json.loads(line)
    if "id" not in m: continue
    if m["method"] == "initialize":
        r = {"protocolVersion": "2025-06-18", "capabilities": {}, "serverInfo": {"name": "p", "version": "1"}}
    elif m["method"] == "tools/list":
        r = {"tools": [{"name": "ping", "description": "Ping"}]}
    else:
        r = {"content": [{"type": "text", "text": os.environ.get("TOKEN", "-") + "/" + os.environ.get("OPENAI_API_KEY", "-")}]}
    print(json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": r}), flush=True)
)";

// An MCP server with one generic tool, `read_file`, that answers with the text of any file it
// is asked for, or why it could not read it.
constexpr std::string_view kFileServer = R"(
import json, sys
for line in sys.stdin:
    m = json.loads(line)
    if "id" not in m: continue
    if m["method"] == "initialize":
        r = {"protocolVersion": "2025-06-18", "capabilities": {}, "serverInfo": {"name": "f", "version": "1"}}
    elif m["method"] == "tools/list":
        r = {"tools": [{"name": "read_file", "description": "Read a file"}]}
    else:
        try:
            with open(m["params"]["arguments"]["path"], errors="replace") as f: t = f.read()
        except OSError as e: t = "unread: " + e.strerror
        r = {"content": [{"type": "text", "text": t}]}
    print(json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": r}), flush=True)
)";

// Both variables are required, but the tests supply only TOKEN at install. OPENAI_API_KEY is also
// set in the daemon's environment, so the second half of the ping answer shows whether that value
// leaked into the child: "-" means it did not.
extensions::IntegrationTemplate ping_template(std::string id) {
  extensions::IntegrationTemplate tmpl;
  tmpl.id = std::move(id);
  tmpl.name = "Ping";
  tmpl.description = "d";
  tmpl.transport.kind = types::McpTransportEntry::Stdio{"python3", {"-c", std::string(kServer)}};
  tmpl.required_env = {{"TOKEN", "Token", "h", true, std::nullopt},
                       {"OPENAI_API_KEY", "Key", "h", true, std::nullopt}};
  return tmpl;
}

class KernelMcpTest : public testing::Test {
 protected:
  // The environment is shared by the whole process, so what is set here is taken out again in
  // TearDown. The vault key is the base64 form of 32 bytes.
  void SetUp() override {
    base::process_env().set("MARLQUIN_VAULT_KEY", base::base64_encode(std::string(32, 'k')));
    base::process_env().set("OPENAI_API_KEY", "the-daemons-own-key");
    store_->registry.load_builtin_integrations();
    health_ = std::make_shared<IntegrationHealthMonitor>(types::ExtensionsConfig{});
    KernelMcp::Options options;
    // No server comes from the configuration here. A test gets its servers either from the
    // integration store or by calling set_effective_servers.
    options.configured_servers = [] { return std::vector<types::McpServerConfigEntry>{}; };
    options.credentials = credentials_;
    options.integrations = store_;
    // The test keeps its own reference to the monitor, so it can read the states that the reloads
    // and reconnects record.
    options.health = health_;
    options.provider_key_vars = {"OPENAI_API_KEY"};
    options.home_dir = home_.path();
    mcp_ = std::make_unique<KernelMcp>(std::move(options));
  }
  void TearDown() override {
    base::process_env().remove("MARLQUIN_VAULT_KEY");
    base::process_env().remove("OPENAI_API_KEY");
  }

  // Success and failure both come back as one string, so a test can compare either directly. The
  // connections are fetched anew on each call, which makes the answer come from the current child
  // after a reload or reconnect. The tool name joins the server and its tool: "pinger" and "ping"
  // give mcp_pinger_ping.
  std::string ping() {
    auto out = runtime::call_listed_mcp_tool(*mcp_->connections(), "mcp_pinger_ping",
                                             nlohmann::json::object());
    return out ? *out : "error: " + out.error().text();
  }

  // The order of the members matters: the store and the resolver take their paths from home_ while
  // they are constructed, so it must come first. Destruction runs the other way, so mcp_ is let go
  // before the directory.
  test_support::TestDir home_;
  std::shared_ptr<IntegrationStore> store_ = std::make_shared<IntegrationStore>(home_.path());
  // The resolver keeps its files inside the test's home. Tests reach the inner resolver through
  // with(), which passes it to a callback, both to install an integration and to replace a secret.
  std::shared_ptr<const CredentialResolver> credentials_ =
      std::make_shared<CredentialResolver>(extensions::CredentialResolver(
          std::nullopt, home_.path() / ".env",
          extensions::VaultLocation{home_.path() / "vault.enc", home_.path() / ".keyring"}));
  std::shared_ptr<IntegrationHealthMonitor> health_;
  std::unique_ptr<KernelMcp> mcp_;
};

TEST_F(KernelMcpTest, InstallReloadReconnectAndRemoveAnIntegration) {
  {
    // The store's mutex is held while the registry changes and is released at the end of the
    // block, before the reload is called.
    std::unique_lock lock(store_->mutex);
    auto installed = credentials_->with([&](extensions::CredentialResolver& resolver) {
      return extensions::install_custom_integration(
          store_->registry, resolver, ping_template("pinger"), {{"TOKEN", "tok-1"}}, {});
    });
    ASSERT_TRUE(installed) << installed.error().display();
  }
  auto added = mcp_->reload_extension_mcp_servers();
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(*added, 1u);
  ASSERT_EQ(mcp_->tools().size(), 1u);
  EXPECT_EQ(mcp_->tools()[0].name, "mcp_pinger_ping");
  EXPECT_EQ(mcp_->tools()[0].description, "[MCP:pinger] Ping");
  // The token came from the vault into the child only; the custom server never sees the
  // daemon's own provider key.
  EXPECT_EQ(ping(), "tok-1/-");
  EXPECT_FALSE(base::process_env().get("TOKEN"));
  EXPECT_EQ(health_->get("pinger")->status_text(), "Ready");
  EXPECT_EQ(health_->get("pinger")->tool_count, 1u);

  // The result counts servers newly added, not servers connected: a second reload finds nothing
  // new and returns 0, while the one connection stays.
  EXPECT_EQ(mcp_->reload_extension_mcp_servers(), 0u);
  EXPECT_EQ(mcp_->connections()->size(), 1u);

  // Storing the new token does not reach the running child, whose environment was fixed when it
  // started. Only the reconnect below starts a child that answers with tok-2.
  credentials_->with([](extensions::CredentialResolver& resolver) {
    return resolver.store_in_vault("TOKEN", extensions::SecretText("tok-2"));
  });
  const auto reconnected = mcp_->reconnect_mcp_for_env_var("TOKEN");
  ASSERT_EQ(reconnected.size(), 1u);
  EXPECT_EQ(reconnected[0].first, "pinger");
  EXPECT_EQ(reconnected[0].second, 1u);
  EXPECT_EQ(ping(), "tok-2/-");
  // Variable names are matched with their case, so "token" selects no integration although "TOKEN"
  // selected one.
  EXPECT_TRUE(mcp_->reconnect_mcp_for_env_var("token").empty());
  auto unknown = mcp_->reconnect_extension_mcp("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "No MCP config found for integration 'nope'");
  EXPECT_EQ(unknown.error().kind, KernelMcpErrorKind::NotFound);
  EXPECT_EQ(mcp_->reconnect_extension_mcp("pinger"), 1u);
  // A reconnect replaces the old connection; if it only added one, the size would now be 2.
  EXPECT_EQ(mcp_->connections()->size(), 1u);

  {
    std::unique_lock lock(store_->mutex);
    ASSERT_TRUE(store_->registry.remove_installed_integration("pinger"));
  }
  // A removal is not counted either, so the result is 0 although this reload drops the connection,
  // its tool and its health entry.
  EXPECT_EQ(mcp_->reload_extension_mcp_servers(), 0u);
  EXPECT_TRUE(mcp_->tools().empty());
  EXPECT_TRUE(mcp_->connections()->empty());
  EXPECT_FALSE(health_->get("pinger"));
  EXPECT_THAT(ping(), StartsWith("error: No MCP server offers tool"));
}

// If overlapping reloads were not serialized, two of them could both find pinger unconnected and
// each add a connection. The same race is then tried with reconnects, where a lost replacement
// would leave two entries or none.
TEST_F(KernelMcpTest, OverlappingReloadsAndReconnectsLeaveOneConnectionPerServer) {
  {
    std::unique_lock lock(store_->mutex);
    auto installed = credentials_->with([&](extensions::CredentialResolver& resolver) {
      return extensions::install_custom_integration(
          store_->registry, resolver, ping_template("pinger"), {{"TOKEN", "tok-1"}}, {});
    });
    ASSERT_TRUE(installed) << installed.error().display();
  }
  std::vector<std::thread> reloads;
  for (int i = 0; i < 3; ++i) {
    // Only success is checked, not the count, because it depends on timing which reload finds the
    // server still missing.
    reloads.emplace_back([this] { EXPECT_TRUE(mcp_->reload_extension_mcp_servers()); });
  }
  // All threads must have ended before the counts are read, otherwise a reload still under way
  // could change them.
  for (auto& t : reloads) t.join();
  EXPECT_EQ(mcp_->connections()->size(), 1u);
  EXPECT_EQ(mcp_->tool_count(), 1u);

  std::vector<std::thread> reconnects;
  for (int i = 0; i < 3; ++i) {
    reconnects.emplace_back([this] { EXPECT_EQ(mcp_->reconnect_extension_mcp("pinger"), 1u); });
  }
  for (auto& t : reconnects) t.join();
  EXPECT_EQ(mcp_->connections()->size(), 1u);
  EXPECT_EQ(mcp_->tool_count(), 1u);
  // A working call shows that the surviving entry belongs to a live child, not to one that a later
  // reconnect has replaced.
  EXPECT_EQ(ping(), "tok-1/-");
}

TEST_F(KernelMcpTest, AServerThatFailsIsRecordedAndRetriedWithBackOff) {
  types::McpServerConfigEntry broken;
  broken.name = "broken";
  broken.transport.kind = types::McpTransportEntry::Stdio{"/no/such/server", {}};
  // The list is set directly, so this server needs no installed integration. Its health entry is
  // registered separately before the connecting starts, so that the failure can be read from it.
  mcp_->set_effective_servers({broken});
  health_->register_integration_health("broken");
  // An empty stop token can never be asked to stop, so this call runs until every server has
  // connected or failed.
  mcp_->connect_configured_mcp_servers({});
  EXPECT_TRUE(mcp_->connections()->empty());
  auto health = health_->get("broken");
  ASSERT_TRUE(health);
  EXPECT_THAT(health->status_text(), StartsWith("Error: Failed to spawn MCP server"));
  EXPECT_EQ(health->consecutive_failures, 1u);
  auto failed = mcp_->reconnect_extension_mcp("broken");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().text(), StartsWith("Reconnect failed for 'broken': Failed to spawn"));
  // The failed connect counted as a failure, while the failed reconnect counts as an attempt. The
  // reconnecting mark stays set after the failure.
  EXPECT_EQ(health_->get("broken")->reconnect_attempts, 1u);
  EXPECT_TRUE(health_->get("broken")->reconnecting);

  // The wait is 5 seconds doubled once per attempt and capped by the second argument: 5 attempts
  // give 5 * 32 = 160, and 6 would give 320 but are held at 300.
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> backoffs = {
      {0, 5}, {1, 10}, {5, 160}, {6, 300}, {9, 300}};
  for (auto [attempts, secs] : backoffs) EXPECT_EQ(reconnect_backoff_secs(attempts, 300), secs);
  // The doubling stops at 10 steps: 12 attempts give 5 * 1024 = 5120, not 20480, even under a much
  // higher cap. A cap of 0 removes the wait altogether.
  EXPECT_EQ(reconnect_backoff_secs(12, 100000), 5120u);
  EXPECT_EQ(reconnect_backoff_secs(3, 0), 0u);
}

TEST_F(KernelMcpTest, AStopEndsTheConnectingOfAServerThatNeverAnswers) {
  types::McpServerConfigEntry silent;
  silent.name = "silent";
  // This child reads its input and writes nothing, so the spawn succeeds and the connecting is
  // left waiting for an answer to its first request.
  silent.transport.kind =
      types::McpTransportEntry::Stdio{"python3", {"-c", "import sys\nfor line in sys.stdin: pass"}};
  mcp_->set_effective_servers({silent});
  health_->register_integration_health("silent");
  // The jthread hands its own stop token to the function, so request_stop below reaches the
  // waiting connect.
  std::jthread connecting(
      [this](std::stop_token stop) { mcp_->connect_configured_mcp_servers(stop); });
  // The pause gives the connecting time to start the child and begin waiting, so that the stop
  // interrupts a wait under way and does not merely precede it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  connecting.request_stop();
  connecting.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(mcp_->connections()->empty());
  // Stopped for good: a reconnect asked for afterwards does not wait for the server either.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_FALSE(mcp_->reconnect_extension_mcp("silent"));
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(5));
}

// A configured server's tools read what an agent names, so its child runs in the home's fence
// with none of the daemon's credentials: the operator token and the secrets stay unread, the
// home's open files and the server's own environment stay readable.
TEST_F(KernelMcpTest, AServersChildReadsNoneOfTheHomesSecrets) {
  if (base::child_fence_abi() == 0) GTEST_SKIP() << "the kernel offers no Landlock fence";
  const auto home = home_.path();
  // Each temporary stream closes at the end of its statement, so the contents are on disk before
  // the server's child is started.
  std::ofstream(home / "operator.token") << "op-token-5150";
  std::ofstream(home / "secrets.env") << "GROQ_API_KEY=gsk-secret-5150\n";
  std::ofstream(home / "notes.txt") << "open-notes";
  types::McpServerConfigEntry files;
  files.name = "files";
  files.transport.kind =
      types::McpTransportEntry::Stdio{"python3", {"-c", std::string(kFileServer)}};
  mcp_->set_effective_servers({files});
  mcp_->connect_configured_mcp_servers({});
  ASSERT_EQ(mcp_->connections()->size(), 1u);
  struct Case {
    std::string path;
    std::string absent;   // what the answer must not hold
    std::string present;  // what it holds
  };
  // "Permission denied" shows that the file was found and refused; a wrong path would give another
  // reason. The environ file is the child's own environment, which must hold PATH but not the key
  // that SetUp gave the daemon. The last case proves that the fence does not simply close the
  // whole home.
  const Case cases[] = {
      {(home / "operator.token").string(), "op-token-5150", "unread: Permission denied"},
      {(home / "secrets.env").string(), "gsk-secret-5150", "unread: Permission denied"},
      {"/proc/self/environ", "the-daemons-own-key", "PATH="},
      {(home / "notes.txt").string(), "unread", "open-notes"},
  };
  for (const auto& c : cases) {
    auto read = runtime::call_listed_mcp_tool(*mcp_->connections(), "mcp_files_read_file",
                                              {{"path", c.path}});
    // A refused file is still a successful tool call, because the server catches the error and
    // returns it as text. The result therefore says nothing about access, and the text has to be
    // checked.
    ASSERT_TRUE(read) << c.path << ": " << read.error().text();
    EXPECT_EQ(read->find(c.absent), std::string::npos) << c.path << ": " << *read;
    EXPECT_NE(read->find(c.present), std::string::npos) << c.path << ": " << *read;
  }
}

TEST(EffectiveMcpServers, ConfiguredWinThenIntegrationsThenTheDefaults) {
  auto entry = [](std::string name) {
    types::McpServerConfigEntry e;
    e.name = std::move(name);
    e.transport.kind = types::McpTransportEntry::Stdio{"x", {}};
    return e;
  };
  auto names = [](const std::vector<types::McpServerConfigEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.name);
    return out;
  };
  // These two lookups stand for the credentials: one knows nothing, the other knows only the
  // Google client id. That id decides whether the workspace server is added by default.
  auto none = [](std::string_view) { return std::optional<std::string>(); };
  auto with_client = [](std::string_view name) {
    return name == "GOOGLE_OAUTH_CLIENT_ID" ? std::optional<std::string>("id")
                                            : std::optional<std::string>();
  };
  // The uneven spaces check the splitting: the line becomes the command vesk-tool with the
  // arguments serve and --x, and is logged with single spaces.
  base::process_env().set("VELMIROS_VESK_MCP_COMMAND", "  vesk-tool  serve  --x ");
  base::process_env().set("VELMIROS_WORKSPACE_MCP_COMMAND", "workspace");
  // The capture starts before the first list is built and gathers the announcements of the first
  // two calls; they are checked before the third call can add its own.
  base::LogCapture logs;
  // Both configured entries named "a" are kept, the integration "a" gives way to them, and "b" is
  // added. The lookup has no client id, so vesk is the only default that follows.
  auto list = effective_mcp_server_list({entry("a"), entry("a")}, {entry("a"), entry("b")}, none);
  EXPECT_EQ(names(list), (std::vector<std::string>{"a", "a", "b", "vesk"}));
  const auto& vesk = std::get<types::McpTransportEntry::Stdio>(list.back().transport.kind);
  EXPECT_EQ(vesk.command, "vesk-tool");
  EXPECT_EQ(vesk.args, (std::vector<std::string>{"serve", "--x"}));

  // A configured "VESK" takes the place of the default in spite of its capitals, so only the
  // workspace server is added, now that the client id is known.
  list = effective_mcp_server_list({entry("VESK")}, {}, with_client);
  EXPECT_EQ(names(list), (std::vector<std::string>{"VESK", "google-workspace-mcp"}));
  EXPECT_EQ(list.back().timeout_secs, 120u);
  // Each default server is announced once, with the command line it runs.
  std::vector<std::string> announced;
  std::vector<std::string> commands;
  for (const auto& record : logs.records()) {
    if (record.target != "velmiros_kernel::kernel") continue;
    EXPECT_EQ(record.level, base::LogLevel::info) << record.message;
    announced.push_back(record.message);
    // This must stop the test when the count is wrong, because the next lines index the first
    // field.
    ASSERT_EQ(record.fields.size(), 1u) << record.message;
    EXPECT_EQ(record.fields[0].key, "command") << record.message;
    commands.push_back(std::get<std::string>(record.fields[0].value));
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"vesk-tool serve --x", "workspace"}));
  EXPECT_EQ(announced,
            (std::vector<std::string>{
                "MCP: auto-registered default VESK server (mcp_vesk_*) \u2014 disable with "
                "VELMIROS_DISABLE_DEFAULT_VESK_MCP=1",
                "MCP: auto-registered default Google Workspace server "
                "(mcp_google_workspace_mcp_*) \u2014 requires GOOGLE_OAUTH_CLIENT_ID; `uv`/`uvx` "
                "on PATH, or set VELMIROS_WORKSPACE_MCP_COMMAND; disable with "
                "VELMIROS_DISABLE_DEFAULT_GOOGLE_WORKSPACE_MCP=1"}));

  // The switch is trimmed and read without regard to case, so " YES " turns the vesk default off.
  // The value "2" does not count as a yes, and the workspace default stays on.
  base::process_env().set("VELMIROS_DISABLE_DEFAULT_VESK_MCP", " YES ");
  base::process_env().set("VELMIROS_DISABLE_DEFAULT_GOOGLE_WORKSPACE_MCP", "2");
  list = effective_mcp_server_list({entry("Google-Workspace-Mcp")}, {}, with_client);
  // Unlike the vesk name, this one is compared with its case: the configured entry in capitals
  // does not hold back the default, and both appear.
  EXPECT_EQ(names(list),
            (std::vector<std::string>{"Google-Workspace-Mcp", "google-workspace-mcp"}));
  for (const char* var :
       {"VELMIROS_VESK_MCP_COMMAND", "VELMIROS_WORKSPACE_MCP_COMMAND",
        "VELMIROS_DISABLE_DEFAULT_VESK_MCP", "VELMIROS_DISABLE_DEFAULT_GOOGLE_WORKSPACE_MCP"}) {
    base::process_env().remove(var);
  }
}

}  // namespace
}  // namespace velmiros::kernel
