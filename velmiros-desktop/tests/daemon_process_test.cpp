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

#include "test_dir.hpp"
#include "velmiros/base/http_client.hpp"
#include "velmiros/desktop/daemon_lifecycle.hpp"
#include "velmiros/kernel/daemon_info.hpp"

extern char** environ;

namespace velmiros::desktop {
namespace {

// Runs the daemon with VELMIROS_HOME set and a free port, output into a log file of the home.
class Daemon {
 public:
  explicit Daemon(const std::filesystem::path& home) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      if (entry.starts_with("VELMIROS_HOME=") || entry.starts_with("MARLQUIN_LISTEN=")) continue;
      env_text.emplace_back(entry);
    }
    env_text.push_back("VELMIROS_HOME=" + home.string());
    env_text.push_back("MARLQUIN_LISTEN=127.0.0.1:0");
    env_text.push_back("ASAN_OPTIONS=detect_leaks=0");
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = VELMIROS_DAEMON_BINARY;
    char start[] = "start";
    char* argv[] = {program.data(), start, nullptr};
    std::string log = (home.parent_path() / "daemon.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Daemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The exit status after the signal, or -1 when it did not end within the time.
  int stop(int signal, std::chrono::seconds within = std::chrono::seconds(30)) {
    ::kill(pid_, signal);
    auto deadline = std::chrono::steady_clock::now() + within;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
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
  base::TestDir dir;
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

}  // namespace
}  // namespace velmiros::desktop
