// After an upgrade without an embedded kernel, the daemon's API is asked to reconnect the VESK
// MCP server (a stand-in daemon on loopback records the request).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "velmiros/desktop/vesk/vesk_runner.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::desktop {
namespace {

TEST(VeskReconnect, WithoutAKernelTheDaemonsReconnectRouteIsPosted) {
  test_support::TestDir dir;
  std::mutex mutex;
  std::string seen;
  test_support::FakeHttpServer daemon([&](const test_support::FakeHttpServer::Request& request,
                                          test_support::FakeHttpServer::Connection& connection) {
    {
      std::lock_guard lock(mutex);
      seen = request.method + " " + request.target;
    }
    connection.respond(200, "", "{}");
  });
  VeskBootstrapContext context{.vesk_dir = dir.path() / "vesk",
                               .resource_root = std::nullopt,
                               .home = dir.path() / "home",
                               .app_data_dir = std::nullopt,
                               .env = {}};
  after_vesk_pip_upgrade(context, nullptr, static_cast<std::uint16_t>(daemon.port()));
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mutex);
      if (!seen.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, "POST /api/integrations/vesk/reconnect");
}

}  // namespace
}  // namespace velmiros::desktop
