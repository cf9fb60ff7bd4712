// The session and screenshot tools through the dispatcher, over a manager whose browser is
// FakeDevTools' page (attach mode): the answers' exact texts, the stored picture, and the
// refusals of a process without a browser manager.
#include "velmiros/runtime/tools/browser/browser_tools.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/browser/browser_manager.hpp"
#include "velmiros/runtime/tool_runner/tool_catalogue.hpp"
#include "velmiros/runtime/tool_runner/tool_dispatcher.hpp"
#include "velmiros/test_support/fake_devtools.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::runtime::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::FakeDevTools;
using test_support::TestDir;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "picture";

class BrowserToolsTest : public ::testing::Test {
 protected:
  explicit BrowserToolsTest(std::string image = base::base64_encode(kPng))
      : devtools_([image](const json& frame) -> std::optional<json> {
          const std::string method = frame.value("method", "");
          if (method == "Page.captureScreenshot") return json{{"result", {{"data", image}}}};
          if (method == "Runtime.evaluate") {
            return json{{"result", {{"result", {{"value", "https://example.com/a"}}}}}};
          }
          return json{{"result", json::object()}};
        }) {
    types::BrowserConfig config;
    config.attach_port = static_cast<std::uint16_t>(devtools_.port());
    config.default_mode = "attach";
    config.chromium_path = (dir_.path() / "chrome").string();
    test_support::write_file(dir_.path() / "chrome", "");
    browser::LaunchSettings settings;
    settings.env = empty_env();
    manager_ = std::make_shared<browser::BrowserManager>(config, dir_.path() / "uploads", settings);
  }

  ToolCallResult run(std::string_view name, const json& input, bool with_manager = true,
                     std::optional<std::string> agent = std::nullopt) {
    ToolRunContext context;
    context.caller_agent_id = std::move(agent);
    if (with_manager) context.tools.browser = manager_;
    return execute_tool("call-1", name, input, context);
  }

  TestDir dir_;
  FakeDevTools devtools_;
  std::shared_ptr<browser::BrowserManager> manager_;
};

TEST_F(BrowserToolsTest, SessionStartOpensInTheDefaultModeAndLeavesASessionInThatModeAlone) {
  auto started = run("browser_session_start", json::object());
  EXPECT_FALSE(started.is_error) << started.content;
  EXPECT_EQ(started.content,
            "Browser session ready (mode: attach). Use browser_navigate / browser_click / etc. "
            "to drive it.");
  auto again = run("browser_session_start", {{"mode", " existing "}});
  EXPECT_FALSE(again.is_error) << again.content;
  EXPECT_EQ(devtools_.page_connections(), 1u);

  auto invalid = run("browser_session_start", {{"mode", "tab"}});
  EXPECT_TRUE(invalid.is_error);
  EXPECT_EQ(invalid.content,
            R"(Error: Invalid browser mode: "tab". Use one of "headless", "headed", "attach".)");
}

TEST_F(BrowserToolsTest, StatusReportsTheSessionTheDefaultAndTheBrowserProgram) {
  auto before = run("browser_session_status", json::object());
  const std::string port = std::to_string(devtools_.port());
  const std::string chrome = (dir_.path() / "chrome").string();
  EXPECT_EQ(before.content,
            R"({"active_mode":"none","agent_id":"default","attach_port":)" + port +
                R"(,"available_modes":["headless","headed","attach"],"chromium_available":true,)"
                R"("chromium_path":")" +
                chrome + R"(","default_mode":"attach"})");
  ASSERT_FALSE(run("browser_session_start", json::object()).is_error);
  auto after = run("browser_session_status", json::object());
  EXPECT_TRUE(after.content.starts_with(R"({"active_mode":"attach","agent_id":"default")"))
      << after.content;
  // Another agent has no session of its own.
  auto other = run("browser_session_status", json::object(), true, "agent-b");
  EXPECT_TRUE(other.content.starts_with(R"({"active_mode":"none","agent_id":"agent-b")"))
      << other.content;
}

TEST(BrowserStatusWithoutProgram, OnlyAttachIsAvailable) {
  TestDir dir;
  types::BrowserConfig config;
  config.attach_port = 9333;
  browser::LaunchSettings settings;
  // The look-up programs are not on this PATH, and there are no install locations.
  const std::string nowhere = (dir.path() / "empty").string();
  std::filesystem::create_directories(nowhere);
  settings.env = [nowhere](std::string_view name) -> std::optional<std::string> {
    if (name == "PATH") return nowhere;
    return std::nullopt;
  };
  auto manager = std::make_shared<browser::BrowserManager>(config, dir.path(), settings);
  ToolContext context;
  context.browser = manager;
  auto status = browser_session_status(json::object(), context);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status,
            R"({"active_mode":"none","agent_id":"default","attach_port":9333,)"
            R"("available_modes":["attach"],"chromium_available":false,"chromium_path":null,)"
            R"("default_mode":"headless"})");
}

TEST_F(BrowserToolsTest, ScreenshotStoresThePictureUnderANewIdAndAnswersItsUrl) {
  std::vector<std::string> ids;
  for (int round = 0; round < 2; ++round) {
    auto shot = run("browser_screenshot", json::object());
    ASSERT_FALSE(shot.is_error) << shot.content;
    auto answer = json::parse(shot.content);
    ASSERT_EQ(answer["image_urls"].size(), 1u) << shot.content;
    const std::string url = answer["image_urls"][0];
    ASSERT_TRUE(url.starts_with("/api/uploads/"));
    const std::string id = url.substr(13);
    EXPECT_EQ(shot.content, R"({"image_urls":["/api/uploads/)" + id +
                                R"("],"screenshot":true,"url":"https://example.com/a"})");
    EXPECT_TRUE(base::parse_uuid(id)) << id;
    std::ifstream file(dir_.path() / "uploads" / id, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(file)), {}), kPng);
    ids.push_back(id);
  }
  EXPECT_NE(ids[0], ids[1]);
}

class BrokenPictureTest : public BrowserToolsTest {
 protected:
  BrokenPictureTest() : BrowserToolsTest("iVBORw0KGgo") {}  // padding missing
};

TEST_F(BrokenPictureTest, APictureThatDoesNotDecodeIsNoFileButStillASuccess) {
  auto shot = run("browser_screenshot", json::object());
  ASSERT_FALSE(shot.is_error) << shot.content;
  EXPECT_EQ(shot.content, R"({"image_urls":[],"screenshot":true,"url":"https://example.com/a"})");
  EXPECT_FALSE(fs::exists(dir_.path() / "uploads") && !fs::is_empty(dir_.path() / "uploads"));
}

TEST_F(BrowserToolsTest, WithoutAManagerTheToolsAreRefusedAndTheyAreOfferedOnlyWithHandlers) {
  EXPECT_EQ(run("browser_screenshot", json::object(), false).content,
            "Error: Browser tools not available. Ensure Chrome/Chromium is installed.");
  EXPECT_EQ(run("browser_session_start", json::object(), false).content,
            "Error: Browser tools not available. Ensure Chrome/Chromium is installed (or, for "
            "mode=attach, that Chrome was started with --remote-debugging-port).");
  EXPECT_EQ(devtools_.page_connections(), 0u);
  for (const char* built :
       {"browser_session_start", "browser_session_status", "browser_screenshot"})
    EXPECT_FALSE(tool_awaits_handler(built)) << built;
  EXPECT_FALSE(tool_awaits_handler("browser_click"));
}

}  // namespace
}  // namespace velmiros::runtime::tools
