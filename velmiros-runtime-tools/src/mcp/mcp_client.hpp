// The running MCP client: JSON-RPC 2.0 over a child's standard streams (one message a line) or
// over streamable HTTP (one POST per message, answered with JSON or an event stream). Requests
// may run at the same time; each waits for its own answer under its own time limit, and no
// lock is held while it waits.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/base/process/child_fence.hpp"

namespace velmiros::runtime::mcp_detail {

struct McpClientError {
  enum class Kind { Rpc, Send, Closed, Unexpected, Cancelled, Timeout };
  Kind kind = Kind::Closed;
  std::string text;  // the whole description ("Mcp error: -32602: ...", "Transport closed", ...)
};

class McpClient {
 public:
  virtual ~McpClient() = default;
  // The `result` of the answer to one request. With a `text_cap`, every string of the
  // result's `content` items longer than `text_cap` + 1 bytes is cut to that length as the
  // answer is read: a caller that keeps at most `text_cap` bytes of the text (and sees that
  // there was more) then never holds a whole overlong answer.
  virtual std::expected<nlohmann::json, McpClientError> request(std::string_view method,
                                                                nlohmann::json params,
                                                                std::chrono::milliseconds timeout,
                                                                std::stop_token stop = {},
                                                                std::size_t text_cap = 0) = 0;
  virtual std::expected<void, McpClientError> notify(std::string_view method,
                                                     nlohmann::json params) = 0;
  virtual std::optional<int> pid() const { return std::nullopt; }
};

// The parameters of `initialize`: protocol 2025-06-18, no capabilities, client "marlquin" 0.8.0.
nlohmann::json mcp_client_info();

// Sends `initialize` (answered within `limit`, or until `stop` is requested), checks that the
// answer is an initialize result and sends `notifications/initialized`. The error is the
// library's description.
std::expected<void, std::string> run_handshake(McpClient& client, std::chrono::milliseconds limit,
                                               std::stop_token stop = {});

struct StdioLaunch {
  std::string server_name;
  std::string program;
  std::vector<std::string> args;
  std::map<std::string, std::string, std::less<>> environment;
  bool stderr_inherit = false;
  std::optional<base::ChildFence> fence;
};
// Starts the child and its reader; the error is "Failed to spawn MCP server '{}': {}".
std::expected<std::shared_ptr<McpClient>, std::string> start_stdio_client(StdioLaunch launch);

struct HttpTarget {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> resolve;  // pinned addresses from the URL gate
};
std::shared_ptr<McpClient> start_http_client(HttpTarget target);

// One standard-error line of a child: trimmed, skipped when blank, cut to the line cap, then
// logged at WARN when it holds an error pattern and at DEBUG otherwise.
void log_mcp_stderr_line(std::string_view server, std::string_view line);

// One message as the transports read it (a discarded value for text that is no JSON or nests
// too deep); `text_cap` as for McpClient::request, and `cut` tells whether a string was cut.
nlohmann::json read_mcp_message(std::string_view text, std::size_t text_cap, bool& cut);

// The standard-output text of a stdio server as it is kept: each JSON string longer than the
// string cap is kept only to its first `cap + 2` bytes as text (at a character's end), and the
// rest of it is passed over as it arrives, so a huge answer never sits whole in memory. The
// state is that of the line still being read; a line feed starts a new one.
class StdoutKeeper {
 public:
  // Appends `bytes` to `kept`; a `string_cap` of 0 keeps every string whole.
  void append(std::string& kept, std::string_view bytes, std::size_t string_cap);

 private:
  bool in_string_ = false;
  bool escape_ = false;        // the previous byte began an escape
  int hex_digits_left_ = 0;    // of a \u escape
  unsigned code_ = 0;          // the \u escape's code unit so far
  std::size_t decoded_ = 0;    // bytes of the current string as text
  bool passing_over_ = false;  // past the cap: the string's bytes are dropped up to its end
};

// The longest message one server may send (a result of the largest allowed cap with room for
// its JSON form); a longer one ends the transport.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{160} << 20;

}  // namespace velmiros::runtime::mcp_detail
