// Signing the dashboard in, in a real headless Chromium: what the page's credentials reach when
// a server on another port of 127.0.0.1 (an agent's, started with its process tools) receives
// what the browser hands it, logout ending the tab's session on the daemon, and the operator
// token pasted into the key prompt opening the chat, the terminal and the log stream.
#include <gtest/gtest.h>

#include <mutex>

#include "dashboard_browser_fixture.hpp"
#include "velmiros/test_support/fake_http_server.hpp"

namespace velmiros::api::testing {
namespace {

using test_support::ScriptedReply;
using test_support::ScriptedUsage;

class SignInInBrowserTest : public DashboardInBrowserTest {
 protected:
  void SetUp() override {
    boot([](types::KernelConfig& config) {
      with_key(config);
      config.terminal.operator_.shell = "/bin/sh";
    });
  }
  // A terminal session of scribe's, opened by the operator.
  std::string terminal_session() {
    auto opened =
        call("POST", "/api/terminal/sessions", nlohmann::json{{"agent_id", agent_}}.dump(),
             {"Content-Type: application/json"});
    EXPECT_EQ(opened.status, 200) << opened.body;
    return nlohmann::json::parse(opened.body, nullptr, false)["session"]["id"].get<std::string>();
  }
  // What a tool child of an agent does with a credential it copied: it opens a terminal, and a
  // terminal's socket, without an Origin header. The statuses of both.
  std::pair<unsigned, unsigned> replay(const std::string& header, const std::string& terminal) {
    auto opened =
        anonymous("POST", "/api/terminal/sessions", nlohmann::json{{"agent_id", agent_}}.dump(),
                  {"Content-Type: application/json", header});
    HttpCall upgrade{
        .method = "GET",
        .target = "/api/terminal/sessions/" + terminal + "/ws?role=operator",
        .headers = {"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", header},
        .timeout_ms = 3000,
        .anonymous = true};
    return {opened.status, http(url_, upgrade).status};
  }
  // Pastes `secret` into the key prompt of a page that asks for one.
  void paste_into_prompt(Browser& browser, const std::string& secret) {
    ASSERT_TRUE(browser.wait_for("!document.getElementById('key-card').hidden", 30));
    browser.type(browser.element("#key-input"), secret);
    browser.click(browser.element("#key-form button"));
  }
};

// The chain: the signed-in operator opens an agent's page on another local port; that server
// keeps whatever the browser sends it; replayed, none of it opens a terminal or its socket.
// Logout then ends the tab's session on the daemon, so a copy of anything the tab held opens
// nothing either.
TEST_F(SignInInBrowserTest, WhatAnotherLocalPortReceivesOpensNothingAndLogoutEndsTheSession) {
  test_support::TestDir profile;
  auto session = open_browser(profile.path());
  if (!session) GTEST_SKIP() << "chromium and chromium-driver (scripts/setup)";
  Browser& browser = *session;
  ASSERT_TRUE(sign_in(browser));
  const std::string terminal = terminal_session();

  std::mutex mutex;
  std::vector<std::string> heard;  // the Cookie header of each request, empty when none
  test_support::FakeHttpServer agent_page(
      [&](const test_support::FakeHttpServer::Request& request,
          test_support::FakeHttpServer::Connection& connection) {
        {
          std::lock_guard lock(mutex);
          heard.push_back(request.header("cookie"));
        }
        connection.respond(200, "Content-Type: text/html\r\n", "<p>the agent's page</p>");
      });
  browser.go("http://127.0.0.1:" + std::to_string(agent_page.port()) + "/");
  ASSERT_TRUE(browser.wait_for("document.body.textContent.indexOf('the agent') >= 0", 20));
  std::vector<std::string> copied;
  {
    std::lock_guard lock(mutex);
    copied = heard;
  }
  ASSERT_FALSE(copied.empty()) << "the agent's server was not asked";
  for (const auto& cookie : copied) {
    auto [opened, upgraded] = replay("Cookie: " + cookie, terminal);
    EXPECT_EQ(opened, 401u) << cookie;
    EXPECT_EQ(upgraded, 401u) << cookie;
  }

  // Back on the dashboard in the same tab: still signed in, by what only this origin holds.
  browser.go(url_ + "/");
  ASSERT_TRUE(
      browser.wait_for("document.querySelector('#agents-list tr[data-agent=\"scribe\"]')", 30));
  std::vector<std::string> held = browser.cookies();
  auto stored = browser.script(
      "var out = []; for (var i = 0; i < sessionStorage.length; i++)"
      " out.push(sessionStorage.getItem(sessionStorage.key(i))); return out;");
  for (const auto& value : stored) held.push_back(value.get<std::string>());
  ASSERT_FALSE(held.empty()) << "the tab holds nothing it signs in with";
  ASSERT_TRUE(browser.wait_for("!document.getElementById('logout-button').hidden", 10));
  browser.click(browser.element("#logout-button"));
  ASSERT_TRUE(browser.wait_for("!document.getElementById('key-card').hidden", 30));
  for (const auto& value : held) {
    for (const std::string& header : {"Cookie: " + value, "Authorization: Bearer " + value}) {
      auto [opened, upgraded] = replay(header, terminal);
      EXPECT_EQ(opened, 401u) << header;
      EXPECT_EQ(upgraded, 401u) << header;
    }
  }
  keep_screenshot(browser);
}

// The operator token pasted into the prompt, as the prompt asks, signs the tab in for every
// page and socket: the chat answers, the terminal runs a command and the daemon log streams.
TEST_F(SignInInBrowserTest, TheTokenPastedIntoThePromptOpensChatTheTerminalAndTheLogStream) {
  test_support::TestDir profile;
  auto session = open_browser(profile.path());
  if (!session) GTEST_SKIP() << "chromium and chromium-driver (scripts/setup)";
  Browser& browser = *session;
  browser.resize(1440, 900);
  provider_.enqueue(ScriptedReply::of_text("The blue door is open.", ScriptedUsage{12, 6}));
  browser.go(url_ + "/");
  paste_into_prompt(browser, operator_token_);
  const std::string chat_button =
      "document.querySelector('#agents-list tr[data-agent=\"scribe\"] button')";
  ASSERT_TRUE(browser.wait_for(chat_button, 30)) << text_of(browser, "key-error");
  EXPECT_EQ(browser.script("return document.getElementById('key-input').value;"), "");

  browser.script(chat_button + ".click();");
  ASSERT_TRUE(browser.wait_for("!document.getElementById('chat-input').disabled", 30))
      << text_of(browser, "chat-state");
  browser.type(browser.element("#chat-input"), "Is the blue door open?");
  browser.click(browser.element("#chat-send"));
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('chat-log').textContent.indexOf('The blue door is open.') >= 0", 30))
      << text_of(browser, "chat-log");

  open_page(browser, "terminal");
  ASSERT_TRUE(browser.wait_for(
      "document.querySelector('#terminal-agent option[value=\"" + agent_ + "\"]')", 20));
  browser.script("document.getElementById('terminal-agent').value = '" + agent_ + "';");
  browser.click(browser.element("#terminal-open"));
  ASSERT_TRUE(browser.wait_for(
      "document.getElementById('terminal-state').textContent.indexOf('Connected') === 0 && "
      "document.querySelector('#terminal-screen .xterm-helper-textarea')",
      20))
      << text_of(browser, "terminal-state");
  // Typed as keys into the emulator; Enter is U+E007 to the driver.
  browser.type(browser.element("#terminal-screen .xterm-helper-textarea"),
               "echo dash-$((6*7))\xEE\x80\x87");
  EXPECT_TRUE(browser.wait_for(
      "document.querySelector('#terminal-screen .xterm-rows').textContent.indexOf('dash-42') >= 0",
      20));

  std::filesystem::create_directories(home_.path() / "logs");
  std::ofstream(home_.path() / "logs" / "daemon.log") << "2026-01-01 INFO first line\n";
  open_page(browser, "logs");
  EXPECT_TRUE(browser.wait_for(
      "document.getElementById('logs-daemon').textContent.indexOf('first line') >= 0", 20))
      << text_of(browser, "logs-daemon");
  keep_screenshot(browser);
}

// A wrong token in the printed address leaves the address bar all the same and asks for the
// key; the API key pasted into the prompt then signs in as the token does.
TEST_F(SignInInBrowserTest, AWrongAddressTokenLeavesTheBarAndTheKeySignsInInstead) {
  test_support::TestDir profile;
  auto session = open_browser(profile.path());
  if (!session) GTEST_SKIP() << "chromium and chromium-driver (scripts/setup)";
  Browser& browser = *session;
  browser.go(url_ + "/?token=wrong#agents");
  ASSERT_TRUE(browser.wait_for("!document.getElementById('key-card').hidden", 30));
  EXPECT_EQ(browser.script("return location.href;"), url_ + "/#agents");
  EXPECT_EQ(browser.script("return document.getElementById('key-error').hidden;"), false);
  paste_into_prompt(browser, kKey);
  EXPECT_TRUE(
      browser.wait_for("document.querySelector('#agents-list tr[data-agent=\"scribe\"]')", 30))
      << text_of(browser, "key-error");
  keep_screenshot(browser);
}

}  // namespace
}  // namespace velmiros::api::testing
