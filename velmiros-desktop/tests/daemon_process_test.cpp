// The built `velmiros start` program on a temporary home: it announces itself in daemon.json,
// answers the API, and stops cleanly on SIGTERM with the lifecycle counters updated.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "process_helpers.hpp"
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/desktop/daemon_lifecycle.hpp"
#include "velmiros/desktop/sidecar.hpp"
#include "velmiros/kernel/boot/daemon_info.hpp"
#include "velmiros/test_support/fake_http_server.hpp"
#include "velmiros/test_support/test_data.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::desktop {
namespace {

// Runs the daemon with VELMIROS_HOME set and a free port, output into a log file beside it.
class Daemon {
 public:
  explicit Daemon(const std::filesystem::path& home)
      : pid_(testing::spawn({test_support::test_path("daemon").string(), "start"},
                            {"VELMIROS_HOME=" + home.string(), "MARLQUIN_LISTEN=127.0.0.1:0",
                             "ASAN_OPTIONS=detect_leaks=0"},
                            (home.parent_path() / "daemon.log").string())) {
    EXPECT_GT(pid_, 0);
  }
  ~Daemon() {
    if (pid_ > 0) testing::wait_exit(pid_, std::chrono::milliseconds(0));
  }
  pid_t pid() const { return pid_; }
  // The exit status after the signal (128 + signal for a signal), or -1 when it did not end
  // within the time.
  int stop(int signal, std::chrono::seconds within = std::chrono::seconds(30)) {
    ::kill(pid_, signal);
    int status = testing::wait_exit(pid_, within);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

std::optional<kernel::DaemonInfo> wait_for_daemon_json(const std::filesystem::path& home,
                                                       pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto info = kernel::read_live_daemon_info(home); info && info->pid == std::uint32_t(pid)) {
      return *info;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

base::HttpResponse get(const std::string& address, const std::string& path) {
  base::HttpRequest request;
  request.url = "http://" + address + path;
  request.timeout = std::chrono::seconds(10);
  auto response = base::http_request(std::move(request));
  EXPECT_TRUE(response) << (response ? "" : response.error().message);
  return response ? *response : base::HttpResponse{};
}

TEST(DaemonProcess, StartServeAndStopOnSigterm) {
  test_support::TestDir dir;
  auto home = dir.path() / "home";
  std::filesystem::create_directories(home);
  {
    Daemon daemon(home);
    auto info = wait_for_daemon_json(home, daemon.pid());
    ASSERT_TRUE(info) << "daemon.json did not appear";
    EXPECT_TRUE(info->listen_addr.starts_with("127.0.0.1:")) << info->listen_addr;
    EXPECT_NE(info->listen_addr, "127.0.0.1:0");
    auto health = get(info->listen_addr, "/api/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(nlohmann::json::parse(health.body)["status"], "ok") << health.body;
    // A first run gets the default assistant.
    auto agents = nlohmann::json::parse(get(info->listen_addr, "/api/agents").body);
    EXPECT_FALSE(agents.empty()) << agents.dump();
    EXPECT_EQ(read_daemon_lifecycle(home), (DaemonLifecycle{1, 0, 0, false}));
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
  }
  EXPECT_EQ(read_daemon_lifecycle(home), (DaemonLifecycle{1, 0, 1, true}));

  // A run that is killed leaves no clean stop: the next boot counts as unclean; SIGINT stops
  // the same way as SIGTERM.
  {
    Daemon daemon(home);
    ASSERT_TRUE(wait_for_daemon_json(home, daemon.pid()));
    EXPECT_EQ(daemon.stop(SIGKILL), 128 + SIGKILL);
  }
  {
    Daemon daemon(home);
    auto info = wait_for_daemon_json(home, daemon.pid());
    ASSERT_TRUE(info);
    EXPECT_EQ(read_daemon_lifecycle(home), (DaemonLifecycle{3, 1, 1, false}));
    EXPECT_EQ(daemon.stop(SIGINT), 0);
  }
  EXPECT_EQ(read_daemon_lifecycle(home), (DaemonLifecycle{3, 1, 2, true}));
}

TEST(SidecarStart, AProgramThatIsNotThereOrCannotStartIsToldApart) {
  namespace fs = std::filesystem;
  test_support::TestDir home;
  const fs::path bin = home.path() / "bin";
  fs::create_directories(bin / "folder");
  std::ofstream(bin / "plain") << "not a program";
  fs::permissions(bin / "plain", fs::perms::owner_read | fs::perms::owner_write);
  const std::string missing_tail =
      " \u2014 disable VELMIROS_DESKTOP_USE_SIDECAR or wait for updater";
  struct Case {
    fs::path program;
    std::string error;
  } cases[] = {
      {bin / "velmiros", "sidecar binary missing at " + (bin / "velmiros").string() + missing_tail},
      {bin / "folder", "sidecar binary missing at " + (bin / "folder").string() + missing_tail},
      {bin / "plain",
       "failed to spawn sidecar " + (bin / "plain").string() + ": Permission denied"},
  };
  for (const auto& c : cases) {
    auto started = wait_for_sidecar(home.path(), c.program, std::chrono::milliseconds(500));
    ASSERT_FALSE(started) << c.program;
    EXPECT_EQ(started.error().text(), c.error);
  }
}

// A sidecar that never announces its address ends the wait with the time-out text and is left
// running: it may still be starting, and the next start finds it by its daemon.json.
TEST(SidecarStart, ASidecarThatNeverAnnouncesItselfIsLeftRunning) {
  namespace fs = std::filesystem;
  test_support::TestDir home;
  const fs::path program = home.path() / "bin" / "velmiros";
  const fs::path pid_file = home.path() / "sidecar.pid";
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec sleep 30\n";
  fs::permissions(program, fs::perms::owner_all);
  auto started = wait_for_sidecar(home.path(), program, std::chrono::milliseconds(500));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "timed out waiting for sidecar daemon.json");
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0) << "the sidecar was stopped";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The tray counts a sidecar's agents over its API, naming itself to the daemon as the desktop;
// only a JSON array is a count, whatever else the answer holds.
TEST(SidecarAgentCount, AsksTheAgentsRouteAsTheDesktop) {
  struct Case {
    int status;
    std::string body;
    std::uint64_t count;
  };
  for (const Case& c : {Case{200, R"([{"id":"a"},{"id":"b"}])", 2},
                        Case{200, R"({"agents":[{"id":"a"}]})", 0}, Case{401, "[]", 0}}) {
    std::string user_agent;
    std::string target;
    test_support::FakeHttpServer daemon([&](const test_support::FakeHttpServer::Request& request,
                                            test_support::FakeHttpServer::Connection& connection) {
      user_agent = request.header("user-agent");
      target = request.target;
      connection.respond(c.status, "Content-Type: application/json\r\n", c.body);
    });
    EXPECT_EQ(sidecar_agent_count(static_cast<std::uint16_t>(daemon.port())), c.count) << c.body;
    EXPECT_EQ(target, "/api/agents");
    EXPECT_EQ(user_agent, "VelmirOS-Desktop");
  }
}

}  // namespace
}  // namespace velmiros::desktop
