// A real Mumble server for tests: murmurd on a free loopback port, its ini, database and a
// self-signed certificate for "localhost" in a temporary folder, started in the foreground and
// ended with the test. `available()` is false when the program is not installed (scripts/setup
// installs mumble-server).
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "velmiros/test_support/child_process.hpp"
#include "velmiros/test_support/free_port.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::test_support {

class MumbleServer {
 public:
  static constexpr const char* kProgram = "/usr/sbin/murmurd";

  static bool available() { return ::access(kProgram, X_OK) == 0; }

  // `password`: the server password every client must give; empty for none.
  explicit MumbleServer(std::string password = {})
      : port_(free_port()), password_(std::move(password)) {
    make_certificate();
    start();
  }
  ~MumbleServer() { end(); }
  MumbleServer(const MumbleServer&) = delete;
  MumbleServer& operator=(const MumbleServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string ca_file() const { return (dir_.path() / "cert.pem").string(); }
  bool has_certificate() const { return std::filesystem::exists(ca_file()); }
  std::string log() const { return file_text(dir_.path() / "murmurd.out"); }

  // Starts the server again on the same port (after `end`).
  void start() {
    std::string ini = "database=" + (dir_.path() / "murmur.sqlite").string() +
                      "\npidfile=\nhost=127.0.0.1\nport=" + std::to_string(port_) +
                      "\nserverpassword=" + password_ + "\nsslCert=" + ca_file() +
                      "\nsslKey=" + (dir_.path() / "key.pem").string() +
                      "\nwelcometext=\nusers=20\nautobanAttempts=0\nmessageburst=100\n"
                      "messagelimit=100\nbonjour=false\nkdfIterations=1000\n";
    // Run as root, the server switches to its own account unless told to stay.
    if (::geteuid() == 0) ini += "uname=root\n";
    std::size_t started = count_listening();
    write_file(dir_.path() / "murmur.ini", ini);
    pid_ = spawn({kProgram, "-fg", "-ini", (dir_.path() / "murmur.ini").string()}, {},
                 (dir_.path() / "murmurd.out").string());
    wait_listening(started);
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
    if (pid > 0) wait_exit(pid, std::chrono::seconds(30));
  }
  std::size_t count_listening() const {
    std::string text = log();
    std::size_t count = 0;
    for (std::size_t at = 0; (at = text.find("Server listening on", at)) != std::string::npos;
         ++at) {
      ++count;
    }
    return count;
  }
  // The server listens once its log says so (it binds before it writes the line).
  void wait_listening(std::size_t before) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (count_listening() > before) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  TestDir dir_;
  std::uint16_t port_;
  std::string password_;
  pid_t pid_ = -1;
};

}  // namespace velmiros::test_support
