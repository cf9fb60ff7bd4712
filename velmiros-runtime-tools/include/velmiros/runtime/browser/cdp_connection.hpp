// One DevTools-protocol connection to one page of a Chromium-family browser: a WebSocket to the
// page target over which commands are sent and their replies matched by id, and JavaScript
// expressions evaluated in the page. Events the browser sends on its own go to the event
// handler, when one is set, and are dropped otherwise.
//
//   auto connection = connect_cdp_websocket(page_ws_url);   // the reader thread runs
//   auto title = evaluate_js(**connection, "document.title");
//
// Any number of threads may send on one connection at once. Releasing the connection stops
// its reader and drops the socket without a close frame.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/runtime/browser/browser_error.hpp"

namespace velmiros::runtime::browser {

// The error text of a reply whose "error" carries no message text.
inline constexpr std::string_view kCdpErrorText = "CDP error";

struct CdpTimeouts {
  // The TCP connection and the WebSocket handshake together.
  std::chrono::milliseconds connect{std::chrono::seconds(15)};
  // One command's wait for its reply, counted from the write.
  std::chrono::milliseconds reply{std::chrono::seconds(30)};
};

class CdpConnection {
 public:
  ~CdpConnection();
  CdpConnection(const CdpConnection&) = delete;
  CdpConnection& operator=(const CdpConnection&) = delete;

  struct Shared;

 private:
  friend BrowserResult<std::unique_ptr<CdpConnection>> connect_cdp_websocket(
      std::string_view url, const CdpTimeouts& timeouts);
  friend BrowserResult<nlohmann::json> send_cdp_command(CdpConnection& connection,
                                                        std::string_view method,
                                                        nlohmann::json params);
  friend void post_cdp_command(CdpConnection& connection, std::string_view method,
                               const nlohmann::json& params);
  friend void set_cdp_event_handler(CdpConnection& connection,
                                    std::function<void(const nlohmann::json&)> handler);
  explicit CdpConnection(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
  std::atomic<std::uint64_t> next_id_{1};
};

// Opens the WebSocket and starts the reader. Errors: "CDP WebSocket connect timed out: " and
// the URL, or "CDP WebSocket connect failed: " and the client's text.
BrowserResult<std::unique_ptr<CdpConnection>> connect_cdp_websocket(
    std::string_view url, const CdpTimeouts& timeouts = {});

// One command and its reply's "result" (null when the reply has none). Errors: the browser's
// own message, "CDP error", "CDP send failed: " and the client's text, "CDP command timed out",
// "CDP response channel closed".
BrowserResult<nlohmann::json> send_cdp_command(CdpConnection& connection, std::string_view method,
                                               nlohmann::json params);

// Queues one command without waiting for its reply, which is dropped; for the event handler,
// which runs on the reader thread and so cannot wait for a reply.
void post_cdp_command(CdpConnection& connection, std::string_view method,
                      const nlohmann::json& params);

// Hands every event the browser sends ({"method", "params"}, no "id") to the handler, on the
// reader thread: it must not wait on the connection (post_cdp_command answers an event).
void set_cdp_event_handler(CdpConnection& connection,
                           std::function<void(const nlohmann::json&)> handler);

// The value of an expression evaluated in the page ("Runtime.evaluate", promises awaited, by
// value; null for undefined). An exception in the page is "JS error: " and its text.
BrowserResult<nlohmann::json> evaluate_js(CdpConnection& connection, std::string_view expression);

}  // namespace velmiros::runtime::browser
