// The dashboard in a real headless Chromium against a booted kernel whose API asks for a key:
// the key prompt, every page rendering (or saying what it lacks), creating an agent, changing
// its mode, chatting with a tool call shown folded and a file attached, and the session's
// history shown again after the daemon restarts.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "browser_session.hpp"

namespace velmiros::api {
namespace {

using test_support::ScriptedReply;
using test_support::ScriptedToolCall;
using testing::Browser;
using testing::installed;

// Written as Base64 keys are: the chat socket carries it in its query, where "+", "/" and "="
// must reach the route unchanged.
constexpr const char* kKey = "dash+key/8w==";

class DashboardInBrowserTest : public testing::BootedApiTest {
 protected:
  void SetUp() override { boot(with_key); }
  static void with_key(types::KernelConfig& config) { config.api_key = kKey; }

  // Leaves the page as it is, for the failure's record, when a step fails.
  void keep_screenshot(Browser& browser) {
    if (!HasFailure()) return;
    const auto path = home_.path().parent_path() / "dashboard-failure.png.b64";
    std::ofstream(path) << browser.screenshot();
    std::cerr << "screenshot of the page (base64 PNG): " << path << "\n";
  }
  nlohmann::json agents() {
    auto reply = call("GET", "/api/agents", {}, {std::string("Authorization: Bearer ") + kKey});
    return nlohmann::json::parse(reply.body, nullptr, false);
  }
  std::string text_of(Browser& browser, const std::string& id) {
    auto value = browser.script("return document.getElementById('" + id + "').textContent;");
    return value.is_string() ? value.get<std::string>() : std::string();
  }
};

TEST_F(DashboardInBrowserTest, AUserSignsInWithTheKeyAndUsesEveryPage) {
  auto driver = installed("/usr/bin/chromedriver");
  auto chromium = installed("/usr/bin/chromium");
  if (!driver || !chromium) GTEST_SKIP() << "chromium and chromium-driver (scripts/setup)";
  test_support::TestDir profile;
  Browser browser(*driver, *chromium, profile.path());
  ASSERT_TRUE(browser.started()) << "the browser session did not start";

  // The key prompt, then the agents page.
  browser.go(url_ + "/");
  ASSERT_TRUE(browser.wait_for("!document.getElementById('key-card').hidden", 30));
  browser.type(browser.element("#key-input"), kKey);
  browser.click(browser.element("#key-form button"));
  ASSERT_TRUE(
      browser.wait_for("document.querySelector('#agents-list tr[data-agent=\"scribe\"]')", 30));

  // Every page shows its lists, or says which route it lacks; none stays blank.
  for (const char* page : {"schedules", "approvals", "usage", "settings"}) {
    browser.script(std::string("location.hash = '#") + page + "';");
    EXPECT_TRUE(browser.wait_for(std::string("(function () { var s = document.querySelector("
                                             "'section[data-page=\"") +
                                     page +
                                     "\"]'); return !s.hidden && Array.from(s.querySelectorAll("
                                     "'.card > div[id]')).every(function (d) { return "
                                     "d.children.length > 0; }); })()",
                                 20))
        << page;
  }

  // A new agent from a manifest, then its mode changed from the list.
  browser.script("location.hash = '#agents';");
  browser.type(browser.element("#agent-toml"),
               "name = \"drafter\"\n[model]\nprovider = \"openai\"\nmodel = \"gpt-4o-mini\"\n");
  browser.click(browser.element("#agent-create-form button[type=submit]"));
  ASSERT_TRUE(
      browser.wait_for("document.querySelector('#agents-list tr[data-agent=\"drafter\"]')", 30))
      << text_of(browser, "agent-create-result");
  browser.script(
      "var s = document.querySelector('#agents-list tr[data-agent=\"drafter\"] select');"
      "s.value = 'observe'; s.dispatchEvent(new Event('change'));");
  bool observed = false;
  for (int i = 0; i < 50 && !observed; ++i) {
    for (const auto& agent : agents()) {
      observed = observed || (agent["name"] == "drafter" && agent["mode"] == "observe");
    }
    if (!observed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(observed) << "the mode change did not reach the agent";

  // A chat with scribe: a file attached, a tool call and its result folded, the reply.
  std::ofstream(profile.path() / "notes.txt") << "meeting at noon\n";
  provider_.enqueue(
      ScriptedReply::of_tool_calls({ScriptedToolCall{"call-1", "file_list", {{"path", "."}}}}));
  provider_.enqueue(ScriptedReply::of_text("Your notes are filed."));
  browser.script(
      "document.querySelector('#agents-list tr[data-agent=\"scribe\"] button').click();");
  ASSERT_TRUE(browser.wait_for("!document.getElementById('chat-input').disabled", 30))
      << text_of(browser, "chat-state");
  browser.type(browser.element("#chat-file"), (profile.path() / "notes.txt").string());
  ASSERT_TRUE(browser.wait_for(
      "document.getElementById('chat-attachments').textContent.indexOf('notes.txt') >= 0", 30))
      << text_of(browser, "chat-log");
  browser.type(browser.element("#chat-input"), "File my notes please.\n");  // Enter sends
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('chat-log').textContent.indexOf('Your notes are filed.') >= 0", 40))
      << text_of(browser, "chat-log");
  EXPECT_TRUE(
      browser.wait_for("document.querySelector('#chat-log details.tool summary') && "
                       "document.querySelector('#chat-log details.tool "
                       "summary').textContent.indexOf('file_list') >= 0 && "
                       "!document.querySelector('#chat-log details.tool').open",
                       10));
  ASSERT_TRUE(provider_.wait_for_requests(1, std::chrono::seconds(5)));
  EXPECT_NE(provider_.requests()[0].body.find("File my notes please."), std::string::npos);
  const std::string asked = provider_.requests()[0].body;  // requests() returns a copy
  EXPECT_TRUE(asked.find("notes.txt") != std::string::npos ||
              asked.find("meeting at noon") != std::string::npos)
      << "the attachment did not reach the model";

  // After a restart the page shows the session's history again, tool call included.
  server_->stop();
  server_.reset();
  kernel_->shutdown();
  kernel_.reset();
  boot_kernel(with_key);
  serve();
  browser.go(url_ + "/");
  ASSERT_TRUE(
      browser.wait_for("!document.getElementById('key-card').hidden || "
                       "document.querySelector('#agents-list tr[data-agent=\"scribe\"]')",
                       30));
  browser.script(
      "if (!document.getElementById('key-card').hidden) {"
      " document.getElementById('key-input').value = '" +
      std::string(kKey) +
      "';"
      " document.querySelector('#key-form button').click(); }");
  ASSERT_TRUE(browser.wait_for(
      "document.querySelector('#agents-list tr[data-agent=\"scribe\"] button')", 30));
  browser.script(
      "document.querySelector('#agents-list tr[data-agent=\"scribe\"] button').click();");
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('chat-log').textContent.indexOf('Your notes are filed.') >= 0 && "
      "document.getElementById('chat-log').textContent.indexOf('File my notes please.') >= 0 && "
      "document.querySelector('#chat-log details.tool')",
      30))
      << text_of(browser, "chat-log");
  keep_screenshot(browser);
}

}  // namespace
}  // namespace velmiros::api
