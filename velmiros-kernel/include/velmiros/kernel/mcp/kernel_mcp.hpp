// The kernel's MCP servers: the list of managed servers (configured, installed integrations and
// the defaults the boot adds), one live connection per reached server, and the tools they
// offer agents. Connected once after boot, brought in line with the installed integrations
// without a restart, retried with back-off when an integration's server fails, and reconnected
// when a credential it uses changes.
//
// No lock is held while a server is connected; the three lists are each read or replaced under
// their own lock, `connections` before `tools` when both are needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "velmiros/extensions/credentials.hpp"
#include "velmiros/extensions/registry.hpp"
#include "velmiros/kernel/mcp/integration_health.hpp"
#include "velmiros/runtime/mcp/mcp_connection.hpp"
#include "velmiros/runtime/mcp/mcp_connection_list.hpp"
#include "velmiros/types/config/mcp_server.hpp"
#include "velmiros/types/tools/tool.hpp"

namespace velmiros::kernel {

// The kernel's one credential resolver behind its mutex: the vault, then the home's `.env`,
// then the process environment.
class CredentialResolver {
 public:
  explicit CredentialResolver(const std::filesystem::path& dotenv_path);
  explicit CredentialResolver(extensions::CredentialResolver resolver);

  // A plain copy of the value (the resolver's own copy is wiped).
  std::optional<std::string> lookup(std::string_view name) const;
  bool has(std::string_view name) const;
  // "vault", "dotenv" or "process_env": where a value that is not blank comes from.
  std::optional<std::string> source_label(std::string_view name) const;
  // Runs `use` with the resolver under its mutex.
  template <typename F>
  auto with(F&& use) const {
    std::lock_guard lock(mutex_);
    return use(resolver_);
  }

 private:
  mutable std::mutex mutex_;
  mutable extensions::CredentialResolver resolver_;
};

// The integration registry behind its reader-writer lock.
// Unavailable: no integration registry is served. Config: integrations.toml does not load.
// NotFound: no managed server has the id. Connect: the server could not be connected.
enum class KernelMcpErrorKind { Unavailable, Config, NotFound, Connect };

struct KernelMcpError {
  KernelMcpErrorKind kind = KernelMcpErrorKind::Connect;
  std::string message;

  const std::string& text() const { return message; }
  bool operator==(const KernelMcpError&) const = default;
};

struct IntegrationStore {
  explicit IntegrationStore(const std::filesystem::path& home) : registry(home) {}
  mutable std::shared_mutex mutex;
  extensions::IntegrationRegistry registry;
};

class KernelMcp {
 public:
  struct Options {
    std::function<std::vector<types::McpServerConfigEntry>()> configured_servers;
    std::shared_ptr<const CredentialResolver> credentials;
    std::shared_ptr<IntegrationStore> integrations;
    std::shared_ptr<IntegrationHealthMonitor> health;
    // The daemon's own provider key variables: a custom integration's server receives them
    // only from values entered for it.
    std::vector<std::string> provider_key_vars;
    // The daemon's home: its protected entries are closed to every server's child process.
    std::optional<std::filesystem::path> home_dir;
  };
  explicit KernelMcp(Options options);

  std::vector<types::McpServerConfigEntry> effective_servers() const;
  void set_effective_servers(std::vector<types::McpServerConfigEntry> servers);
  const std::shared_ptr<runtime::McpConnectionList>& connections() const { return connections_; }
  std::vector<types::ToolDefinition> tools() const;
  std::size_t tool_count() const;
  // Goes up each time the tool list changes; a list made from tools() read after the version
  // holds at least that version's tools.
  std::uint64_t tools_version() const;
  IntegrationHealthMonitor& health() { return *health_; }
  const std::shared_ptr<IntegrationStore>& integrations() const { return integrations_; }

  // The client settings of an entry, with the values its variables take for the child.
  runtime::McpServerConfig server_config(const types::McpServerConfigEntry& entry) const;

  // Connects every managed server in turn, once, after boot.
  void connect_configured_mcp_servers(std::stop_token stop);
  // Reads integrations.toml again, connects new servers and disconnects removed ones; the
  // number of new connections, or the error text.
  std::expected<std::size_t, KernelMcpError> reload_extension_mcp_servers();
  // Replaces the connection of one server; its tool count or the error text.
  std::expected<std::size_t, KernelMcpError> reconnect_extension_mcp(const std::string& id);
  // Reconnects every server whose environment list names the variable.
  std::vector<std::pair<std::string, std::expected<std::size_t, KernelMcpError>>>
  reconnect_mcp_for_env_var(const std::string& var);
  // The periodic retry of failed integration servers; returns when `stop` is requested.
  void run_extension_auto_reconnect(std::stop_token stop);
  // Ends every handshake and tool listing that is waiting for a server, now and later: the
  // kernel is stopping, and a server that does not answer must not hold it up.
  void stop_connecting() { stopping_.request_stop(); }

 private:
  void append_tools(const runtime::McpConnection& connection);
  void rebuild_tools();
  bool is_custom_integration(const std::string& name) const;

  Options options_;
  std::shared_ptr<const CredentialResolver> credentials_;
  std::shared_ptr<IntegrationStore> integrations_;
  std::shared_ptr<IntegrationHealthMonitor> health_;
  mutable std::shared_mutex servers_mutex_;
  std::vector<types::McpServerConfigEntry> effective_servers_;
  std::shared_ptr<runtime::McpConnectionList> connections_ =
      std::make_shared<runtime::McpConnectionList>();
  mutable std::mutex tools_mutex_;
  std::vector<types::ToolDefinition> tools_;
  std::uint64_t tools_version_ = 0;
  std::stop_source stopping_;
};

// The back-off before retry number `attempts` + 1: 5 s doubled per attempt (at most ten
// doublings), capped at `max_secs`.
std::uint64_t reconnect_backoff_secs(std::uint32_t attempts, std::uint64_t max_secs);

// The boot's list of managed servers: the configured ones, the installed integrations' (a
// configured name wins), then the default VESK and Google Workspace servers when their
// programs are found and nothing forbids them. `lookup` is the credential chain.
std::vector<types::McpServerConfigEntry> effective_mcp_server_list(
    const std::vector<types::McpServerConfigEntry>& configured,
    const std::vector<types::McpServerConfigEntry>& integration_entries,
    const std::function<std::optional<std::string>(std::string_view)>& lookup);
// The program to run for `uvx`: "uvx" on PATH, else ~/.local/bin/uvx when it is a file.
std::optional<std::string> find_uvx();

}  // namespace velmiros::kernel
