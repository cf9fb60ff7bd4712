// The built `velmiros start` program on its first start in a fresh user home folder: the home is
// made once and everything (daemon.json, configuration, data) lives in it. At the default log
// level the daemon tells of its own start and of a configuration it cannot read. Named pipes
// where the start reads its home's files do not hold it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "daemon_run.hpp"
#include "velmiros/base/version.hpp"
#include "velmiros/test_support/hostile_files.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros {
namespace {

using app_testing::DaemonRun;
using ::testing::HasSubstr;
using ::testing::Not;

// The environment of a run whose home only HOME decides, with no log filter chosen.
std::vector<std::string> default_home_env(const std::filesystem::path& user) {
  std::vector<std::string> env = app_testing::kProviderKeys;
  env.insert(env.end(),
             {"HOME=" + user.string(), "VELMIROS_HOME", "MARLQUIN_HOME", "VELMIROS_LOG"});
  return env;
}

TEST(FirstStart, TheNewHomeHoldsTheAnnouncementAndTheData) {
  test_support::TestDir dir;
  const auto user = dir.path() / "user";
  std::filesystem::create_directories(user);
  const auto home = user / ".velmiros";
  {
    DaemonRun daemon(home, default_home_env(user), false);
    ASSERT_FALSE(daemon.address().empty());
    EXPECT_EQ(daemon.get_json("/api/health")["status"], "ok");
    EXPECT_TRUE(std::filesystem::is_directory(home / "data"));
    EXPECT_FALSE(std::filesystem::exists(user / ".marlquin"));
    EXPECT_THAT(daemon.log_text(), HasSubstr("Created ~/.velmiros data directory"));
    // The terminal gets the sign-in address with the operator token made at this first start;
    // the token is the home's own (owner-only) and never reaches the daemon's log file.
    ASSERT_EQ(daemon.token().size(), 64u);
    EXPECT_THAT(daemon.log_text(),
                HasSubstr("dashboard: http://" + daemon.address() + "/?token=" + daemon.token()));
    EXPECT_EQ(std::filesystem::status(home / "operator.token").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_THAT(test_support::file_text(home / "logs" / "daemon.log"),
                Not(HasSubstr(daemon.token())));
    EXPECT_EQ(daemon.stop(), 0);
  }
  // A second start finds the same home and its agent.
  const std::string first_token = test_support::file_text(home / "operator.token");
  DaemonRun again(home, default_home_env(user), false);
  ASSERT_FALSE(again.address().empty());
  EXPECT_EQ(test_support::file_text(home / "operator.token"), first_token);
#ifdef VELMIROS_LAZY_LIBRARY_SONAMES
  // Started and answering its health checks, the daemon has opened none of the libraries it
  // opens at their first call (a compressed answer, as the agents' list below, opens its
  // encoder): the crypto library alone, opened by one call at start, holds some 3.5 MiB for good.
  const std::string maps =
      test_support::file_text("/proc/" + std::to_string(again.pid()) + "/maps");
  for (const char* soname : {VELMIROS_LAZY_LIBRARY_SONAMES}) {
    EXPECT_EQ(maps.find(std::string("/") + soname), std::string::npos) << soname;
  }
#endif
  EXPECT_EQ(again.get_json("/api/agents").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(user / ".marlquin"));
}

TEST(FirstStart, NamedPipesAmongTheHomeFilesNeverHoldTheStart) {
  test_support::TestDir dir;
  const auto home = dir.path() / "home";
  // Each file the start reads, put there by someone else as a named pipe: opening one for
  // reading waits for a writer that never comes.
  for (const char* file : {"skills/planted/SKILL.md", "hand_state.json", "cron_jobs.json",
                           "secrets.env", ".env", "custom_models.json", "integrations.toml"}) {
    test_support::plant_hostile_file(home / file, test_support::HostileFile::NamedPipe, 0);
  }
  DaemonRun daemon(home);
  ASSERT_FALSE(daemon.address().empty());
  EXPECT_EQ(daemon.get_json("/api/health")["status"], "ok");
  EXPECT_EQ(daemon.stop(), 0);
}

TEST(SecondDaemon, ARunningDaemonOfTheHomeIsNotJoinedByASecondKernel) {
  test_support::TestDir dir;
  const auto home = dir.path() / "home";
  DaemonRun first(home);
  ASSERT_FALSE(first.address().empty());
  const auto output = dir.path() / "second.out";
  pid_t second = test_support::spawn({test_support::test_path("daemon").string(), "start"},
                                     {"VELMIROS_HOME=" + home.string(),
                                      "MARLQUIN_LISTEN=127.0.0.1:0", "ASAN_OPTIONS=detect_leaks=0"},
                                     output.string());
  ASSERT_GT(second, 0);
  EXPECT_EQ(test_support::wait_exit(second, std::chrono::seconds(60)), 1);
  EXPECT_THAT(test_support::file_text(output),
              HasSubstr("A VelmirOS daemon is already running for this home on http://" +
                        first.address() + "/"));
  // The first daemon still serves, and its announcement is its own.
  EXPECT_EQ(first.get_json("/api/health")["status"], "ok");
  EXPECT_EQ(kernel::read_live_daemon_info(home)->pid, unsigned(first.pid()));
}

TEST(DefaultLogging, TheDaemonTellsOfItsStartAndStopsOnAConfigurationItCannotRead) {
  test_support::TestDir dir;
  const auto user = dir.path() / "user";
  const auto home = user / ".velmiros";
  std::filesystem::create_directories(home);
  // No configuration ever loaded on this home: the start stops and says where the file broke,
  // on standard error and in the home's log.
  std::ofstream(home / "config.toml") << "log_level = \"info\"\napi_listen = = \"not toml\n";
  const auto output = dir.path() / "broken.out";
  std::vector<std::string> env = default_home_env(user);
  env.insert(env.end(), {"MARLQUIN_LISTEN=127.0.0.1:0", "ASAN_OPTIONS=detect_leaks=0"});
  pid_t broken = test_support::spawn({test_support::test_path("daemon").string(), "start"}, env,
                                     output.string());
  ASSERT_GT(broken, 0);
  EXPECT_EQ(test_support::wait_exit(broken, std::chrono::seconds(60)), 1);
  const std::string said = test_support::file_text(output);
  EXPECT_THAT(said, HasSubstr("Failed to start VelmirOS server: " +
                              (home / "config.toml").string() + ": Failed to parse config: "));
  EXPECT_THAT(said, HasSubstr(" at line 2 column "));
  EXPECT_THAT(test_support::file_text(home / "logs" / "daemon.log"),
              HasSubstr("Config file could not be used and no configuration loaded before; "
                        "not starting"));
  EXPECT_FALSE(std::filesystem::exists(home / "daemon.json"));

  // Mended, it starts with the usual log.
  std::ofstream(home / "config.toml") << "log_level = \"info\"\n";
  DaemonRun daemon(home, default_home_env(user), false);
  ASSERT_FALSE(daemon.address().empty());
  const std::string log = daemon.log_text();
  EXPECT_THAT(log, HasSubstr("INFO"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("DEBUG")));
}

// On a terminal the log and the sign-in address share the screen: lines logged after the address
// (here those of a configuration reload) would scroll it away, so once the log falls quiet the
// address, token and all, is printed again below them.
TEST(DefaultLogging, OnATerminalTheAddressStandsAgainBelowTheLinesLoggedAfterIt) {
  test_support::TestDir dir;
  const auto home = dir.path() / "home";
  std::filesystem::create_directories(home);
  std::ofstream(home / "config.toml") << "log_level = \"info\"\n";
  const auto output = dir.path() / "terminal.out";
  std::vector<std::string> env = app_testing::kProviderKeys;
  env.insert(env.end(), {"VELMIROS_HOME=" + home.string(), "MARLQUIN_LISTEN=127.0.0.1:0",
                         "ASAN_OPTIONS=detect_leaks=0"});
  // `script` gives the daemon a pseudo-terminal as its standard output.
  const std::string command = test_support::test_path("daemon").string() + " start";
  pid_t terminal =
      test_support::spawn({"script", "-q", "-e", "-c", command, "/dev/null"}, env, output.string());
  ASSERT_GT(terminal, 0);
  std::optional<kernel::DaemonInfo> info;
  for (int i = 0; i < 1200 && !info; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (auto live = kernel::read_live_daemon_info(home)) info = *live;
  }
  ASSERT_TRUE(info) << test_support::file_text(output);
  const std::string token = test_support::file_text(home / "operator.token").substr(0, 64);
  const std::string banner =
      "VelmirOS daemon running; dashboard: http://" + info->listen_addr + "/?token=" + token;
  auto banner_stands_below = [&](const std::string& line) {
    const std::string said = test_support::file_text(output);
    const auto last_line = said.rfind(line);
    const auto last_banner = said.rfind(banner);
    return last_line != std::string::npos && last_banner != std::string::npos &&
           last_banner > last_line;
  };
  for (int i = 0; i < 200 && !banner_stands_below("Loaded configuration"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(banner_stands_below("Loaded configuration")) << test_support::file_text(output);

  base::HttpRequest reload;
  reload.method = "POST";
  reload.url = "http://" + info->listen_addr + "/api/config/reload";
  reload.headers.push_back({"Authorization", "Bearer " + token});
  auto reloaded = base::http_request(std::move(reload));
  ASSERT_TRUE(reloaded && reloaded->status == 200);
  const std::string reload_line = "config reload: no changes";
  for (int i = 0; i < 600 && !banner_stands_below(reload_line); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(banner_stands_below(reload_line)) << test_support::file_text(output);
  ::kill(static_cast<pid_t>(info->pid), SIGTERM);
  EXPECT_EQ(test_support::wait_exit(terminal, std::chrono::seconds(30)), 0);
}

// Help, the version and words the program does not know are answered at once: no daemon starts
// on the home (no daemon.json, no data folder), whatever else is on the line.
TEST(CommandLine, HelpVersionAndUnknownWordsStartNothing) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string says;
  };
  const Case cases[] = {
      {{"--help"}, 0, "usage: velmiros start"},
      {{"-h"}, 0, "usage: velmiros start"},
      {{"start", "--help"}, 0, "usage: velmiros start"},
      {{"start", "-h"}, 0, "usage: velmiros start"},
      {{"--version"}, 0, "velmiros " + std::string(base::kVersion) + "\n"},
      {{"start", "--version"}, 0, "velmiros " + std::string(base::kVersion) + "\n"},
      {{}, 2, "usage: velmiros start"},
      {{"strat"}, 2, "unknown argument \"strat\""},
      {{"start", "--port=1"}, 2, "unknown argument \"--port=1\""},
      {{"--frobnicate"}, 2, "usage: velmiros start"},
  };
  for (const auto& c : cases) {
    test_support::TestDir dir;
    const auto home = dir.path() / "home";
    const auto output = dir.path() / "out.txt";
    std::vector<std::string> args = {test_support::test_path("daemon").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    pid_t child =
        test_support::spawn(args,
                            {"VELMIROS_HOME=" + home.string(), "MARLQUIN_LISTEN=127.0.0.1:0",
                             "ASAN_OPTIONS=detect_leaks=0"},
                            output.string());
    ASSERT_GT(child, 0);
    const std::string line = ::testing::PrintToString(c.args);
    EXPECT_EQ(test_support::wait_exit(child, std::chrono::seconds(60)), c.exit) << line;
    EXPECT_THAT(test_support::file_text(output), HasSubstr(c.says)) << line;
    EXPECT_FALSE(std::filesystem::exists(home / "daemon.json")) << line;
    EXPECT_FALSE(std::filesystem::exists(home / "data")) << line;
  }
}

}  // namespace
}  // namespace velmiros
