// The fake HTTP server: the thread of every finished connection is released.
#include "velmiros/test_support/fake_http_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "velmiros/base/http/http_client.hpp"

namespace velmiros::test_support {
namespace {

TEST(FakeHttpServer, ReleasesTheThreadOfEveryFinishedConnection) {
  FakeHttpServer server([](const FakeHttpServer::Request& request, FakeHttpServer::Connection& c) {
    c.respond(200, "Content-Type: text/plain\r\n", request.target);
  });
  for (int i = 0; i < 40; ++i) {
    base::HttpRequest request;
    request.url = server.url("/n/" + std::to_string(i));
    request.timeout = std::chrono::seconds(10);
    auto answered = base::http_request(request);
    ASSERT_TRUE(answered.has_value()) << answered.error().message;
    EXPECT_EQ(answered->body, "/n/" + std::to_string(i));
  }
  // The last connection may still be closing; all earlier ones must be gone.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (server.connection_threads() > 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(server.connection_threads(), 1u);
  EXPECT_EQ(server.requests().size(), 40u);
}

}  // namespace
}  // namespace velmiros::test_support
