// The session manager against the real browser when one is installed (Debian's chromium from
// scripts/setup): a headless session is launched, its blank page captured as PNG, and the
// browser ended with the session. Skipped where no browser program is found.
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>

#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/runtime/browser/browser_discovery.hpp"
#include "velmiros/runtime/browser/browser_manager.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::runtime::browser {
namespace {

TEST(ChromiumIntegration, AHeadlessSessionCapturesItsBlankPageAndEndsWithTheSession) {
  types::BrowserConfig config;
  auto program = find_chromium_executable(config);
  if (!program) GTEST_SKIP() << program.error().text();
  test_support::TestDir dir;
  // A browser run by root refuses to start without its sandbox switched off; the daemon never
  // runs as root, the test machine's account may.
  const auto wrapper = dir.path() / "chromium-wrapper";
  test_support::write_file(wrapper,
                           "#!/bin/sh\nexec '" + program->string() +
                               "' \"$@\" $( [ \"$(id -u)\" = 0 ] && echo --no-sandbox )\n");
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  config.chromium_path = wrapper.string();
  auto manager = std::make_unique<BrowserManager>(config, dir.path() / "uploads");

  auto response = manager->browser_session_call("agent-a", ScreenshotCommand{}, std::nullopt);
  ASSERT_TRUE(response) << response.error().text();
  ASSERT_TRUE(response->success) << response->error.value_or("");
  EXPECT_EQ((*response->data)["url"], "about:blank");
  auto png = base::base64_decode_canonical((*response->data)["image_base64"].get<std::string>());
  ASSERT_TRUE(png);
  EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
  EXPECT_EQ(manager->agent_session_mode("agent-a"), BrowserMode::Headless);

  auto handle = manager->open_browser_session("agent-a", std::nullopt);
  ASSERT_TRUE(handle);
  const int pid = *(*handle)->session->browser_pid();
  handle->reset();
  manager.reset();
  EXPECT_NE(::kill(pid, 0), 0) << "the browser outlived its session";
}

}  // namespace
}  // namespace velmiros::runtime::browser
