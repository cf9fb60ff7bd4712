// The web page's chat in a real headless browser, driven over the WebDriver protocol: a person
// picks the agent, types a message and sees the agent's reply, which the kernel's turn got from
// the fake provider server through the agent's chat WebSocket.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "browser_session.hpp"
#include "velmiros/api/auth/operator_token.hpp"

namespace velmiros::api {
namespace {

using test_support::ScriptedReply;
using test_support::ScriptedUsage;
using testing::Browser;
using testing::installed;

class WebChatInBrowserTest : public testing::BootedApiTest {
 protected:
  void SetUp() override { boot(); }
};

TEST_F(WebChatInBrowserTest, TypingIntoTheChatShowsTheAgentsReply) {
  auto driver = installed("/usr/bin/chromedriver");
  auto chromium = installed("/usr/bin/chromium");
  if (!driver || !chromium) GTEST_SKIP() << "chromium and chromium-driver (scripts/setup)";
  provider_.enqueue(ScriptedReply::of_text("The blue door is open.", ScriptedUsage{12, 6}));

  test_support::TestDir profile;
  Browser browser(*driver, *chromium, profile.path());
  ASSERT_TRUE(browser.started()) << "the browser session did not start";
  // Signed in by the address the daemon prints: the chat socket opens with the session's ticket.
  browser.go(dashboard_sign_in_address("127.0.0.1:" + std::to_string(port_), operator_token_));
  ASSERT_TRUE(browser.wait_for("document.body.getAttribute('data-ready') === '1'", 30));
  // The agent's row offers its chat first.
  const std::string chat_button =
      "document.querySelector('#agents-list tr[data-agent=\"scribe\"] button')";
  ASSERT_TRUE(browser.wait_for(chat_button, 30));
  browser.script(chat_button + ".click();");
  ASSERT_TRUE(browser.wait_for("!document.getElementById('chat-input').disabled", 30))
      << browser.script("return document.getElementById('chat-state').textContent;");

  const std::string input = browser.element("#chat-input");
  ASSERT_FALSE(input.empty());
  browser.type(input, "Is the blue door open?");
  browser.click(browser.element("#chat-send"));

  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('chat-log').textContent.indexOf('The blue door is open.') >= 0", 30))
      << browser.script("return document.getElementById('chat-log').textContent;");
  EXPECT_NE(browser.script("return document.getElementById('chat-log').textContent;")
                .get<std::string>()
                .find("Is the blue door open?"),
            std::string::npos);
  ASSERT_TRUE(provider_.wait_for_requests(1, std::chrono::seconds(5)));
  EXPECT_NE(provider_.requests()[0].body.find("Is the blue door open?"), std::string::npos);
}

}  // namespace
}  // namespace velmiros::api
