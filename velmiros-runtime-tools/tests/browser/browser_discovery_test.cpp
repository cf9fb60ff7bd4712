// Finding the browser program (configured path, CHROME_PATH, install locations, look-up
// programs played by scripts on a PATH of the test's own) and the page target of a target list
// served by FakeHttpServer.
#include "velmiros/runtime/browser/browser_discovery.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>

#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::runtime::browser {
namespace {

namespace fs = std::filesystem;
using test_support::FakeHttpServer;
using test_support::TestDir;
using test_support::write_file;

// Names not in the map read as unset, so a test decides the whole environment seen through this
// look-up. The map is moved into the returned function, which therefore owns its values.
// std::less<> lets find() take the string_view without building a string.
EnvLookup table(std::map<std::string, std::string, std::less<>> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

// The execute permission is needed for the script to be started as a program.
void write_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

TEST(FindChromiumExecutable, SourcesAreTriedInOrder) {
  TestDir dir;
  const auto root = dir.path().string();
  // An empty file without execute permission is enough: the search checks that the path exists,
  // not that it can run.
  write_file(dir.path() / "env-chrome", "");
  fs::create_directories(dir.path() / "a-folder");
  struct Case {
    const char* name;
    std::optional<std::string> configured;
    std::map<std::string, std::string, std::less<>> env;
    std::string result;  // a path, or the error text
  };
  // An empty directory as PATH keeps look-up programs installed on the test machine from answering
  // in place of the test.
  const std::string empty_path = (dir.path() / "no-programs").string();
  fs::create_directories(empty_path);
  // The two sources treat a missing path differently. A configured path that does not exist ends
  // the search with an error, even though CHROME_PATH names a good file, while a CHROME_PATH that
  // does not exist lets the search go on to the next source. The folder case needs no environment,
  // since the configured path settles it.
  const Case cases[] = {
      {"configured but missing wins over everything",
       root + "/missing",
       {{"CHROME_PATH", root + "/env-chrome"}, {"PATH", empty_path}},
       "Configured chromium_path not found: " + root + "/missing"},
      {"an empty configured path is absent",
       "",
       {{"CHROME_PATH", root + "/env-chrome"}, {"PATH", empty_path}},
       root + "/env-chrome"},
      {"a configured folder counts", root + "/a-folder", {}, root + "/a-folder"},
      {"a missing CHROME_PATH is passed over",
       std::nullopt,
       {{"CHROME_PATH", root + "/nope"}, {"PATH", empty_path}},
       std::string(kChromiumNotFound)},
      {"nothing at all", std::nullopt, {{"PATH", empty_path}}, std::string(kChromiumNotFound)},
  };
  for (const auto& c : cases) {
    types::BrowserConfig config;
    config.chromium_path = c.configured;
    auto found = find_chromium_executable(config, table(c.env));
    EXPECT_EQ(found ? found->string() : found.error().text(), c.result) << c.name;
  }
}

TEST(FindChromiumExecutable, InstallLocationsPutProgramFilesFirstAndHaveNoPerUserBrave) {
  TestDir dir;
  // A base whose value ends in a folder name: the suffix brings its own separator, a backslash
  // here, so the candidates are files whose names hold backslashes.
  const auto base = dir.path().string() + "/b";
  const std::string empty_path = (dir.path() / "none").string();
  fs::create_directories(empty_path);
  // With base ending in "/b", this creates one file named
  // "b86\Google\Chrome\Application\chrome.exe" directly in the test directory.
  write_file(base + "86\\Google\\Chrome\\Application\\chrome.exe", "");
  write_file(base + "pf\\Microsoft\\Edge\\Application\\msedge.exe", "");
  // This file really exists, so the failed search at the end shows that its location is not among
  // the candidates.
  write_file(base + "local\\BraveSoftware\\Brave-Browser\\Application\\brave.exe", "");
  types::BrowserConfig config;
  // Both folders hold a browser, so the result shows the order: Edge under ProgramFiles wins over
  // Chrome under ProgramFiles(x86).
  auto found = find_chromium_executable(config, table({{"ProgramFiles", base + "pf"},
                                                       {"ProgramFiles(x86)", base + "86"},
                                                       {"PATH", empty_path}}));
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->string(), base + "pf\\Microsoft\\Edge\\Application\\msedge.exe");
  auto brave = find_chromium_executable(
      config, table({{"LOCALAPPDATA", base + "local"}, {"PATH", empty_path}}));
  ASSERT_FALSE(brave);
  EXPECT_EQ(brave.error().text(), kChromiumNotFound);
}

TEST(FindChromiumExecutable, LookupProgramsAreAskedPerNameAndTheirAnswerIsTakenAsItStands) {
  TestDir dir;
  const auto bin = dir.path() / "bin";
  // Both scripts append to this one file, which records the order of the questions across the two
  // programs.
  const auto log = (dir.path() / "asked.txt").string();
  // "which" knows nothing but answers 0 with no output for chromium; "where.exe" knows chromium
  // and prints two lines, the first with a carriage return.
  write_script(bin / "which",
               "echo \"which $1\" >> '" + log + "'\n[ \"$1\" = chromium ] && exit 0\nexit 1");
  write_script(
      bin / "where.exe",
      "echo \"where $1\" >> '" + log +
          "'\n"
          "[ \"$1\" = chromium ] && printf '  /opt/x/chromium.exe \\r\\n/second\\n' && exit 0\n"
          "exit 1");
  types::BrowserConfig config;
  // The test's directory comes first in PATH, so its "which" hides the system's own.
  auto found = find_chromium_executable(config, table({{"PATH", bin.string() + ":/usr/bin:/bin"}}));
  ASSERT_TRUE(found) << found.error().text();
  // The first line is taken, with its blanks and carriage return trimmed and "/second" ignored.
  // The test never creates this path, so the answer is not checked against the disk.
  EXPECT_EQ(found->string(), "/opt/x/chromium.exe");
  std::ifstream asked(log);
  std::string text((std::istreambuf_iterator<char>(asked)), {});
  // Each name is put to "which" and then to "where" before the next name is tried. For chromium,
  // "which" succeeds without output, which does not count as an answer, so "where" is still asked.
  // Its answer ends the search.
  EXPECT_EQ(text,
            "which google-chrome\nwhere google-chrome\nwhich google-chrome-stable\n"
            "where google-chrome-stable\nwhich chromium\nwhere chromium\n");
}

TEST(FindPageTarget, TheFirstPageWithAWebSocketUrlIsTakenFromTheList) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // one per attempt; the last repeats
    int status;
    std::string result;
    int requests;
  };
  // The fourth case needs four requests: a list with no lower-case "page" entry, a bare object in
  // place of a list, and text that is not JSON each cost one attempt, and the next one finds the
  // page. When no page ever appears, the search gives up after ten requests.
  const Case cases[] = {
      {"at once", {R"([{"type":"page","webSocketDebuggerUrl":"ws://p/1"}])"}, 200, "ws://p/1", 1},
      {"a page without a URL is passed over",
       {R"([{"type":"page"},{"type":"page","webSocketDebuggerUrl":"ws://p/2"}])"},
       200,
       "ws://p/2",
       1},
      {"an error status is read all the same",
       {R"([{"type":"page","webSocketDebuggerUrl":"ws://p/3"}])"},
       500,
       "ws://p/3",
       1},
      {"other kinds and a capital letter, then an object, then no JSON, then the page",
       {R"([{"type":"service_worker","webSocketDebuggerUrl":"ws://w"},{"type":"Page","webSocketDebuggerUrl":"ws://c"},7])",
        R"({"type":"page","webSocketDebuggerUrl":"ws://o"})", "not json",
        R"([{"type":"page","webSocketDebuggerUrl":"ws://p/4"}])"},
       200,
       "ws://p/4",
       4},
      {"never a page", {"[]"}, 200, std::string(kNoPageTarget), 10},
  };
  for (const auto& c : cases) {
    std::atomic<int> served{0};
    FakeHttpServer server([&](const FakeHttpServer::Request&, FakeHttpServer::Connection& peer) {
      // The index stops at the last answer. With four answers the requests get 0, 1, 2, 3 and then
      // 3 again; with one answer they all get 0.
      const int at = std::min<int>(served++, static_cast<int>(c.answers.size()) - 1);
      peer.respond(c.status, "", c.answers[static_cast<std::size_t>(at)]);
    });
    PageTargetPolling polling;
    // Only the pause is shortened, to keep the test quick. The number of attempts stays at its
    // default, on which the ten requests of the last case depend.
    polling.pause = std::chrono::milliseconds(5);
    auto found = find_page_target(server.url("/json/list"), polling);
    EXPECT_EQ(found ? *found : found.error().text(), c.result) << c.name;
    // The count also shows that polling stops as soon as a page is found.
    EXPECT_EQ(served.load(), c.requests) << c.name;
  }
}

}  // namespace
}  // namespace velmiros::runtime::browser
