// The kernel's MCP servers: start-up connect, hot reload, reconnects and the boot's list.
#include "velmiros/kernel/mcp/kernel_mcp.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/extensions/builtin_integrations.hpp"
#include "velmiros/extensions/installer.hpp"
#include "velmiros/runtime/child_process/home_fence.hpp"
#include "velmiros/runtime/python_runtime/python_runtime.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::kernel {
namespace {

// Decides which MCP servers the kernel should run, connects them and keeps their tools in one
// list. The effective list merges configured servers, installed integrations and two defaults;
// start-up connects it in turn, a reload compares it with the live connections, and a reconnect
// replaces a single one. Server, tool and integration data have separate locks, and connecting is
// done with none of these held. A change to the connections must be followed by an append or
// rebuild of the tools, and the health records follow each outcome.
const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::kernel");
  return instance;
}

// A value that is not valid UTF-8 counts as unset, so callers can put the result into texts and
// JSON.
std::optional<std::string> env_text(std::string_view name) {
  auto value = base::process_env().get(name);
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// Case and outer white space do not matter: " Yes " is on, while "0", an empty value or any other
// word is off.
bool switched_on(std::string_view name) {
  auto value = env_text(name);
  if (!value) return false;
  const std::string word = text::to_ascii_lower(text::trim_white_space(*value));
  return word == "1" || word == "true" || word == "yes" || word == "on";
}

// A blank value counts as no override, so the caller goes on to search for a program. A non-empty
// result has at least one word, which lets callers take front() and begin() + 1 unchecked.
std::optional<std::vector<std::string>> command_override(std::string_view name) {
  auto value = env_text(name);
  if (!value) return std::nullopt;
  auto words = text::split_white_space(*value);
  if (words.empty()) return std::nullopt;
  return std::vector<std::string>(words.begin(), words.end());
}

// env carries variable names, not values; server_config looks the values up when the server is
// connected.
types::McpServerConfigEntry stdio_entry(std::string name, std::string program,
                                        std::vector<std::string> args, std::vector<std::string> env,
                                        std::uint64_t timeout) {
  types::McpServerConfigEntry entry;
  entry.name = std::move(name);
  entry.transport.kind = types::McpTransportEntry::Stdio{std::move(program), std::move(args)};
  entry.env = std::move(env);
  entry.timeout_secs = timeout;
  return entry;
}

}  // namespace

// ---- credentials ----

CredentialResolver::CredentialResolver(const std::filesystem::path& dotenv_path)
    : resolver_(std::nullopt, dotenv_path) {}

CredentialResolver::CredentialResolver(extensions::CredentialResolver resolver)
    : resolver_(std::move(resolver)) {}

// Gives out a plain string copy, so a caller that does not want the secret to linger has to wipe
// that copy itself.
std::optional<std::string> CredentialResolver::lookup(std::string_view name) const {
  if (name.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto value = resolver_.lookup_credential(name);
  if (!value) return std::nullopt;
  return value->copy();
}

bool CredentialResolver::has(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return resolver_.has_credential(name);
}

std::optional<std::string> CredentialResolver::source_label(std::string_view name) const {
  if (name.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  return resolver_.credential_source_label(name);
}

// ---- the boot's list ----

std::optional<std::string> find_uvx() {
  // A hit on PATH returns the bare name and leaves finding the file to the launch. The fallback
  // returns the full path, since that directory may be missing from a daemon's PATH.
  if (runtime::find_executable_on_path("uvx")) return "uvx";
  auto home = env_text("HOME");
  if (!home) return std::nullopt;
  const auto path = std::filesystem::path(*home) / ".local/bin/uvx";
  std::error_code ec;
  // With the error code overload, a path that cannot be examined counts as no file instead of
  // throwing.
  if (std::filesystem::is_regular_file(path, ec) && text::is_valid_utf8(path.string())) {
    return path.string();
  }
  return std::nullopt;
}

namespace {

// The program and its arguments as one line, for the log.
std::string command_line(const std::string& program, const std::vector<std::string>& args) {
  std::string line = program;
  for (const auto& arg : args) line += " " + arg;
  return line;
}

}  // namespace

// Order sets precedence: configured entries go in unchanged, an integration entry is added if its
// name is still free, and a default comes last. A server the user configured under a default's
// name therefore replaces that default.
std::vector<types::McpServerConfigEntry> effective_mcp_server_list(
    const std::vector<types::McpServerConfigEntry>& configured,
    const std::vector<types::McpServerConfigEntry>& integration_entries,
    const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  std::vector<types::McpServerConfigEntry> list = configured;
  auto has_name = [&](std::string_view name) {
    return std::ranges::any_of(list, [&](const auto& e) { return e.name == name; });
  };
  for (const auto& entry : integration_entries) {
    if (!has_name(entry.name)) list.push_back(entry);
  }

  // This name is compared without regard to case, so an entry called "Vesk" also keeps the default
  // out; the other default below needs an exact match.
  const bool vesk_named =
      std::ranges::any_of(list, [](const auto& e) { return text::iequals_ascii(e.name, "vesk"); });
  if (!vesk_named && !switched_on("VELMIROS_DISABLE_DEFAULT_VESK_MCP")) {
    std::optional<std::pair<std::string, std::vector<std::string>>> command;
    // An override ends the search, so PATH is not consulted. "/opt/vesk serve --quiet" gives the
    // program "/opt/vesk" and the arguments "serve" and "--quiet".
    if (auto words = command_override("VELMIROS_VESK_MCP_COMMAND")) {
      command.emplace(words->front(), std::vector<std::string>(words->begin() + 1, words->end()));
    } else if (runtime::find_executable_on_path("vesk-mcp")) {
      command.emplace("vesk-mcp", std::vector<std::string>{});
    } else if (runtime::find_executable_on_path("vesk")) {
      command.emplace("vesk", std::vector<std::string>{"mcp"});
    }
    // When no program was found, the default is left out without a log line.
    if (command) {
      list.push_back(stdio_entry(
          "vesk", command->first, command->second,
          {"VESK_MCP_PROFILE", "VESK_MCP_EXPOSURE_PROFILE", "VESK_CONFIG", "VESK_MCP_LLM_ENABLED",
           "OPENROUTER_API_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY"},
          30));
      logger().info(
          "MCP: auto-registered default VESK server (mcp_vesk_*) \u2014 disable with "
          "VELMIROS_DISABLE_DEFAULT_VESK_MCP=1",
          {{"command", command_line(command->first, command->second)}});
    }
  }

  if (!has_name("google-workspace-mcp") &&
      !switched_on("VELMIROS_DISABLE_DEFAULT_GOOGLE_WORKSPACE_MCP")) {
    auto client_id = lookup("GOOGLE_OAUTH_CLIENT_ID");
    // Only whether an id exists matters here, so the answer is taken first and the text wiped
    // straight after. The server gets its value later, through the names in its env list.
    const bool present = client_id && !text::is_blank(*client_id);
    if (client_id) extensions::wipe_text(*client_id);
    if (present) {
      std::optional<std::pair<std::string, std::vector<std::string>>> command;
      if (auto words = command_override("VELMIROS_WORKSPACE_MCP_COMMAND")) {
        command.emplace(words->front(), std::vector<std::string>(words->begin() + 1, words->end()));
      } else if (auto uvx = find_uvx()) {
        command.emplace(*uvx, std::vector<std::string>{"workspace-mcp", "--tool-tier", "core",
                                                       "--tools", "gmail", "drive", "calendar",
                                                       "docs", "sheets", "slides"});
      }
      if (command) {
        list.push_back(stdio_entry("google-workspace-mcp", command->first, command->second,
                                   {"GOOGLE_OAUTH_CLIENT_ID", "GOOGLE_OAUTH_CLIENT_SECRET"}, 120));
        logger().info(
            "MCP: auto-registered default Google Workspace server (mcp_google_workspace_mcp_*) "
            "\u2014 requires GOOGLE_OAUTH_CLIENT_ID; `uv`/`uvx` on PATH, or set "
            "VELMIROS_WORKSPACE_MCP_COMMAND; disable with "
            "VELMIROS_DISABLE_DEFAULT_GOOGLE_WORKSPACE_MCP=1",
            {{"command", command_line(command->first, command->second)}});
      }
    }
  }
  return list;
}

// The wait doubles with each attempt: 0 gives 5 seconds, 1 gives 10, 3 gives 40. The shift stops
// at 10, so the value never exceeds 5120 and cannot overflow, and max_secs then limits it: with
// 300, attempt 6 would give 320 and becomes 300.
std::uint64_t reconnect_backoff_secs(std::uint32_t attempts, std::uint64_t max_secs) {
  const std::uint64_t backoff = std::uint64_t{5} << std::min<std::uint32_t>(attempts, 10);
  return std::min(backoff, max_secs);
}

// ---- the kernel's storage ----

KernelMcp::KernelMcp(Options options)
    : options_(std::move(options)),
      credentials_(options_.credentials),
      integrations_(options_.integrations),
      health_(options_.health
                  ? options_.health
                  : std::make_shared<IntegrationHealthMonitor>(types::ExtensionsConfig{})) {}

// Returns a copy, so callers can loop over it and connect servers, which may take long, without
// holding the lock.
std::vector<types::McpServerConfigEntry> KernelMcp::effective_servers() const {
  std::shared_lock lock(servers_mutex_);
  return effective_servers_;
}

void KernelMcp::set_effective_servers(std::vector<types::McpServerConfigEntry> servers) {
  std::unique_lock lock(servers_mutex_);
  effective_servers_ = std::move(servers);
}

std::vector<types::ToolDefinition> KernelMcp::tools() const {
  std::lock_guard lock(tools_mutex_);
  return tools_;
}

// The number grows with every append or rebuild, even if the tools come out the same, so a changed
// number means "read the list again", not "the list differs".
std::uint64_t KernelMcp::tools_version() const {
  std::lock_guard lock(tools_mutex_);
  return tools_version_;
}

std::size_t KernelMcp::tool_count() const {
  std::lock_guard lock(tools_mutex_);
  return tools_.size();
}

void KernelMcp::append_tools(const runtime::McpConnection& connection) {
  // Fetched before locking, so the connection is not called with tools_mutex_ held.
  auto tools = connection.tools();
  std::lock_guard lock(tools_mutex_);
  for (auto& tool : tools) tools_.push_back(types::patch_mcp_tool_schema(std::move(tool)));
  // Raised under the same lock as the list, so no reader sees new tools with the old number.
  ++tools_version_;
}

// Builds the list afresh from the live connections, so connections_ must be changed before this is
// called. The new list is swapped in whole, and readers see either the old or the new one.
void KernelMcp::rebuild_tools() {
  std::vector<types::ToolDefinition> rebuilt;
  for (const auto& connection : connections_->snapshot()) {
    for (auto& tool : connection->tools()) {
      rebuilt.push_back(types::patch_mcp_tool_schema(std::move(tool)));
    }
  }
  std::lock_guard lock(tools_mutex_);
  tools_ = std::move(rebuilt);
  ++tools_version_;
}

// Takes the integrations lock itself, so neither this nor server_config may be called by a thread
// that already holds it.
bool KernelMcp::is_custom_integration(const std::string& name) const {
  if (extensions::is_builtin_integration_id(name)) return false;
  if (options_.configured_servers) {
    for (const auto& entry : options_.configured_servers()) {
      // A name in the configuration counts as configured by the user, even if an integration of
      // that name is installed as well.
      if (entry.name == name) return false;
    }
  }
  if (!integrations_) return false;
  std::shared_lock lock(integrations_->mutex);
  return integrations_->registry.is_integration_installed(name);
}

runtime::McpServerConfig KernelMcp::server_config(const types::McpServerConfigEntry& entry) const {
  runtime::McpServerConfig config;
  config.name = entry.name;
  config.timeout_secs = entry.timeout_secs;
  config.transport = entry.transport;
  config.env = entry.env;
  config.headers = entry.headers;
  config.max_tool_response_bytes = entry.max_tool_response_bytes;
  config.max_idle_secs = entry.max_idle_secs;
  config.max_server_lifetime_secs = entry.max_server_lifetime_secs;
  // Made anew at each connect, so that what the home holds by then is fenced.
  config.fence = runtime::tools::home_child_fence(options_.home_dir, std::nullopt);
  const bool custom = is_custom_integration(entry.name);
  // For an ordinary variable the first source that has it wins: the daemon's environment, then the
  // entry's configured value, then the credential store. A variable found in none of them stays in
  // env without a value.
  for (const auto& name : entry.env) {
    const bool provider_key =
        std::ranges::find(options_.provider_key_vars, name) != options_.provider_key_vars.end();
    // A custom integration that asks for a provider key does not get the daemon's own key merely
    // by naming the variable, so this branch must end in continue before the general lookup below.
    if (custom && provider_key) {
      // Only what the user entered for this server: its own configured value, or the copy
      // the installer stored for it.
      if (auto it = entry.config_env.find(name);
          it != entry.config_env.end() && !text::is_blank(it->second)) {
        config.env_values.insert_or_assign(name, it->second);
      } else if (credentials_) {
        // The secret is copied out inside the callback, so nothing that belongs to the resolver is
        // used after it returns. Without a vault the result stays empty.
        auto value = credentials_->with([&](const extensions::CredentialResolver& resolver) {
          std::optional<std::string> out;
          if (resolver.vault()) {
            if (auto v = resolver.vault()->get_secret(
                    extensions::custom_integration_secret_name(entry.name, name))) {
              out = v->copy();
            }
          }
          return out;
        });
        if (value) config.env_values.insert_or_assign(name, std::move(*value));
      }
      // Records that the name was asked for but no value of the server's own was found, as the
      // name also stays in config.env.
      if (!config.env_values.contains(name)) config.withheld_env.push_back(name);
      continue;
    }
    if (env_text(name)) continue;  // the child takes the daemon's own value
    if (auto it = entry.config_env.find(name);
        it != entry.config_env.end() && !text::is_blank(it->second)) {
      config.env_values.insert_or_assign(name, it->second);
      continue;
    }
    if (credentials_) {
      if (auto value = credentials_->lookup(name)) {
        config.env_values.insert_or_assign(name, std::move(*value));
      }
    }
  }
  return config;
}

void KernelMcp::connect_configured_mcp_servers(std::stop_token stop) {
  // The connects watch stopping_, not the caller's token, so a stop request is passed on through
  // stop_connecting. If the stop came earlier, the callback runs right here; it is unregistered
  // when the function returns.
  std::stop_callback forward(stop, [this] { stop_connecting(); });
  for (const auto& entry : effective_servers()) {
    if (stop.stop_requested()) return;
    auto connected = runtime::connect_mcp_server(server_config(entry), stopping_.get_token());
    if (connected) {
      const std::size_t tools = (*connected)->tools().size();
      // A reload that ran meanwhile may have connected this server already: one connection
      // per server, so this one is dropped then.
      auto connection = *connected;
      // Skipping leaves out the tools and the health mark too: whoever listed the other connection
      // does both, and appending here would list the tools twice.
      if (!connections_->add_if_absent(connection)) continue;
      append_tools(*connection);
      logger().info("MCP server connected", {{"server", entry.name}, {"tools", tools}});
      health_->mark_integration_connected_by_id(entry.name, tools);
    } else {
      logger().warn("Failed to connect to MCP server",
                    {{"server", entry.name}, {"error", connected.error().text()}});
      health_->update_integration_health(entry.name, connected.error().text());
    }
  }
  const std::size_t tools = tool_count();
  if (tools > 0) {
    logger().info("MCP: " + std::to_string(tools) + " tools available from " +
                  std::to_string(connections_->size()) + " server(s)");
  }
}

// Compares the wanted servers with the connected ones by name. With a and b connected and b and c
// wanted, c is connected, b is left alone, a is removed, and the result is 1. A server that fails
// to connect is logged and does not stop the rest.
std::expected<std::size_t, KernelMcpError> KernelMcp::reload_extension_mcp_servers() {
  if (!integrations_) {
    return std::unexpected(
        KernelMcpError{KernelMcpErrorKind::Unavailable, "No integration registry"});
  }
  std::size_t installed = 0;
  // Configured servers go in first, so an integration entry of the same name is dropped further
  // down.
  std::vector<types::McpServerConfigEntry> next = options_.configured_servers
                                                      ? options_.configured_servers()
                                                      : std::vector<types::McpServerConfigEntry>{};
  {
    std::unique_lock lock(integrations_->mutex);
    auto loaded = integrations_->registry.load_installed_integrations();
    if (!loaded) {
      // Returns before the effective list or any connection has been touched, so a failed load
      // leaves the running servers as they are.
      return std::unexpected(KernelMcpError{KernelMcpErrorKind::Config, loaded.error().display()});
    }
    installed = *loaded;
  }
  {
    // The lock must be released again before the connects below, because server_config takes it
    // for each entry.
    std::shared_lock lock(integrations_->mutex);
    for (auto& entry : integrations_->registry.integration_mcp_server_entries()) {
      const bool taken =
          std::ranges::any_of(next, [&](const auto& e) { return e.name == entry.name; });
      if (!taken) next.push_back(std::move(entry));
    }
  }
  const auto connected_names = connections_->names();
  std::vector<types::McpServerConfigEntry> to_connect;
  for (const auto& entry : next) {
    // Only names are compared: a server that is already connected keeps its connection even if its
    // entry has changed, and takes on the new entry at its next reconnect.
    if (std::ranges::find(connected_names, entry.name) == connected_names.end()) {
      to_connect.push_back(entry);
    }
  }
  set_effective_servers(next);
  std::size_t added = 0;
  for (const auto& entry : to_connect) {
    auto config = server_config(entry);
    // Must come before the connect, since the monitor drops results for ids it does not know. A
    // known id keeps its record.
    health_->register_integration_health(entry.name);
    auto connected = runtime::connect_mcp_server(std::move(config), stopping_.get_token());
    if (connected) {
      const std::size_t tools = (*connected)->tools().size();
      // Two reloads at once may both connect a new server: the first one listed stays, the
      // other connection is dropped and not counted.
      auto connection = *connected;
      if (!connections_->add_if_absent(connection)) continue;
      append_tools(*connection);
      health_->mark_integration_connected_by_id(entry.name, tools);
      logger().info("Extension MCP server connected (hot-reload)",
                    {{"server", entry.name}, {"tools", tools}});
      ++added;
    } else {
      health_->update_integration_health(entry.name, connected.error().text());
      logger().warn("Failed to connect extension MCP server",
                    {{"server", entry.name}, {"error", connected.error().text()}});
    }
  }
  std::vector<std::string> removed;
  for (const auto& name : connected_names) {
    const bool kept = std::ranges::any_of(next, [&](const auto& e) { return e.name == name; });
    if (!kept && std::ranges::find(removed, name) == removed.end()) removed.push_back(name);
  }
  if (!removed.empty()) {
    // The removed connections are kept in dropped while the tool list is rebuilt without them.
    auto dropped = connections_->remove_named(removed);
    rebuild_tools();
    for (const auto& name : removed) {
      health_->remove_integration_health(name);
      logger().info("Extension MCP server disconnected (removed)", {{"server", name}});
    }
    dropped.clear();  // closes them, with no list locked
  }
  logger().info("Extension reload: " + std::to_string(installed) + " installed, " +
                std::to_string(added) + " new connections, " + std::to_string(removed.size()) +
                " removed");
  return added;
}

std::expected<std::size_t, KernelMcpError> KernelMcp::reconnect_extension_mcp(
    const std::string& id) {
  std::optional<types::McpServerConfigEntry> entry;
  // The loop runs over a copy of the list, so moving the entry out does not disturb the stored
  // one.
  for (auto& e : effective_servers()) {
    if (e.name == id) {
      entry = std::move(e);
      break;
    }
  }
  if (!entry) {
    return std::unexpected(KernelMcpError{KernelMcpErrorKind::NotFound,
                                          "No MCP config found for integration '" + id + "'"});
  }
  // The old connection goes before the new one is opened. Until the connect succeeds the server's
  // tools are missing from the list, and after a failure they stay away.
  auto dropped = connections_->remove_named({id});
  if (!dropped.empty()) rebuild_tools();
  dropped.clear();
  health_->with_entry(id, [](IntegrationHealth& h) {
    h.reconnecting = true;
    // Counted before the outcome is known. A failure keeps the count, which lets the automatic
    // loop reach its limit; a success resets it to zero.
    ++h.reconnect_attempts;
  });
  auto connected = runtime::connect_mcp_server(server_config(*entry), stopping_.get_token());
  if (!connected) {
    health_->update_integration_health(id, connected.error().text());
    return std::unexpected(
        KernelMcpError{KernelMcpErrorKind::Connect,
                       "Reconnect failed for '" + id + "': " + connected.error().text()});
  }
  const std::size_t tools = (*connected)->tools().size();
  // Overlapping reconnects of one server each open a connection: the last one listed replaces
  // the others, and the tool list is rebuilt from what stays.
  auto displaced = connections_->replace_named(*connected);
  if (displaced.empty()) {
    // The old tools were already taken out above, so adding the new ones is enough. If another
    // connection was displaced, its tools are still listed and a full rebuild is needed.
    append_tools(**connected);
  } else {
    rebuild_tools();
  }
  displaced.clear();
  health_->mark_integration_connected_by_id(id, tools);
  logger().info("Extension MCP server reconnected", {{"server", id}, {"tools", tools}});
  return tools;
}

// Picks servers by the variable names in their env list. They are reconnected one after another,
// and a failure is stored in that server's result without stopping the others.
std::vector<std::pair<std::string, std::expected<std::size_t, KernelMcpError>>>
KernelMcp::reconnect_mcp_for_env_var(const std::string& var) {
  std::vector<std::string> names;
  for (const auto& entry : effective_servers()) {
    if (std::ranges::find(entry.env, var) != entry.env.end()) names.push_back(entry.name);
  }
  std::vector<std::pair<std::string, std::expected<std::size_t, KernelMcpError>>> out;
  if (names.empty()) return out;
  std::string servers = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    servers += (i ? ", \"" : "\"") + names[i] + "\"";
  }
  servers += "]";
  logger().info(
      "MCP: provider key changed \u2014 reconnecting MCP children that whitelist this var",
      {{"env_var", var}, {"servers", servers}});
  for (const auto& name : names) {
    auto result = reconnect_extension_mcp(name);
    if (result) {
      logger().info("MCP: reconnected after provider-key change",
                    {{"server", name}, {"env_var", var}, {"tools", *result}});
    } else {
      logger().warn("MCP: reconnect after provider-key change failed",
                    {{"server", name}, {"env_var", var}, {"error", result.error().text()}});
    }
    out.emplace_back(name, std::move(result));
  }
  return out;
}

void KernelMcp::run_extension_auto_reconnect(std::stop_token stop) {
  const auto settings = health_->settings();
  if (settings.health_check_interval_secs == 0) return;
  std::stop_callback forward(stop, [this] { stop_connecting(); });
  std::mutex mutex;
  std::condition_variable_any wake;
  // The predicate is always false, so the wait ends at the given time or on a stop request. True
  // means the time has passed with no stop, and the caller may go on.
  auto sleep = [&](std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex);
    return !wake.wait_until(lock, stop, until, [] { return false; }) && !stop.stop_requested();
  };
  // The upper limit of a year keeps a huge setting from overflowing the clock's time point.
  const auto period = std::chrono::seconds(
      std::min<std::uint64_t>(settings.health_check_interval_secs, 365ull * 86400));
  // Ticks stay on the schedule they started with: a long pass is followed at once by the
  // ticks it overran.
  auto next_tick = std::chrono::steady_clock::now() + period;
  while (sleep(next_tick)) {
    next_tick += period;
    for (const auto& copied : health_->snapshot()) {
      if (stop.stop_requested()) return;
      if (!settings.auto_reconnect) continue;
      // The snapshot ages while this pass sleeps and reconnects, so the record is read again: the
      // server may have recovered, been removed or used up its attempts since.
      auto live = health_->get(copied.id);
      if (!live || live->status != IntegrationHealth::Status::Error ||
          live->reconnect_attempts >= settings.reconnect_max_attempts) {
        continue;
      }
      const std::uint64_t backoff =
          reconnect_backoff_secs(copied.reconnect_attempts, settings.reconnect_max_backoff_secs);
      logger().debug("Auto-reconnecting extension MCP server",
                     {{"server", copied.id},
                      {"attempt", copied.reconnect_attempts + 1},
                      {"backoff_secs", backoff}});
      // Servers wait in turn, so one server's backoff also delays those after it. A stop request
      // ends the wait and the whole loop.
      if (!sleep(std::chrono::steady_clock::now() +
                 std::chrono::seconds(std::min<std::uint64_t>(backoff, 365ull * 86400)))) {
        return;
      }
      if (auto result = reconnect_extension_mcp(copied.id); !result) {
        logger().debug("Auto-reconnect failed",
                       {{"server", copied.id}, {"error", result.error().text()}});
      }
    }
  }
}

}  // namespace velmiros::kernel
