// The session manager over FakeDevTools: attached sessions (no process) and launched ones (its
// stand-in browser script); reuse, mode switches with their log records, the session limit,
// closing, and commands that fail on the page.
#include "velmiros/runtime/browser/browser_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "velmiros/base/log/log.hpp"
#include "velmiros/test_support/fake_devtools.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::runtime::browser {
namespace {

using nlohmann::json;
using test_support::FakeDevTools;
using test_support::TestDir;

class BrowserManagerTest : public ::testing::Test {
 protected:
  BrowserManager make(std::uint64_t max_sessions = 5, std::string default_mode = "attach") {
    types::BrowserConfig config;
    config.attach_port = static_cast<std::uint16_t>(devtools.port());
    config.chromium_path = devtools.write_browser_script(dir.path()).string();
    config.default_mode = std::move(default_mode);
    config.max_sessions = max_sessions;
    LaunchSettings settings;
    settings.env = empty_env();
    settings.page_target.pause = std::chrono::milliseconds(10);
    settings.page_target.attempts = 3;
    return BrowserManager(config, dir.path() / "uploads", settings);
  }

  std::vector<std::string> info_messages() const {
    std::vector<std::string> out;
    for (const auto& record : capture.records()) {
      if (record.target == "velmiros_runtime::browser" && record.level >= base::LogLevel::info)
        out.push_back(record.message);
    }
    return out;
  }

  TestDir dir;
  FakeDevTools devtools;
  base::LogCapture capture;
};

TEST_F(BrowserManagerTest, AnAgentKeepsItsSessionUntilAnotherModeIsAskedFor) {
  auto manager = make();
  auto first = manager.open_browser_session("agent-a", std::nullopt);
  ASSERT_TRUE(first) << first.error().text();
  auto again = manager.open_browser_session("agent-a", BrowserMode::Attach);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ(info_messages(), std::vector<std::string>{"Browser session created"});

  auto headless = manager.open_browser_session("agent-a", BrowserMode::Headless);
  ASSERT_TRUE(headless) << headless.error().text();
  EXPECT_NE(first->get(), headless->get());
  EXPECT_EQ(manager.agent_session_mode("agent-a"), BrowserMode::Headless);
  EXPECT_EQ(info_messages(),
            (std::vector<std::string>{"Browser session created", "Browser session closed",
                                      "Restarting browser session in new mode",
                                      "Browser session created"}));
  EXPECT_EQ(manager.session_count(), 1u);
}

TEST_F(BrowserManagerTest, TheLimitCountsOtherAgentsOnlyAndAFailedSwitchLeavesNoSession) {
  auto manager = make(1);
  ASSERT_TRUE(manager.open_browser_session("agent-a", std::nullopt));
  auto refused = manager.open_browser_session("agent-b", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            BrowserError::refused(
                "Maximum browser sessions reached (1). Close an existing session first."));
  // Agent ids are compared byte for byte.
  EXPECT_FALSE(manager.open_browser_session("Agent-A", std::nullopt));

  // The agent's own session is closed before the count; the launch then fails.
  std::filesystem::remove(dir.path() / "fake-chromium");
  auto switched = manager.open_browser_session("agent-a", BrowserMode::Headed);
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error(), BrowserError::not_found("Configured chromium_path not found: " +
                                                      (dir.path() / "fake-chromium").string()));
  EXPECT_FALSE(manager.has_session("agent-a"));
  EXPECT_EQ(manager.agent_session_mode("agent-a"), std::nullopt);
}

TEST_F(BrowserManagerTest, ConcurrentLaunchesTogetherStayWithinTheLimit) {
  auto manager = make(2, "headless");
  constexpr int kAgents = 6;
  std::atomic<int> opened{0};
  std::vector<std::string> refusals(kAgents);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kAgents; ++i) {
      threads.emplace_back([&, i] {
        auto handle = manager.open_browser_session("agent-" + std::to_string(i), std::nullopt);
        if (handle) {
          ++opened;
        } else {
          refusals[i] = handle.error().text();
        }
      });
    }
  }
  EXPECT_EQ(opened.load(), 2);
  EXPECT_EQ(manager.session_count(), 2u);
  for (const auto& refusal : refusals) {
    if (!refusal.empty()) {
      EXPECT_EQ(refusal, "Maximum browser sessions reached (2). Close an existing session first.");
    }
  }
}

TEST_F(BrowserManagerTest, ZeroSessionsRefusesEveryOpeningAndEveryCall) {
  auto manager = make(0);
  auto call = manager.browser_session_call("agent-a", ScreenshotCommand{}, std::nullopt);
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().text(),
            "Maximum browser sessions reached (0). Close an existing session first.");
  EXPECT_EQ(devtools.page_connections(), 0u);
}

TEST_F(BrowserManagerTest, ClosingTwiceLogsOnceAndTheNextCallOpensAFreshSession) {
  auto manager = make();
  ASSERT_TRUE(manager.open_browser_session("agent-a", std::nullopt));
  manager.close_browser_session("agent-a");
  manager.close_browser_session("agent-a");
  EXPECT_EQ(info_messages(),
            (std::vector<std::string>{"Browser session created", "Browser session closed"}));
  ASSERT_TRUE(manager.browser_session_call("agent-a", ScreenshotCommand{}, std::nullopt));
  EXPECT_EQ(devtools.page_connections(), 2u);
}

TEST(BrowserManagerCommands, AFailedCommandIsAnsweredLoggedAndTheSessionStays) {
  FakeDevTools devtools([](const json& frame) -> std::optional<json> {
    const std::string method = frame.value("method", "");
    if (method == "Page.captureScreenshot") return json{{"error", {{"message", "Target closed"}}}};
    return json{{"result", json::object()}};
  });
  TestDir dir;
  types::BrowserConfig config;
  config.attach_port = static_cast<std::uint16_t>(devtools.port());
  config.default_mode = "attach";
  BrowserManager manager(config, dir.path());
  base::LogCapture capture;
  for (int round = 0; round < 2; ++round) {
    auto response = manager.browser_session_call("agent-a", ScreenshotCommand{}, std::nullopt);
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_FALSE(response->success);
    EXPECT_EQ(response->error, "Screenshot failed: Target closed");
  }
  EXPECT_TRUE(capture.contains(base::LogLevel::warn, "Browser command failed"));
  EXPECT_EQ(devtools.page_connections(), 1u);
}

}  // namespace
}  // namespace velmiros::runtime::browser
