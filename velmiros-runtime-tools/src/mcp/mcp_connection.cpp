// Connecting MCP servers, listing and calling their tools, and the freshness check.
#include "velmiros/runtime/mcp/mcp_connection.hpp"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "mcp_client.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/http/url_gate.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime {
namespace {

using mcp_detail::McpClient;
using nlohmann::json;

const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::mcp");
  return log;
}
// Reconnects and tool call timeouts are logged here, apart from the ordinary connection messages
// that go through logger().
const base::Logger& governance_logger() {
  static const base::Logger log("marlquin.resource_governance");
  return log;
}

// These totals cover the whole process, not one connection. They are atomic because calls on
// different connections share no lock, and the code here only adds to them.
std::atomic<std::uint64_t> g_timeouts{0};
std::atomic<std::uint64_t> g_truncations{0};
std::atomic<std::uint64_t> g_restarts{0};

constexpr std::string_view kTruncationMarker = "\n... [truncated: max_tool_response_bytes]";
constexpr std::size_t kMaxToolNameBytes = 64;
constexpr std::string_view kMetadataRefused = "SSRF: MCP URL targets metadata endpoint";
// A listing that never ends (a server that keeps sending a cursor) is cut off here.
constexpr std::size_t kMaxListPages = 100;

// A value that is not valid UTF-8 counts as unset, so callers can pass the result on as text
// without checking it again.
std::optional<std::string> daemon_env(std::string_view name) {
  auto value = base::process_env().get(name);
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// Lower-cased, hyphens as underscores, every character outside [a-z0-9_-] as an underscore.
std::string tool_name_part(std::string_view text) {
  const std::string lower = text::unicode_lower(text);
  std::string out;
  out.reserve(lower.size());
  for (std::size_t i = 0; i < lower.size(); ++i) {
    const auto c = static_cast<unsigned char>(lower[i]);
    if (c >= 0x80) {
      // Only the lead byte of a multi-byte character writes an underscore and its continuation
      // bytes are skipped, so a two-byte "é" becomes one "_" and not two. The result is pure
      // ASCII, which lets mcp_agent_tool_names cut names at any byte.
      if ((c & 0xC0) != 0x80) out.push_back('_');
      continue;
    }
    if (c == '-') {
      out.push_back('_');
    } else if (std::isalnum(c) || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('_');
    }
  }
  return out;
}

// Mixes every byte into a 64-bit value, where overflow simply wraps, and writes the low 32 bits as
// eight hex digits, lowest digit first: 0x12345678 gives "87654321". There is no seed, so the same
// tool name gets the same hash on every run.
std::string short_hash(std::string_view text) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(kDigits[(h >> (i * 4)) & 15]);
  return out;
}

// The longest prefix of `text` of at most `max` bytes that ends on a character boundary.
std::string_view utf8_cut(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // text[cut] is the first byte left out. If it is a continuation byte, the cut would split a
  // character, so it moves back to that character's lead byte. "aé" is three bytes; with a max of
  // 2 the cut moves from 2 to 1 and gives "a". The size check above keeps the index in range.
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// MCP servers are the operator's own choice and commonly run on this machine or the local
// network: every address is admitted but those of the metadata services (refused by the gate
// whatever it is told) and the link-local range they live in (refused by the guard).
base::UrlGateOptions mcp_url_gate_options() {
  return base::UrlGateOptions{.allow_loopback = true, .allowed_hosts = {"0.0.0.0/0", "::/0"}};
}

// One link-local address among several is enough to refuse, since the connection is pinned to the
// whole set and could use any of them.
bool reaches_link_local(const base::CheckedUrl& checked) {
  return std::ranges::any_of(checked.addresses, [](const std::string& address) {
    return base::classify_address(address) == base::AddressClass::link_local;
  });
}

// The client's failure as the connection's error: its kind follows what went wrong.
McpError client_failure(const mcp_detail::McpClientError& error, std::string message) {
  using Kind = mcp_detail::McpClientError::Kind;
  // The switch has no default and names each kind. Rpc and Unexpected leave it and become
  // Protocol: the server did answer, but with an error or with something unusable.
  switch (error.kind) {
    case Kind::Timeout:
      return McpError::of(McpErrorKind::Timeout, std::move(message));
    case Kind::Cancelled:
      return McpError::of(McpErrorKind::Cancelled, std::move(message));
    case Kind::Send:
    case Kind::Closed:
      return McpError::of(McpErrorKind::Connect, std::move(message));
    case Kind::Rpc:
    case Kind::Unexpected:
      break;
  }
  return McpError::of(McpErrorKind::Protocol, std::move(message));
}

std::expected<std::shared_ptr<McpClient>, McpError> spawn_stdio_mcp_client(
    const McpServerConfig& config, const types::McpTransportEntry::Stdio& stdio,
    std::stop_token stop) {
  // The check is on the command as configured, before any lookup, and matches ".." anywhere, so a
  // plain name such as "a..b" is refused too. Arguments are not checked.
  if (stdio.command.find("..") != std::string::npos) {
    return std::unexpected(
        McpError::of(McpErrorKind::Refused, "MCP command path contains '..': rejected"));
  }
  mcp_detail::StdioLaunch launch;
  launch.server_name = config.name;
  launch.program = resolve_mcp_command(stdio.command);
  launch.args = stdio.args;
  launch.environment =
      mcp_child_environment(config.env, config.env_values, config.name, config.withheld_env);
  launch.stderr_inherit = mcp_stderr_inherit_enabled();
  launch.fence = config.fence;
  auto client = mcp_detail::start_stdio_client(std::move(launch));
  if (!client) return std::unexpected(McpError::of(McpErrorKind::Connect, client.error()));
  // run_handshake gives only a description, so a handshake that timed out or was stopped is also
  // reported as Connect. On failure the local pointer to the client is dropped on return.
  if (auto shaken = mcp_detail::run_handshake(**client, config.connect_timeout, std::move(stop));
      !shaken) {
    return std::unexpected(
        McpError::of(McpErrorKind::Connect, "MCP stdio handshake failed: " + shaken.error()));
  }
  return *client;
}

std::expected<std::shared_ptr<McpClient>, McpError> connect_streamable_mcp_client(
    std::string_view url, const std::vector<std::string>& headers, std::chrono::milliseconds limit,
    std::stop_token stop) {
  // Refuses metadata targets only. A URL that is malformed or does not resolve passes here and
  // fails at the check_url below, where it is reported as Connect instead of Refused.
  if (auto refused = check_mcp_url_ssrf(url)) {
    return std::unexpected(McpError::of(McpErrorKind::Refused, std::move(*refused)));
  }
  auto checked = base::check_url(url, mcp_url_gate_options());
  if (!checked) {
    return std::unexpected(McpError::of(McpErrorKind::Connect,
                                        "MCP HTTP connection failed: " + checked.error().message));
  }
  // The name is resolved anew here and the connection pinned to what this answer gave.
  if (reaches_link_local(*checked)) {
    return std::unexpected(McpError::of(McpErrorKind::Refused, std::string(kMetadataRefused)));
  }
  mcp_detail::HttpTarget target;
  target.url = std::string(url);
  target.headers = parse_mcp_header_lines(headers);
  target.resolve = checked->resolve_entries();
  auto client = mcp_detail::start_http_client(std::move(target));
  if (auto shaken = mcp_detail::run_handshake(*client, limit, std::move(stop)); !shaken) {
    return std::unexpected(
        McpError::of(McpErrorKind::Connect, "MCP HTTP connection failed: " + shaken.error()));
  }
  return client;
}

// Used for the first connection and for each reconnect, so both go through the same checks and
// handshake. Sse and Http entries share the streamable HTTP client. The last std::get relies on
// Http being the one kind left and throws if it is not.
std::expected<std::shared_ptr<McpClient>, McpError> start_client(const McpServerConfig& config,
                                                                 std::stop_token stop = {}) {
  if (const auto* stdio = std::get_if<types::McpTransportEntry::Stdio>(&config.transport.kind)) {
    return spawn_stdio_mcp_client(config, *stdio, std::move(stop));
  }
  if (const auto* sse = std::get_if<types::McpTransportEntry::Sse>(&config.transport.kind)) {
    return connect_streamable_mcp_client(sse->url, config.headers, config.connect_timeout,
                                         std::move(stop));
  }
  const auto& http = std::get<types::McpTransportEntry::Http>(config.transport.kind);
  return connect_streamable_mcp_client(http.url, config.headers, config.connect_timeout,
                                       std::move(stop));
}

// The two members are built together: each tool's name in `tools` is a key in `remote_names`,
// whose value is the name the server itself knows.
struct Listing {
  std::vector<types::ToolDefinition> tools;
  std::unordered_map<std::string, std::string> remote_names;
};

// Every page of `tools/list`, then the tools converted; nothing is kept of a failed listing.
std::expected<Listing, McpError> list_tools(McpClient& client, const std::string& server,
                                            std::chrono::milliseconds page_limit,
                                            std::stop_token stop = {}) {
  std::vector<json> listed;
  std::optional<std::string> cursor;
  for (std::size_t page = 0;; ++page) {
    // Checked before the request, so 100 pages are read in full and the error comes only if the
    // hundredth still names a cursor.
    if (page == kMaxListPages) {
      return std::unexpected(McpError::of(McpErrorKind::Protocol,
                                          "Failed to list MCP tools: more than " +
                                              std::to_string(kMaxListPages) + " pages of tools"));
    }
    json params = json::object();
    if (cursor) params["cursor"] = *cursor;
    // The first page is asked for with null parameters and later ones with the cursor object.
    // `page_limit` applies to each page anew, so a long listing may take many times that limit in
    // total.
    auto result = client.request("tools/list", cursor ? params : json(nullptr), page_limit, stop);
    if (!result) {
      return std::unexpected(
          client_failure(result.error(), "Failed to list MCP tools: " + result.error().text));
    }
    if (!result->is_object() || !result->contains("tools") || !(*result)["tools"].is_array()) {
      return std::unexpected(McpError::of(McpErrorKind::Protocol,
                                          "Failed to list MCP tools: Unexpected response type"));
    }
    for (auto& tool : (*result)["tools"]) {
      // Entries without a string name are dropped silently. The loop below reads `name` as a
      // string without checking, so nothing else may enter `listed`.
      if (tool.is_object() && tool.contains("name") && tool["name"].is_string()) {
        listed.push_back(std::move(tool));
      }
    }
    auto next = result->find("nextCursor");
    // A missing, null or non-string cursor marks the last page.
    if (next == result->end() || !next->is_string()) break;
    cursor = next->get<std::string>();
  }
  std::vector<std::string> remote;
  for (const auto& tool : listed) remote.push_back(tool["name"].get<std::string>());
  // Names are made once for the tools of all pages, because clashes can only be settled with the
  // whole list in view. listed[i], remote[i] and names[i] describe the same tool, so none of the
  // three may be filtered or reordered alone.
  const auto names = mcp_agent_tool_names(server, remote);
  Listing out;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const json& tool = listed[i];
    std::string description;
    if (auto d = tool.find("description"); d != tool.end() && d->is_string()) {
      description = d->get<std::string>();
    }
    // A tool without an object as its schema still gets a valid one that accepts any object.
    json schema = {{"type", "object"}};
    if (auto s = tool.find("inputSchema"); s != tool.end() && s->is_object()) schema = *s;
    out.remote_names.insert_or_assign(names[i], remote[i]);
    out.tools.push_back({names[i], "[MCP:" + server + "] " + description, std::move(schema)});
  }
  return out;
}

// The text of a tool-call result for the agent.
std::string result_text(const json& result) {
  std::vector<std::string> texts;
  bool any = false;
  if (auto content = result.find("content"); content != result.end() && content->is_array()) {
    for (const auto& item : *content) {
      // An item without a type compares as null and is passed over.
      if (item.is_object() && item.value("type", json()) == "text") {
        any = true;
        auto text = item.find("text");
        // A text item without a string text still counts as an empty one and keeps its line: "a",
        // a missing text and "b" give "a\n\nb".
        texts.push_back(text != item.end() && text->is_string() ? text->get<std::string>() : "");
      }
    }
  }
  if (any) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i) out.push_back('\n');
      out += texts[i];
    }
    return out;
  }
  // The ordered type keeps the keys as inserted, with content first, where plain json would sort
  // them. The replace handler below matters because dump throws on invalid UTF-8 by default.
  nlohmann::ordered_json ordered;
  auto content = result.find("content");
  ordered["content"] = content != result.end() ? *content : json::array();
  for (const char* key : {"structuredContent", "isError", "_meta"}) {
    if (auto it = result.find(key); it != result.end()) ordered[key] = *it;
  }
  return ordered.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

McpConnection::McpConnection(McpServerConfig config) : config_(std::move(config)) {
  // Keeps the cap between 1 KiB and 64 MiB. A configured 0 becomes 1024, which matters because a
  // text_cap of 0 tells the client not to cut at all. It reads config_, since the parameter has
  // already been moved from.
  max_response_bytes_ = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(config_.max_tool_response_bytes, 1024, 67108864));
}

// Hands out a copy, since a reconnect replaces the list while callers may still be using theirs.
std::vector<types::ToolDefinition> McpConnection::tools() const {
  std::lock_guard lock(mutex_);
  return tools_;
}

// Also finds nothing while a reconnect is between clearing the old names and storing the new ones,
// so callers need a fallback.
std::optional<std::string> McpConnection::remote_name(std::string_view tool) const {
  std::lock_guard lock(mutex_);
  auto it = remote_names_.find(std::string(tool));
  if (it == remote_names_.end()) return std::nullopt;
  return it->second;
}

McpConnection::Clock::time_point McpConnection::connected_at() const {
  std::lock_guard lock(mutex_);
  return connected_at_;
}

std::optional<int> McpConnection::child_pid() const {
  std::lock_guard lock(mutex_);
  return client_ ? client_->pid() : std::nullopt;
}

McpConnection::Clock::time_point McpConnection::last_used() const {
  std::lock_guard lock(mutex_);
  return last_used_;
}

// Sets both times under one lock. ensure_mcp_connection judges staleness by them, so times far
// enough in the past make the next call reconnect if limits are set.
void McpConnection::set_clock_readings(Clock::time_point connected_at,
                                       Clock::time_point last_used) {
  std::lock_guard lock(mutex_);
  connected_at_ = connected_at;
  last_used_ = last_used;
}

std::expected<SharedMcpConnection, McpError> connect_mcp_server(McpServerConfig config,
                                                                std::stop_token stop) {
  auto client = start_client(config, stop);
  if (!client) return std::unexpected(client.error());
  SharedMcpConnection connection(new McpConnection(std::move(config)));
  // No lock is taken while the fields are filled, because no other thread can see the connection
  // before it is returned. A failed listing drops the connection together with its client.
  const auto now = McpConnection::Clock::now();
  connection->client_ = std::move(*client);
  connection->connected_at_ = now;
  connection->last_used_ = now;
  auto listing = list_tools(*connection->client_, connection->config_.name,
                            connection->config_.connect_timeout, std::move(stop));
  if (!listing) return std::unexpected(listing.error());
  connection->tools_ = std::move(listing->tools);
  connection->remote_names_ = std::move(listing->remote_names);
  logger().info("MCP server connected",
                {{"server", connection->config_.name}, {"tools", connection->tools_.size()}});
  return connection;
}

// Replaces the client when it has been idle or alive too long. reconnect_mutex_ is taken first and
// mutex_ only for short steps inside it; keep that order, and keep the handshake and listing
// outside mutex_, or every reader would wait on the server.
std::expected<void, McpError> ensure_mcp_connection(McpConnection& connection) {
  const std::uint64_t idle_limit = connection.config_.max_idle_secs;
  const std::uint64_t life_limit = connection.config_.max_server_lifetime_secs;
  if (idle_limit == 0 && life_limit == 0) return {};
  // Takes mutex_ itself, so it must not be called with that lock held. It sets both flags even
  // when the first already decides, for the log line below.
  auto stale = [&](bool& idle, bool& life) {
    const auto now = McpConnection::Clock::now();
    auto seconds = [&](McpConnection::Clock::time_point since) -> std::uint64_t {
      // Another thread may have stored a later time than `now`. The negative difference would turn
      // into a huge unsigned number and force a reconnect, so it counts as 0.
      if (now <= since) return 0;
      return static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
    };
    std::lock_guard lock(connection.mutex_);
    // Whole seconds are compared and fractions dropped: with a limit of 300, 299.9 seconds is
    // still fresh and 300 is stale. A limit of 0 switches that check off.
    idle = idle_limit != 0 && seconds(connection.last_used_) >= idle_limit;
    life = life_limit != 0 && seconds(connection.connected_at_) >= life_limit;
    return idle || life;
  };
  bool idle = false;
  bool life = false;
  if (!stale(idle, life)) return {};
  // One reconnect at a time; a caller that waited here finds the connection fresh again.
  std::lock_guard reconnecting(connection.reconnect_mutex_);
  if (!stale(idle, life)) return {};
  // Counts attempts, so a reconnect that fails below is included.
  g_restarts.fetch_add(1);
  governance_logger().info(
      "MCP reconnect (idle or max_server_lifetime_secs)",
      {{"server", connection.config_.name}, {"idle_exceeded", idle}, {"life_exceeded", life}});
  // The new client is started before the old one is given up. If this fails, the old client, its
  // tools and its times stay as they were, and the next call tries again.
  auto client = start_client(connection.config_);
  if (!client) return std::unexpected(client.error());
  std::shared_ptr<McpClient> old;
  {
    std::lock_guard lock(connection.mutex_);
    // The old tool names go in the same step as the old client, so no reader sees the new client
    // beside the old list. Until the listing below is stored, tools() is empty.
    old = std::exchange(connection.client_, *client);
    connection.tools_.clear();
    connection.remote_names_.clear();
  }
  // Released after mutex_ is free, so whatever the client's destructor does holds up no reader. A
  // call still running on the old client has its own shared pointer and keeps it alive until it
  // finishes.
  old.reset();
  auto listing = list_tools(**client, connection.config_.name, connection.config_.connect_timeout);
  if (!listing) return std::unexpected(listing.error());
  // The times are renewed only after a successful listing, so a client whose listing failed does
  // not count as freshly connected.
  const auto now = McpConnection::Clock::now();
  std::lock_guard lock(connection.mutex_);
  connection.tools_ = std::move(listing->tools);
  connection.remote_names_ = std::move(listing->remote_names);
  connection.connected_at_ = now;
  connection.last_used_ = now;
  return {};
}

// Returns the text alone. A failure the tool reports itself comes back here as ordinary text;
// callers that must tell the two apart need call_mcp_tool_output.
std::expected<std::string, McpError> call_mcp_tool(McpConnection& connection,
                                                   std::string_view tool_name,
                                                   const json& arguments) {
  auto output = call_mcp_tool_output(connection, tool_name, arguments);
  if (!output) return std::unexpected(std::move(output.error()));
  return std::move(output->text);
}

std::expected<McpToolOutput, McpError> call_mcp_tool_output(McpConnection& connection,
                                                            std::string_view tool_name,
                                                            const json& arguments) {
  const std::string& server = connection.config_.name;
  std::string remote;
  // The name is resolved before the freshness check, because a reconnect clears the map. The map
  // comes first, since a shortened or numbered name can only be traced back through it. Otherwise
  // the prefix is stripped: for the server "my-files", "mcp_my_files_read" is sent as "read". Any
  // other name is sent unchanged.
  if (auto mapped = connection.remote_name(tool_name)) {
    remote = *mapped;
  } else if (auto rest = strip_mcp_prefix(server, tool_name)) {
    remote = *rest;
  } else {
    remote = std::string(tool_name);
  }
  if (auto fresh = ensure_mcp_connection(connection); !fresh) {
    return std::unexpected(fresh.error());
  }
  // The client is copied under the lock and used without it, so calls can run side by side and a
  // reconnect in the meantime cannot destroy the client in use.
  std::shared_ptr<McpClient> client;
  {
    std::lock_guard lock(connection.mutex_);
    connection.last_used_ = McpConnection::Clock::now();
    client = connection.client_;
  }
  // Arguments go only as an object; any other value is sent as no arguments at all.
  json params = {{"name", remote}};
  if (arguments.is_object()) params["arguments"] = arguments;
  logger().debug("MCP tool call", {{"tool", remote}, {"server", server}});
  const std::uint64_t secs = connection.config_.timeout_secs;
  // Keeps the limit between one second and one day: 0 becomes 1 and 100000 becomes 86400. The
  // upper bound also keeps the conversion to milliseconds from overflowing.
  const auto limit = std::chrono::seconds(secs == 0 ? 1 : std::min<std::uint64_t>(secs, 86400));
  // The answer's texts are cut to the cap as they are read; the cut below still sees that
  // they were longer, and gives the same text.
  auto result =
      client->request("tools/call", std::move(params), limit, {}, connection.max_response_bytes_);
  if (!result) {
    // Only tool calls add to the timeout total; a listing or an mcp_request that runs out of time
    // does not.
    if (result.error().kind == mcp_detail::McpClientError::Kind::Timeout) {
      g_timeouts.fetch_add(1);
      governance_logger().warn("MCP tool call wall-clock timeout",
                               {{"server", server}, {"tool", remote}, {"timeout_secs", secs}});
      return std::unexpected(McpError::of(
          McpErrorKind::Timeout,
          "MCP tool call timed out after " + std::to_string(secs) + "s (server=" + server + ")"));
    }
    return std::unexpected(
        client_failure(result.error(), "MCP tool call failed: " + result.error().text));
  }
  if (!result->is_object()) {
    return std::unexpected(
        McpError::of(McpErrorKind::Protocol, "MCP tool call failed: Unexpected response type"));
  }
  // A flag that is missing or not a boolean counts as no error. A tool's own failure is returned
  // as output with is_error set, while McpError is kept for calls that gave no usable result.
  const auto flag = result->find("isError");
  const bool is_error = flag != result->end() && flag->is_boolean() && flag->get<bool>();
  std::string output = result_text(*result);
  const std::size_t cap = connection.max_response_bytes_;
  // With a cap of 1024, a single text of 5000 bytes arrives cut to 1025, which is still over the
  // cap, so it is cut to at most 1024 here and marked. Several texts or the JSON form can exceed
  // the cap together even when each string fits. The marker comes on top of the cap.
  if (output.size() > cap) {
    g_truncations.fetch_add(1);
    std::string cut(utf8_cut(output, cap));
    cut += kTruncationMarker;
    return McpToolOutput{std::move(cut), is_error};
  }
  return McpToolOutput{std::move(output), is_error};
}

// Sends any method and returns its result as it came, with no cap on its texts and no check of its
// shape. `limit` and `stop` apply to the request itself, not to a reconnect that may come before
// it.
std::expected<json, McpError> mcp_request(McpConnection& connection, std::string_view method,
                                          const json& params, std::chrono::milliseconds limit,
                                          std::stop_token stop) {
  if (auto fresh = ensure_mcp_connection(connection); !fresh) return std::unexpected(fresh.error());
  std::shared_ptr<McpClient> client;
  {
    std::lock_guard lock(connection.mutex_);
    connection.last_used_ = McpConnection::Clock::now();
    client = connection.client_;
  }
  auto result = client->request(method, params, limit, std::move(stop));
  if (!result) return std::unexpected(client_failure(result.error(), result.error().text));
  return std::move(*result);
}

std::string mcp_tool_prefix(std::string_view server_name) {
  return "mcp_" + tool_name_part(server_name) + "_";
}

// Gives the rest of the agent's name, which is already lower-cased and has its odd characters
// replaced, so it can differ from the server's own spelling. This is why the stored map is asked
// first.
std::optional<std::string> strip_mcp_prefix(std::string_view server_name,
                                            std::string_view tool_name) {
  const std::string prefix = mcp_tool_prefix(server_name);
  if (!tool_name.starts_with(prefix)) return std::nullopt;
  return std::string(tool_name.substr(prefix.size()));
}

// Gives one unique name for each input, in the same order, which list_tools relies on to match
// them by index. Numbered names depend on the order in which the server lists its tools.
std::vector<std::string> mcp_agent_tool_names(std::string_view server_name,
                                              const std::vector<std::string>& remote_names) {
  const std::string prefix = mcp_tool_prefix(server_name);
  std::vector<std::string> out;
  std::unordered_map<std::string, int> taken;
  for (const auto& remote : remote_names) {
    std::string name = prefix + tool_name_part(remote);
    if (name.size() > kMaxToolNameBytes) {
      // 55 bytes of the name, an underscore and eight hash digits make exactly 64. The hash is
      // taken over the full remote name, so long names that differ only near the end stay apart.
      name = name.substr(0, kMaxToolNameBytes - 9) + "_" + short_hash(remote);
    }
    if (taken.contains(name)) {
      const std::string base = name;
      for (int n = 2;; ++n) {
        const std::string suffix = "_" + std::to_string(n);
        // "read-file" and "read_file" give the same name, so the second gets "_2" and a third
        // clash "_3". Each try starts from `base` and shortens it to make room, so a 64-byte name
        // keeps 62 bytes before "_2".
        name = base.substr(0, std::min(base.size(), kMaxToolNameBytes - suffix.size())) + suffix;
        if (!taken.contains(name)) break;
      }
    }
    taken.emplace(name, 1);
    out.push_back(std::move(name));
  }
  return out;
}

std::uint64_t mcp_tool_call_timeouts_total() {
  return g_timeouts.load();
}
std::uint64_t mcp_tool_response_truncations_total() {
  return g_truncations.load();
}
std::uint64_t mcp_server_restarts_total() {
  return g_restarts.load();
}

// Each counter is read on its own, so the three values need not belong to the same instant while
// calls are running.
json mcp_counters_json() {
  return {{"mcp_tool_call_timeouts_total", g_timeouts.load()},
          {"mcp_tool_response_truncations_total", g_truncations.load()},
          {"mcp_server_restarts_total", g_restarts.load()}};
}

// Returns the refusal text, or nothing when the URL is not refused. The written form is searched
// first, in lower case and anywhere in the URL, so such a URL is turned away without being
// resolved.
std::optional<std::string> check_mcp_url_ssrf(std::string_view url) {
  const std::string lower = text::unicode_lower(url);
  if (lower.find("169.254.169.254") != std::string::npos ||
      lower.find("metadata.google") != std::string::npos) {
    return std::string(kMetadataRefused);
  }
  // A name that resolves to a metadata service is refused like the address written out; the
  // gate refuses metadata addresses whatever it is told to admit.
  auto checked = base::check_url(url, mcp_url_gate_options());
  if (!checked) {
    if (checked.error().kind == base::UrlGateErrorKind::refused_address)
      return std::string(kMetadataRefused);
    // Any other failure is not a refusal. connect_streamable_mcp_client runs the same check again
    // and reports it with its own message.
    return std::nullopt;
  }
  if (reaches_link_local(*checked)) return std::string(kMetadataRefused);
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> parse_mcp_header_lines(
    const std::vector<std::string>& lines) {
  std::vector<std::pair<std::string, std::string>> out;
  auto token_char = [](unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  for (const auto& line : lines) {
    // The first colon splits the line, so "X-Time: 10:30" gives the name "x-time" and the value
    // "10:30". Lines without a colon are skipped.
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name =
        text::to_ascii_lower(text::trim_white_space(std::string_view(line).substr(0, colon)));
    const std::string value(text::trim_white_space(std::string_view(line).substr(colon + 1)));
    if (name.empty() || !std::ranges::all_of(name, [&](char c) {
          return token_char(static_cast<unsigned char>(c));
        })) {
      continue;
    }
    // Control characters other than tab drop the header, since a line break inside a value would
    // begin another header in the request. An empty value is kept.
    const bool bad_value = std::ranges::any_of(value, [](char ch) {
      const auto c = static_cast<unsigned char>(ch);
      return (c < 0x20 && c != '\t') || c == 0x7F;
    });
    if (bad_value) continue;
    // Names are already in lower case, so a repeat in any spelling is found. The later value wins
    // but keeps the place of the first.
    auto it = std::ranges::find(out, name, &std::pair<std::string, std::string>::first);
    if (it != out.end()) {
      it->second = value;
    } else {
      out.emplace_back(name, value);
    }
  }
  return out;
}

std::string resolve_mcp_command(std::string_view command) {
  const std::string trimmed(text::trim_white_space(command));
  // Anything with a slash or backslash is taken as a path and not looked up.
  if (trimmed.find('/') != std::string::npos || trimmed.find('\\') != std::string::npos) {
    return trimmed;
  }
  if (trimmed != "npx" && trimmed != "uvx") return trimmed;
  std::vector<std::filesystem::path> folders;
  if (auto path = daemon_env("PATH")) {
    std::string_view rest = *path;
    while (true) {
      const auto sep = rest.find(':');
      const std::string_view piece = rest.substr(0, sep);
      // Empty pieces, as in "a::b", are skipped; as a path they would stand for the current
      // directory.
      if (!piece.empty()) folders.emplace_back(std::string(piece));
      if (sep == std::string_view::npos) break;
      rest = rest.substr(sep + 1);
    }
  }
  // Added last, so a match in PATH wins over the one in the home folder.
  if (auto home = base::process_env().get("HOME")) {
    folders.push_back(std::filesystem::path(*home) / ".local/bin");
  }
  for (const auto& folder : folders) {
    std::error_code ec;
    const auto candidate = folder / trimmed;
    // With the error code, a folder that cannot be read counts as having no match instead of
    // throwing.
    if (std::filesystem::is_regular_file(candidate, ec)) {
      return text::to_valid_utf8(candidate.string());
    }
  }
  // Without a match the bare name is returned, and starting the child decides whether it can be
  // found.
  return trimmed;
}

bool mcp_stderr_inherit_enabled() {
  auto value = daemon_env("VELMIROS_MCP_STDERR_INHERIT");
  if (!value) return false;
  const std::string_view trimmed = text::trim_white_space(*value);
  return trimmed == "1" || text::iequals_ascii(trimmed, "yes") ||
         text::iequals_ascii(trimmed, "true");
}

std::map<std::string, std::string, std::less<>> mcp_child_environment(
    const std::vector<std::string>& env,
    const std::map<std::string, std::string, std::less<>>& values, std::string_view name,
    const std::vector<std::string>& withheld) {
  std::map<std::string, std::string, std::less<>> out;
  // A value resolved for the server comes first, and `withheld` only blocks the fallback to the
  // daemon's environment. A variable found in neither place is left out, not set to empty.
  for (const auto& var : env) {
    if (auto it = values.find(var); it != values.end()) {
      out.insert_or_assign(var, it->second);
    } else if (std::ranges::find(withheld, var) != withheld.end()) {
      continue;
    } else if (auto value = daemon_env(var)) {
      out.insert_or_assign(var, *value);
    }
  }
  // The default stands in only for a profile given nowhere: a value resolved for the server
  // (configuration, vault, .env) is the one the daemon's environment would otherwise hold.
  if (name == "vesk" && !daemon_env("VESK_MCP_PROFILE") && !values.contains("VESK_MCP_PROFILE")) {
    out.insert_or_assign("VESK_MCP_PROFILE", "consumer_secure_default");
  }
  // Runs after the loop and overwrites, so the daemon's PATH replaces one set above. An unset or
  // empty PATH leaves the earlier entry in place.
  if (auto path = daemon_env("PATH"); path && !path->empty()) out.insert_or_assign("PATH", *path);
  for (const char* var : {"APPDATA", "LOCALAPPDATA", "USERPROFILE", "SystemRoot", "TEMP", "TMP",
                          "HOME", "HOMEDRIVE", "HOMEPATH"}) {
    // Names the daemon does not have are skipped, so one list serves both Windows and Unix.
    if (auto value = daemon_env(var)) out.insert_or_assign(var, *value);
  }
  return out;
}

}  // namespace velmiros::runtime
