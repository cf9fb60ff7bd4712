// The list of live MCP connections.
#include "velmiros/runtime/mcp/mcp_connection_list.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace velmiros::runtime {

// Appends without looking at names, so two connections of the same name can sit side by side; use
// add_if_absent or replace_named when a name must be unique.
void McpConnectionList::add(SharedMcpConnection connection) {
  std::lock_guard lock(mutex_);
  connections_.push_back(std::move(connection));
}

// The name check and the append share one lock. If they were split, two threads adding the same
// name could both find it free and both append.
bool McpConnectionList::add_if_absent(SharedMcpConnection connection) {
  std::lock_guard lock(mutex_);
  const bool listed = std::ranges::any_of(
      connections_, [&](const SharedMcpConnection& c) { return c->name() == connection->name(); });
  if (listed) return false;
  connections_.push_back(std::move(connection));
  return true;
}

// Drops each connection that has the new one's name, not just the first, and puts the new one at
// the end of the list, so it does not keep the old position. The dropped ones go back to the
// caller, and the result is empty if the name was not listed.
std::vector<SharedMcpConnection> McpConnectionList::replace_named(SharedMcpConnection connection) {
  std::vector<SharedMcpConnection> removed;
  std::lock_guard lock(mutex_);
  std::erase_if(connections_, [&](const SharedMcpConnection& c) {
    if (c->name() != connection->name()) return false;
    removed.push_back(c);
    return true;
  });
  connections_.push_back(std::move(connection));
  return removed;
}

// Returns a copy, so for_tool and tool_rows can walk the connections and call into them without
// holding the mutex. The list may change meanwhile, and the copy will not show it.
std::vector<SharedMcpConnection> McpConnectionList::snapshot() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::vector<std::string> McpConnectionList::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& c : connections_) out.push_back(c->name());
  return out;
}

std::size_t McpConnectionList::size() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

// Names that match no connection are ignored. Compare the result with the request to learn which
// ones were really listed.
std::vector<SharedMcpConnection> McpConnectionList::remove_named(
    const std::vector<std::string>& names) {
  std::vector<SharedMcpConnection> removed;
  std::lock_guard lock(mutex_);
  std::erase_if(connections_, [&](const SharedMcpConnection& c) {
    if (std::ranges::find(names, c->name()) == names.end()) return false;
    removed.push_back(c);
    return true;
  });
  return removed;
}

// Works in two passes over one snapshot. A connection whose remote_name accepts the tool wins at
// once, in list order; failing that, the name prefix decides.
SharedMcpConnection McpConnectionList::for_tool(std::string_view tool_name) const {
  const auto connections = snapshot();
  for (const auto& c : connections) {
    if (c->remote_name(tool_name)) return c;
  }
  SharedMcpConnection best;
  std::size_t best_length = 0;
  // Several prefixes can fit when one is the start of another, so the longest wins: with fits of 8
  // and 12 characters, the one of 12 is kept. The strict comparison keeps the earlier connection
  // on a tie. If nothing fits, the empty handle is returned, which call_listed_mcp_tool turns into
  // NotFound.
  for (const auto& c : connections) {
    const std::string prefix = mcp_tool_prefix(c->name());
    if (tool_name.starts_with(prefix) && prefix.size() > best_length) {
      best = c;
      best_length = prefix.size();
    }
  }
  return best;
}

std::vector<McpToolRow> McpConnectionList::tool_rows() const {
  std::vector<McpToolRow> rows;
  for (const auto& c : snapshot()) {
    for (auto& tool : c->tools()) {
      rows.push_back({c->name(), std::move(tool.name), std::move(tool.description)});
    }
  }
  return rows;
}

std::expected<std::string, McpError> call_listed_mcp_tool(const McpConnectionList& list,
                                                          std::string_view tool_name,
                                                          const nlohmann::json& arguments) {
  auto connection = list.for_tool(tool_name);
  if (!connection) {
    return std::unexpected(McpError::of(
        McpErrorKind::NotFound, "No MCP server offers tool '" + std::string(tool_name) + "'"));
  }
  return call_mcp_tool(*connection, tool_name, arguments);
}

}  // namespace velmiros::runtime
