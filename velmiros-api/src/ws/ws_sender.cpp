// The frame sender of the chat WebSocket.
#include "velmiros/api/ws/ws_sender.hpp"

#include <nlohmann/json.hpp>

namespace velmiros::api {

ApiOpResult<void> send_ws_json(const WsSender& sender, const nlohmann::json& value) {
  // Written before the lock is asked for, so a large frame does not hold up the others.
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto guard = sender->lock.lock(kWsSendQueueWait);
  if (!guard) return std::unexpected(ApiOpError::timeout("send queue wait timed out"));
  return sender->connection->send_text(std::move(text));
}

nlohmann::json ws_error_frame(std::string_view content) {
  return {{"type", "error"}, {"content", content}};
}

ApiOpResult<void> send_ws_error(const WsSender& sender, std::string_view content) {
  return send_ws_json(sender, ws_error_frame(content));
}

}  // namespace velmiros::api
