// The sending side of one chat WebSocket, shared by every task of the connection, and the
// connection's verbosity level. Frames are single compact JSON objects with their keys in
// ascending byte order; the lock keeps each frame whole and each sender's frames in order.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/api/server/websocket.hpp"
#include "velmiros/base/concurrency/fifo_mutex.hpp"

namespace velmiros::api {

struct WsSenderState {
  explicit WsSenderState(std::shared_ptr<WebSocketConnection> c) : connection(std::move(c)) {}
  base::FifoMutex lock;  // served first come, first served
  std::shared_ptr<WebSocketConnection> connection;
};
using WsSender = std::shared_ptr<WsSenderState>;

// 0 off, 1 on, 2 full (any other value reads as full).
using WsVerbosity = std::shared_ptr<std::atomic<std::uint8_t>>;
inline WsVerbosity make_ws_verbosity() {
  return std::make_shared<std::atomic<std::uint8_t>>(std::uint8_t{2});
}

inline WsSender make_ws_sender(std::shared_ptr<WebSocketConnection> connection) {
  return std::make_shared<WsSenderState>(std::move(connection));
}

// Longest wait for the sender's lock; one send itself is bounded by the connection's write
// time-out.
inline constexpr std::chrono::minutes kWsSendQueueWait{2};

// Writes the value as one text message. Invalid UTF-8 in a text is written as U+FFFD rather
// than failing the frame.
ApiOpResult<void> send_ws_json(const WsSender& sender, const nlohmann::json& value);

// {"content": <text>, "type": "error"}
nlohmann::json ws_error_frame(std::string_view content);
ApiOpResult<void> send_ws_error(const WsSender& sender, std::string_view content);

}  // namespace velmiros::api
