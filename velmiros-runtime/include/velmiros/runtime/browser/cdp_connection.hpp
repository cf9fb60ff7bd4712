// One DevTools-protocol connection to one page of a Chromium-family browser: a WebSocket to the
// page target over which commands are sent and their replies matched by id, and JavaScript
// expressions evaluated in the page. Request and reply only: events the browser sends on its
// own are read and dropped.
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
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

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
  friend std::expected<std::unique_ptr<CdpConnection>, std::string> connect_cdp_websocket(
      std::string_view url, const CdpTimeouts& timeouts);
  friend std::expected<nlohmann::json, std::string> send_cdp_command(CdpConnection& connection,
                                                                     std::string_view method,
                                                                     nlohmann::json params);
  explicit CdpConnection(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
  std::atomic<std::uint64_t> next_id_{1};
};

// Opens the WebSocket and starts the reader. Errors: "CDP WebSocket connect timed out: " and
// the URL, or "CDP WebSocket connect failed: " and the client's text.
std::expected<std::unique_ptr<CdpConnection>, std::string> connect_cdp_websocket(
    std::string_view url, const CdpTimeouts& timeouts = {});

// One command and its reply's "result" (null when the reply has none). Errors: the browser's
// own message, "CDP error", "CDP send failed: " and the client's text, "CDP command timed out",
// "CDP response channel closed".
std::expected<nlohmann::json, std::string> send_cdp_command(CdpConnection& connection,
                                                            std::string_view method,
                                                            nlohmann::json params);

// The value of an expression evaluated in the page ("Runtime.evaluate", promises awaited, by
// value; null for undefined). An exception in the page is "JS error: " and its text.
std::expected<nlohmann::json, std::string> evaluate_js(CdpConnection& connection,
                                                       std::string_view expression);

}  // namespace velmiros::runtime::browser
