// Shell checks: detaching commands refused, and the server ports of a command read and reported
// when taken on loopback.
#include "velmiros/runtime/tools/process/shell_checks.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmiros::runtime::tools {
namespace {

TEST(BackgroundSyntax, RefusesDetachingCommandsAndLetsRedirectionsPass) {
  struct Case {
    std::string command;
    bool refused_direct;
    bool refused_shell;
  };
  const std::vector<Case> cases = {
      {"nohup ./server", true, true},    {"/usr/bin/nohup x", true, true},
      {"make && disown", true, true},    {"a; disown", true, true},
      {"echo nohup", false, false},      {"echo 'nohup x'", false, false},
      {"sleep 10 &", true, false},       {"sleep 10&", true, false},
      {"make 2>&1", false, false},       {"make >&2", false, false},
      {"make 2>>&1", false, false},      {"make &> log", true, false},
      {"a && b", false, false},          {"a&&b", false, false},
      {"echo '&'", true, false},         {"echo 'a & b'", false, false},
      {"echo \"open & x", false, false}, {"sleep 10&\u00a0", true, false},
  };
  const std::string refusal =
      "shell_exec cannot run shell job-control or background syntax (nohup/disown, or `&` for "
      "backgrounding). Use `process_start` with `command` + `args` and optional `cwd`, then "
      "`process_poll` / `process_kill`.";
  for (const auto& c : cases) {
    auto direct = check_background_syntax(c.command, true);
    auto shell = check_background_syntax(c.command, false);
    EXPECT_EQ(direct.has_value(), c.refused_direct) << c.command;
    EXPECT_EQ(shell.has_value(), c.refused_shell) << c.command;
    if (direct) {
      EXPECT_EQ(*direct, refusal);
    }
  }
}

TEST(PortPreflight, ReadsTheServerPortsOfACommand) {
  using Ports = std::vector<std::uint16_t>;
  const std::vector<std::pair<std::string, Ports>> cases = {
      {"uvicorn app:app --port 8000", {8000}},
      {"flask run", {5000}},
      {"python3 -m http.server", {8000}},
      {"python3 -m http.server 9123", {9123}},
      {"npm start", {}},
      {"PORT=3000 npm start", {3000}},
      {"port=3000 npm start", {}},
      {"uvicorn x --port 99999", {}},
      {"uvicorn x --port 9000 -p 9000 localhost:8001", {8001, 9000}},
      {"vitest", {}},
      {"ls -p 8080", {}},
      {"next dev localhost:3000,", {}},
      {"next dev localhost:3000/", {3000}},
      {"python3 -m http.server 00009123", {9123}},
      {"python3 -m http.server +9123", {9123}},
      {"python3 -m http.server\r9124", {9124}},
      {"python3 -m http.server 99999999999999999999", {8000}},
  };
  for (const auto& [command, ports] : cases) {
    EXPECT_EQ(preflight_candidate_ports(command), ports) << command;
  }
}

TEST(PortPreflight, ReportsAPortThatIsTakenOnLoopback) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  std::string port = std::to_string(ntohs(address.sin_port));
  auto message = preflight_port_check("uvicorn app:app --port " + port);
  ASSERT_TRUE(message);
  EXPECT_EQ(*message,
            "Port " + port +
                " appears to already be in use on 127.0.0.1 (runtime preflight bind check). "
                "Another process is likely listening. Choose a free port (e.g. " +
                std::to_string(ntohs(address.sin_port) + 1) +
                "), stop the other service, or "
                "probe first: `lsof -nP -iTCP:" +
                port +
                " -sTCP:LISTEN` (macOS/Linux) / "
                "`netstat -ano | findstr :" +
                port +
                "` (Windows cmd). If you did not intend to "
                "start a server, avoid auto-binding dev servers unless the user asked.");
  ::close(fd);
  EXPECT_EQ(preflight_port_check("uvicorn app:app --port " + port), std::nullopt);
}

}  // namespace
}  // namespace velmiros::runtime::tools
