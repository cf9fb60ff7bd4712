// Connection bounds: body and header size limits and the time-out for slow clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api_test_server.hpp"

namespace velmiros::api {
namespace {

// Sends raw bytes and reads until the server closes or `wait` passes.
std::string raw_exchange(std::uint16_t port, const std::string& bytes,
                         std::chrono::milliseconds wait) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "no connect";
  timeval tv{.tv_sec = static_cast<long>(wait.count() / 1000),
             .tv_usec = static_cast<long>(wait.count() % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string out;
  char buffer[4096];
  while (true) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      if (n < 0 && out.empty()) out = "timeout";
      break;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(ServerLimits, OversizedBodiesAndHeadersAreRefused) {
  testing::ApiTestServer server(types::KernelConfig{},
                                ServerLimits{.header_limit = 1024, .body_limit = 64});
  auto big_body = server.call({.method = "POST",
                               .target = "/api/auth/logout",
                               .body = std::string(65, 'x'),
                               .has_body = true});
  EXPECT_EQ(big_body.status, 413);
  auto fits = server.call({.method = "POST",
                           .target = "/api/auth/logout",
                           .body = std::string(64, 'x'),
                           .has_body = true});
  EXPECT_EQ(fits.status, 200);
  auto big_header = server.get("/api/health", {"X-Filler: " + std::string(2000, 'y')});
  EXPECT_EQ(big_header.status, 431);
  auto garbage = raw_exchange(server.port(), "NOT HTTP AT ALL\r\n\r\n", std::chrono::seconds(5));
  EXPECT_TRUE(garbage.starts_with("HTTP/1.1 400")) << garbage;
}

TEST(ServerLimits, ASlowClientIsCutOffAtTheReadTimeout) {
  testing::ApiTestServer server(types::KernelConfig{},
                                ServerLimits{.read_timeout = std::chrono::milliseconds(300),
                                             .idle_timeout = std::chrono::milliseconds(300)});
  auto start = std::chrono::steady_clock::now();
  // Half a request line, then silence: the server closes without answering.
  auto reply = raw_exchange(server.port(), "GET /api/heal", std::chrono::seconds(5));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply, "");
  EXPECT_LT(elapsed, std::chrono::seconds(3));
  // Kept-alive connections are answered, then closed once idle.
  auto kept = raw_exchange(
      server.port(),
      "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n",
      std::chrono::seconds(5));
  EXPECT_TRUE(kept.starts_with("HTTP/1.1 200")) << kept;
}

TEST(ServerLimits, AClientWaitingForContinueGetsIt) {
  testing::ApiTestServer server;
  std::string body(3 * 1024 * 1024 / 2, 'x');  // over curl's threshold for asking first
  auto start = std::chrono::steady_clock::now();
  auto reply = testing::http(server.url(), {.method = "POST",
                                            .target = "/api/auth/logout",
                                            .headers = {"Expect: 100-continue"},
                                            .body = body,
                                            .has_body = true});
  EXPECT_EQ(reply.status, 200);
  // Without the interim reply curl would wait a whole second before sending.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST(ServerLimits, HeadRepliesCarryNoBody) {
  testing::ApiTestServer server;
  std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  // Two requests on one connection: the second reply must start right after the first one's
  // headers, since the HEAD reply has no body.
  auto replies =
      raw_exchange(server.port(),
                   "HEAD /api/agents HTTP/1.1\r\n" + host + "\r\n" +
                       "GET /api/health HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
                   std::chrono::seconds(5));
  auto second = replies.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << replies;
  EXPECT_TRUE(replies.starts_with("HTTP/1.1 405")) << replies;
  EXPECT_EQ(replies.substr(second - 4, 4), "\r\n\r\n");
  EXPECT_TRUE(replies.ends_with(R"({"status":"ok","version":"0.8.0"})"));
}

}  // namespace
}  // namespace velmiros::api
