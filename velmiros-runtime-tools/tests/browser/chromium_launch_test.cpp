// Launching a stand-in browser (FakeDevTools' script, which records its arguments and
// environment) and attaching to FakeDevTools' endpoint; the DevTools line read from a pipe;
// the target-list URL made of the DevTools URL.
#include "velmiros/runtime/browser/chromium_launch.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "velmiros/test_support/fake_devtools.hpp"
#include "velmiros/test_support/free_port.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::runtime::browser {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::FakeDevTools;
using test_support::TestDir;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

LaunchSettings quick_settings(std::map<std::string, std::string, std::less<>> env) {
  LaunchSettings settings;
  settings.env = [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
  settings.devtools_line_timeout = std::chrono::seconds(5);
  settings.page_target.pause = std::chrono::milliseconds(10);
  settings.page_target.attempts = 3;
  return settings;
}

bool process_alive(int pid) {
  return ::kill(pid, 0) == 0;
}

TEST(LaunchChromium, StartsTheBrowserWithItsArgumentsAndOnlyTheListedVariables) {
  TestDir dir;
  // The page refuses Page.enable; the session is made all the same.
  FakeDevTools devtools([](const json& frame) -> std::optional<json> {
    if (frame.value("method", "") == "Page.enable") return json{{"error", {{"message", "no"}}}};
    return json{{"result", json::object()}};
  });
  types::BrowserConfig config;
  config.chromium_path = devtools.write_browser_script(dir.path()).string();
  auto settings = quick_settings({{"PATH", "/usr/bin:/bin"},
                                  {"TMPDIR", dir.path().string()},
                                  {"OPENAI_API_KEY", "sk-secret"},
                                  {"LANG", "C"}});
  settings.profile_parent = dir.path() / "profiles";
  std::filesystem::create_directories(settings.profile_parent);
  auto session = launch_chromium(config, BrowserMode::Headed, settings);
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ((*session)->mode(), BrowserMode::Headed);
  EXPECT_EQ(devtools.methods(),
            (std::vector<std::string>{"Fetch.enable", "Page.enable", "Runtime.enable"}));
  // A private profile of its own, 0700, and the sandbox off only for root.
  const auto profile = (*session)->profile_dir();
  EXPECT_EQ(profile.parent_path(), settings.profile_parent);
  EXPECT_EQ(std::filesystem::status(profile).permissions(), std::filesystem::perms::owner_all);
  // Every connection goes through the session's own proxy on loopback.
  const std::string own_args =
      "--proxy-server=http://127.0.0.1:PORT\n"
      "--proxy-bypass-list=<-loopback>\n--user-data-dir=" +
      profile.string() + "\n" + (::geteuid() == 0 ? "--no-sandbox\n" : "");

  EXPECT_EQ(std::regex_replace(read_text(dir.path() / "args.txt"),
                               std::regex("127\\.0\\.0\\.1:[0-9]+\n"), "127.0.0.1:PORT\n"),
            "--remote-debugging-port=0\n--no-first-run\n--no-default-browser-check\n"
            "--disable-extensions\n--disable-background-networking\n--disable-sync\n"
            "--disable-translate\n--disable-features=TranslateUI\n--metrics-recording-only\n"
            "--window-size=1280,720\n--user-agent=Mozilla/5.0 (Windows NT 10.0; Win64; x64) "
            "AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36\n"
            "about:blank\n" +
                own_args);
  const std::string env = read_text(dir.path() / "env.txt");
  EXPECT_NE(env.find("TMPDIR=" + dir.path().string()), std::string::npos) << env;
  EXPECT_NE(env.find("PATH=/usr/bin:/bin"), std::string::npos) << env;
  EXPECT_EQ(env.find("sk-secret"), std::string::npos) << env;
  EXPECT_EQ(env.find("LANG="), std::string::npos) << env;
  EXPECT_EQ(env.find("HOME="), std::string::npos) << env;

  // Destroying the session ends the browser.
  const int pid = *(*session)->browser_pid();
  EXPECT_TRUE(process_alive(pid));
  session->reset();
  EXPECT_FALSE(process_alive(pid));
  EXPECT_FALSE(std::filesystem::exists(profile));
}

TEST(LaunchChromium, HeadlessAddsOneArgumentBeforeAndOneAfterTheTwelve) {
  types::BrowserConfig config;
  config.viewport_width = 800;
  config.viewport_height = 600;
  auto headed = chromium_arguments(config, BrowserMode::Headed);
  auto headless = chromium_arguments(config, BrowserMode::Headless);
  ASSERT_EQ(headed.size(), 12u);
  EXPECT_EQ(headed[9], "--window-size=800,600");
  ASSERT_EQ(headless.size(), 14u);
  EXPECT_EQ(headless.front(), "--headless=new");
  EXPECT_EQ(headless[12], "about:blank");
  EXPECT_EQ(headless.back(), "--disable-gpu");
}

TEST(LaunchChromium, FailuresOfTheLaunchNameTheirStep) {
  TestDir dir;
  const auto silent = dir.path() / "silent";
  test_support::write_file(silent, "#!/bin/sh\necho 'no line for you' >&2\nexit 0\n");
  ::chmod(silent.c_str(), 0755);
  const auto folder = dir.path() / "a-folder";
  fs::create_directories(folder);
  struct Case {
    fs::path program;
    std::string error;
  };
  const Case cases[] = {
      {silent, "Chromium exited before printing DevTools URL. Is Chrome installed?"},
      {folder, "Failed to launch Chromium at " + folder.string() + ": "},
  };
  for (const auto& c : cases) {
    types::BrowserConfig config;
    config.chromium_path = c.program.string();
    auto session = launch_chromium(config, BrowserMode::Headless, quick_settings({}));
    ASSERT_FALSE(session) << c.program;
    EXPECT_TRUE(session.error().text().starts_with(c.error)) << session.error().text();
  }
}

TEST(LaunchChromium, AttachConnectsToTheConfiguredPortAndLeavesTheBrowserAlone) {
  FakeDevTools devtools;
  types::BrowserConfig config;
  config.attach_port = static_cast<std::uint16_t>(devtools.port());
  config.chromium_path = "/nowhere/chrome";  // never looked at
  auto session = launch_chromium(config, BrowserMode::Attach, quick_settings({}));
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ((*session)->mode(), BrowserMode::Attach);
  EXPECT_FALSE((*session)->browser_pid());
  EXPECT_EQ(devtools.methods(),
            (std::vector<std::string>{"Fetch.enable", "Page.enable", "Runtime.enable"}));

  config.attach_port = test_support::free_port();
  auto nobody = launch_chromium(config, BrowserMode::Attach, quick_settings({}));
  ASSERT_FALSE(nobody);
  const std::string port = std::to_string(config.attach_port);
  EXPECT_EQ(nobody.error().text(),
            "browser_mode=attach: no Chrome reachable on 127.0.0.1:" + port +
                ". Start Chrome yourself with: `chrome --remote-debugging-port=" + port +
                "` (or set browser.attach_port). The browser must be running "
                "before the agent attaches.");
}

// The outcome of reading `lines` written (then the pipe closed unless `keep_open`).
BrowserResult<std::string> read_from(const std::string& bytes, bool keep_open,
                                     std::chrono::milliseconds timeout) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  if (!keep_open) ::close(fds[1]);
  auto outcome = read_devtools_url(fds[0], timeout);
  ::close(fds[0]);
  if (keep_open) ::close(fds[1]);
  return outcome;
}

TEST(ReadDevtoolsUrl, TheFirstDevtoolsLineGivesTheTrimmedUrl) {
  struct Case {
    const char* name;
    std::string bytes;
    bool keep_open;
    std::string result;
  };
  const Case cases[] = {
      {"lines before it are skipped",
       "[0101/ERROR] gpu\r\nDevTools listening on ws://127.0.0.1:53122/devtools/browser/ab \r\n",
       true, "ws://127.0.0.1:53122/devtools/browser/ab"},
      {"the last line without its line feed", "DevTools listening on ws://127.0.0.1:1/x", false,
       "ws://127.0.0.1:1/x"},
      {"the URL ends at a second marker",
       "DevTools listening on ws://a:1/x DevTools listening on ws://b:2/y\n", true, "ws://a:1/x"},
      {"no blank after the words", "xx DevTools listening on\n", true,
       "Malformed DevTools URL line"},
      {"the stream ends first", "starting\n", false,
       "Chromium exited before printing DevTools URL. Is Chrome installed?"},
      {"a line that is no UTF-8", "\xff\xfe\n", true,
       "Failed to read Chromium stderr: stream did not contain valid UTF-8"},
      {"the deadline", "starting\n", true,
       "Timed out waiting for Chromium to start. Is Chrome/Chromium installed?"},
  };
  for (const auto& c : cases) {
    auto outcome = read_from(c.bytes, c.keep_open, std::chrono::milliseconds(300));
    EXPECT_EQ(outcome ? *outcome : outcome.error().text(), c.result) << c.name;
  }
  EXPECT_EQ(read_devtools_url(-1, std::chrono::seconds(1)).error(),
            BrowserError::io("No stderr from Chromium"));
}

TEST(ReadDevtoolsUrl, ABrowserThatKeepsTalkingStillMeetsTheOneDeadline) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::jthread chatter([fd = fds[1]](std::stop_token stop) {
    while (!stop.stop_requested()) {
      // The reader closes its end when the test ends; nothing to tell.
      (void)!::write(fd, "still starting\n", 15);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const auto started = std::chrono::steady_clock::now();
  auto outcome = read_devtools_url(fds[0], std::chrono::milliseconds(400));
  const auto took = std::chrono::steady_clock::now() - started;
  chatter.request_stop();
  chatter.join();
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(),
            "Timed out waiting for Chromium to start. Is Chrome/Chromium installed?");
  EXPECT_LT(took, std::chrono::milliseconds(1500));
}

TEST(TargetListUrl, ThePortIsTakenAsWrittenAndTheHostIsNotUsed) {
  struct Case {
    std::string url;
    std::string result;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:53122/devtools/browser/x", "http://127.0.0.1:53122/json/list"},
      {"ws://localhost:9229", "http://127.0.0.1:9229/json/list"},
      {"ws://host/devtools", "Cannot parse port from CDP URL"},
      {"127.0.0.1:9222", "Cannot parse port from CDP URL"},
  };
  for (const auto& c : cases) {
    auto outcome = target_list_url(c.url);
    EXPECT_EQ(outcome ? *outcome : outcome.error().text(), c.result) << c.url;
  }
}

}  // namespace
}  // namespace velmiros::runtime::browser
