// A real IRC server for tests: ngircd on a free loopback port, its configuration in a temporary
// folder, started in the foreground and ended with the test. `available()` is false when the
// program is not installed (scripts/setup installs it).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "velmiros/test_support/child_process.hpp"
#include "velmiros/test_support/free_port.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::test_support {

class NgircdServer {
 public:
  static constexpr const char* kProgram = "/usr/sbin/ngircd";

  static bool available() { return ::access(kProgram, X_OK) == 0; }

  // `password`: the server password every client must give with PASS.
  enum class Tls { Off, On };

  // `password`: the server password every client must give with PASS. With TLS on, `tls_port`
  // takes TLS connections with a certificate for "localhost" that `ca_file` holds.
  explicit NgircdServer(std::optional<std::string> password = std::nullopt, Tls tls = Tls::Off)
      : port_(free_port()), password_(std::move(password)) {
    // The server drops its rights after start-up; its files must stay readable to it.
    std::filesystem::permissions(
        dir_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                         std::filesystem::perms::others_exec);
    if (tls == Tls::On) make_certificate();
    start();
  }
  ~NgircdServer() { end(); }
  NgircdServer(const NgircdServer&) = delete;
  NgircdServer& operator=(const NgircdServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::uint16_t tls_port() const { return tls_port_; }
  std::string ca_file() const { return (dir_.path() / "cert.pem").string(); }
  bool running() const { return pid_ > 0; }
  std::string log() const { return file_text(dir_.path() / "ngircd.log"); }

  // Starts the server again on the same port (after `end`).
  void start() {
    std::string config =
        "[Global]\nName = irc.test.local\nInfo = test server\n"
        "Listen = 127.0.0.1\nPorts = " +
        std::to_string(port_) + "\nMotdPhrase = test\n";
    if (password_) config += "Password = " + *password_ + "\n";
    config +=
        "[Limits]\nPingTimeout = 120\nPongTimeout = 20\nMaxNickLength = 30\n"
        "[Options]\nPAM = no\nIdent = no\nDNS = no\nRequireAuthPing = no\n";
    if (tls_port_ != 0) {
      config += "[SSL]\nCertFile = " + ca_file() +
                "\nKeyFile = " + (dir_.path() / "key.pem").string() +
                "\nPorts = " + std::to_string(tls_port_) + "\n";
    }
    write_file(dir_.path() / "ngircd.conf", config);
    pid_ = spawn({kProgram, "-n", "-f", (dir_.path() / "ngircd.conf").string()}, {},
                 (dir_.path() / "ngircd.log").string());
    wait_listening();
  }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    wait_exit(pid_, std::chrono::seconds(5));
    pid_ = -1;
  }

 private:
  void make_certificate() {
    pid_t pid = spawn({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                       (dir_.path() / "key.pem").string(), "-out", ca_file(), "-days", "2", "-subj",
                       "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"},
                      {}, (dir_.path() / "openssl.log").string());
    if (pid > 0 && wait_exit(pid, std::chrono::seconds(30)) == 0) {
      std::filesystem::permissions(dir_.path() / "key.pem", std::filesystem::perms::others_read,
                                   std::filesystem::perm_options::add);
      tls_port_ = free_port();
    }
  }
  void wait_listening() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port_);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  TestDir dir_;
  std::uint16_t port_;
  std::uint16_t tls_port_ = 0;
  std::optional<std::string> password_;
  pid_t pid_ = -1;
};

}  // namespace velmiros::test_support
