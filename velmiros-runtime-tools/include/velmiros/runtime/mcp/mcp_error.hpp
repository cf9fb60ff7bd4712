// The error of an MCP connection's operations: connecting, the handshake, listing tools, tool
// calls and other requests. The message is the one line the tool result and the logs show.
#pragma once

#include <string>
#include <utility>

namespace velmiros::runtime {

// Refused: the server's command or address is not allowed. Connect: the server could not be
// started or reached, its handshake failed, or the transport closed. Protocol: the server
// answered with an error or with what cannot be read. Timeout: no answer within the limit.
// Cancelled: a stop request ended the wait. NotFound: no connected server offers the tool.
enum class McpErrorKind { Refused, Connect, Protocol, Timeout, Cancelled, NotFound };

struct McpError {
  McpErrorKind kind = McpErrorKind::Connect;
  std::string message;

  static McpError of(McpErrorKind kind, std::string message) { return {kind, std::move(message)}; }

  const std::string& text() const { return message; }
  bool operator==(const McpError&) const = default;
};

}  // namespace velmiros::runtime
