// The live stream of an operator terminal session over a WebSocket: the session's output as it
// is produced, and the client's keystrokes, pastes and resizes back to the terminal.
#include <thread>

#include "routes/terminal/terminal_guards.hpp"
#include "velmiros/api/auth/auth.hpp"
#include "velmiros/api/routes/route_queries.hpp"
#include "velmiros/api/routes/terminal/terminal_routes.hpp"
#include "velmiros/api/server/websocket.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/config/kernel_config.hpp"

namespace velmiros::api {

struct TerminalWsQuery {
  std::string role = "operator";
  std::optional<std::string> token;
  std::optional<std::string> ticket;
};
VELMIROS_RECORD(TerminalWsQuery, role, token, ticket)

namespace {

using nlohmann::json;
using runtime::operator_terminal::OperatorTerminalManager;
using runtime::operator_terminal::OutputChannel;

constexpr std::chrono::milliseconds kPollWait{250};

// A non-negative integer's low 16 bits; anything else the fallback.
std::uint16_t size_member(const json& frame, const char* name, std::uint16_t fallback) {
  auto it = frame.find(name);
  if (it == frame.end() || !it->is_number_integer()) return fallback;
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return fallback;
  return static_cast<std::uint16_t>(it->get<std::uint64_t>() & 0xFFFF);
}

void handle_text_frame(OperatorTerminalManager& manager, const std::string& id,
                       const std::string& text) {
  const json frame = base::parse_json_or_discarded(text);
  if (frame.is_object() && !frame.empty()) {
    auto type = frame.find("type");
    if (type != frame.end() && type->is_string()) {
      if (*type == "input") {
        auto data = frame.find("data");
        const std::string bytes =
            data != frame.end() && data->is_string() ? data->get<std::string>() : "";
        (void)manager.write_input(id, bytes);  // a write into an ended session is not reported
        return;
      }
      if (*type == "resize") {
        // Resizing an ended session is not reported either.
        (void)manager.resize_session(id, size_member(frame, "cols", 80),
                                     size_member(frame, "rows", 24));
        return;
      }
    }
  }
  (void)manager.write_input(id, text);  // as above: an ended session is not reported
}

void terminal_ws_loop(std::shared_ptr<WebSocketConnection> connection, std::stop_token stop,
                      std::shared_ptr<OperatorTerminalManager> manager, std::string id) {
  auto receiver = manager->subscribe_output(id);
  if (!receiver) {
    connection->close();
    return;
  }
  // Output goes out from a thread of its own, so that a quiet client never holds it back.
  std::jthread sender([&, connection](std::stop_token sender_stop) {
    while (!sender_stop.stop_requested()) {
      auto chunk = receiver->recv(kPollWait, sender_stop);
      if (!chunk) {
        if (chunk.error().kind == base::WaitError::lagged) continue;  // lost for this client
        if (chunk.error().kind == base::WaitError::timed_out) continue;
        break;
      }
      const json frame = {{"data", text::to_valid_utf8(*chunk)}, {"type", "output"}};
      if (!connection->send_text(frame.dump())) break;
    }
    connection->close();  // the reading side below sees the end
  });
  while (!stop.stop_requested()) {
    auto incoming = connection->receive(kPollWait, stop);
    if (!incoming) continue;
    using Kind = WsIncoming::Kind;
    if (incoming->kind == Kind::text) {
      handle_text_frame(*manager, id, incoming->data);
    } else if (incoming->kind == Kind::binary) {
      (void)manager->write_input(id, incoming->data);  // an ended session is not reported
    } else if (incoming->kind == Kind::close || incoming->kind == Kind::end) {
      break;
    }
  }
  sender.request_stop();
  sender.join();
}

}  // namespace

Response get_api_terminal_sessions_id_ws(const std::shared_ptr<AppState>& state, Request& request) {
  if (!request.websocket_upgrade) {
    return Response::text(400, "Expected a WebSocket upgrade request");
  }
  auto query = read_query<TerminalWsQuery>(request.query());
  if (!query) return Response::text(400, query.error().text());
  const std::string id = request.path_params["id"];
  if (!state->auth || !opens_socket(*state->auth, request)) {
    return terminal::error_reply(401, "unauthorized");
  }
  auto t = terminal::enabled_guard(state);
  if (!t) return std::move(t.error());
  if (auto refused = terminal::loopback_guard(*t->manager, request)) return std::move(*refused);
  if (query->role != "operator") {
    return terminal::error_reply(400, "invalid_role",
                                 std::pair{"message", "only role=operator is supported"});
  }
  if (!t->manager->get_session_info(id)) return terminal::error_reply(404, "session_not_found");
  Response response{.status = 101};
  response.upgrade = [manager = t->manager, id](std::shared_ptr<WebSocketConnection> connection,
                                                std::stop_token stop) {
    terminal_ws_loop(std::move(connection), std::move(stop), manager, id);
  };
  return response;
}

}  // namespace velmiros::api
