// The fixture of the dashboard's tests in a real headless Chromium: a booted kernel whose API
// asks for a key, the browser session, signing in by the address the daemon prints (its
// operator token, traded for the tab's session) and reading the API beside the page.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "browser_session.hpp"
#include "velmiros/api/auth/operator_token.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::api::testing {

// Written as Base64 keys are: the chat socket carries it in its query, where "+", "/" and "="
// must reach the route unchanged.
inline constexpr const char* kKey = "dash+key/8w==";
// Run in the page: prompts answer "planning" and confirmations yes.
inline constexpr const char* kAnswerDialogs =
    "window.prompt = function () { return 'planning'; }; window.confirm = function () { return "
    "true; };";

class DashboardInBrowserTest : public BootedApiTest {
 protected:
  void SetUp() override { boot(with_key); }
  static void with_key(types::KernelConfig& config) {
    config.api_key = kKey;
    config.pairing.enabled = true;
  }

  // Checks that the page's own code hit no fault on the way, then leaves the page as it is, for
  // the failure's record, when a step failed.
  void keep_screenshot(Browser& browser) {
    EXPECT_EQ(browser.script("return document.getElementById('page-fault').hidden;"), true)
        << text_of(browser, "page-fault");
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
  nlohmann::json api_get(const std::string& path) {
    auto reply = call("GET", path, {}, {std::string("Authorization: Bearer ") + kKey});
    return nlohmann::json::parse(reply.body, nullptr, false);
  }
  std::string home_file(const std::string& name) {
    std::ifstream in(home_.path() / name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Polls `check` over the API for up to eight seconds, slowly enough to leave the page most
  // of the rate limiter's allowance for this address.
  static bool eventually(const std::function<bool()>& check) {
    for (int i = 0; i < 20; ++i) {
      if (check()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    return false;
  }
  // A browser session, or none when chromium or its driver is not installed.
  static std::unique_ptr<Browser> open_browser(const std::filesystem::path& profile) {
    auto driver = installed("/usr/bin/chromedriver");
    auto chromium = installed("/usr/bin/chromium");
    if (!driver || !chromium) return nullptr;
    return std::make_unique<Browser>(*driver, *chromium, profile);
  }
  // The address `velmiros start` prints opened, and the agent list shown with the token gone
  // from the address bar and no session cookie set; false when the browser session did not
  // start or a step did not come.
  bool sign_in(Browser& browser) {
    if (!browser.started()) return false;
    browser.go(dashboard_sign_in_address("127.0.0.1:" + std::to_string(port_), operator_token_));
    if (!browser.wait_for("document.querySelector('#agents-list tr[data-agent=\"scribe\"]')", 30))
      return false;
    EXPECT_EQ(browser.script("return location.href;"), url_ + "/");
    EXPECT_EQ(browser.script("return document.cookie.indexOf('marlquin_session');"), -1);
    return true;
  }
  void open_page(Browser& browser, const std::string& page) {
    browser.script("location.hash = '#" + page + "';");
  }
};

}  // namespace velmiros::api::testing
