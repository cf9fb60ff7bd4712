// The kernel's list of live MCP connections, in the order they were added. Its lock is held
// only to read or change the list itself, never across a call or a connect: users take the
// connection they need and work on it with the list unlocked.
#pragma once

#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/runtime/mcp/mcp_connection.hpp"
#include "velmiros/runtime/mcp/mcp_readiness.hpp"

namespace velmiros::runtime {

class McpConnectionList {
 public:
  void add(SharedMcpConnection connection);
  // Adds the connection unless one of the same name is listed already; false then, and the
  // caller drops the new one. Two reloads that connect the same new server keep one of them.
  bool add_if_absent(SharedMcpConnection connection);
  // Adds the connection in place of every listed one of the same name and hands those back, so
  // that a server never has two live connections however its reconnects overlap.
  std::vector<SharedMcpConnection> replace_named(SharedMcpConnection connection);
  std::vector<SharedMcpConnection> snapshot() const;
  std::vector<std::string> names() const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // Takes every connection of these names out of the list and hands them back, so that the
  // caller drops (and so closes) them with the list unlocked.
  std::vector<SharedMcpConnection> remove_named(const std::vector<std::string>& names);
  // The connection that offers a tool of this agent-visible name: the one whose tools list it,
  // else the one whose name prefix is the longest that the name begins with.
  SharedMcpConnection for_tool(std::string_view tool_name) const;
  // One row per tool of every connection, connection by connection.
  std::vector<McpToolRow> tool_rows() const;

 private:
  mutable std::mutex mutex_;
  std::vector<SharedMcpConnection> connections_;
};

// A tool call through the list: "No MCP server offers tool '<name>'" when none does.
std::expected<std::string, McpError> call_listed_mcp_tool(const McpConnectionList& list,
                                                          std::string_view tool_name,
                                                          const nlohmann::json& arguments);

}  // namespace velmiros::runtime
