// The WebSocket client against a loopback fake server: text over plain and TLS connections, how
// they end, and what it cannot connect to.
#include "velmiros/base/http/websocket_client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "velmiros/test_support/fake_websocket_server.hpp"
#include "velmiros/test_support/free_port.hpp"

namespace velmiros::base {
namespace {

using namespace std::chrono_literals;
using test_support::FakeWebSocketServer;
using Kind = WebSocketEvent::Kind;

// Echoes every text once, then answers "bye" with the close code the client asks for.
void echo_then_close(FakeWebSocketServer::Connection& connection) {
  while (auto text = connection.read_text()) {
    if (text->starts_with("close ")) {
      connection.close(static_cast<std::uint16_t>(std::stoi(text->substr(6))), "gone");
      return;
    }
    if (*text == "drop") {
      connection.drop();
      return;
    }
    if (*text == "late") {
      std::this_thread::sleep_for(300ms);
    }
    connection.send_text("echo " + *text + " " + connection.header("X-Probe"));
  }
}

TEST(WebSocketClient, ExchangesTextOverPlainAndTlsConnectionsAndReportsHowTheyEnd) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    FakeWebSocketServer server(echo_then_close, tls);
    WebSocketOptions options;
    options.headers = {{"X-Probe", "p1"}};
    options.extra_trusted_pem = server.certificate_pem();
    auto client = WebSocketClient::connect(server.url("/gateway?v=10"), options);
    ASSERT_TRUE(client) << client.error().text();
    ASSERT_TRUE((*client)->send_text("hello"));
    auto event = (*client)->read(5s);
    EXPECT_EQ(event.kind, Kind::text);
    EXPECT_EQ(event.data, "echo hello p1");
    EXPECT_EQ(server.targets(), std::vector<std::string>{"/gateway?v=10"});

    // A read that runs out of time keeps waiting for the same message.
    ASSERT_TRUE((*client)->send_text("late"));
    EXPECT_EQ((*client)->read(20ms).kind, Kind::timed_out);
    EXPECT_EQ((*client)->read(5s).data, "echo late p1");

    // A stop request ends a read at once.
    std::stop_source stop;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(50ms);
      stop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ((*client)->read(kWaitForever, stop.get_token()).kind, Kind::stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

    ASSERT_TRUE((*client)->send_text("close 4004"));
    auto closed = (*client)->read(5s);
    EXPECT_EQ(closed.kind, Kind::closed);
    EXPECT_EQ(closed.close_code, 4004);
    EXPECT_EQ(closed.data, "gone");
    auto after = (*client)->send_text("after");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), WebSocketError::ended("the connection has ended"));
    EXPECT_EQ((*client)->read(1s).kind, Kind::ended);

    auto again = WebSocketClient::connect(server.url("/"), options);
    ASSERT_TRUE(again) << again.error().text();
    ASSERT_TRUE((*again)->send_text("drop"));
    EXPECT_EQ((*again)->read(5s).kind, Kind::ended);
  }
}

TEST(WebSocketClient, RefusesWhatItCannotConnectToWithTheStepThatFailed) {
  FakeWebSocketServer tls_server(echo_then_close, true);
  // The test certificate is not trusted unless the caller says so.
  auto untrusted = WebSocketClient::connect(tls_server.url("/"));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, WebSocketErrorKind::Failed);
  EXPECT_TRUE(untrusted.error().text().starts_with("TLS handshake failed"))
      << untrusted.error().text();

  int closed_port = test_support::free_port();
  auto refused = WebSocketClient::connect("ws://127.0.0.1:" + std::to_string(closed_port) + "/");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("connection failed")) << refused.error().text();

  EXPECT_EQ(WebSocketClient::connect("ftp://127.0.0.1/").error(),
            WebSocketError::invalid_input("unsupported WebSocket URL scheme: ftp"));
  EXPECT_EQ(WebSocketClient::connect("not a url").error(),
            WebSocketError::invalid_input("invalid WebSocket URL"));

  // A plain HTTP server that never upgrades: the upgrade fails, or times out, within the limit.
  FakeWebSocketServer plain(echo_then_close, false);
  WebSocketOptions quick;
  quick.connect_timeout = 2s;
  auto wrong_scheme =
      WebSocketClient::connect("wss://127.0.0.1:" + std::to_string(plain.port()) + "/", quick);
  ASSERT_FALSE(wrong_scheme);
}

}  // namespace
}  // namespace velmiros::base
