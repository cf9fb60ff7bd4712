// A real MQTT broker for tests: mosquitto on a free loopback port, its configuration and
// password file in a temporary folder, started in the foreground and ended with the test, and
// mosquitto's own command-line clients as the user on the other side. `available()` is false
// when the programs are not installed (scripts/setup installs them).
#pragma once

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "velmiros/test_support/child_process.hpp"
#include "velmiros/test_support/free_port.hpp"
#include "velmiros/test_support/listening_port.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::test_support {

class MosquittoServer {
 public:
  static constexpr const char* kProgram = "/usr/sbin/mosquitto";
  static constexpr const char* kPasswordTool = "/usr/bin/mosquitto_passwd";

  static constexpr const char* kPub = "/usr/bin/mosquitto_pub";
  static constexpr const char* kSub = "/usr/bin/mosquitto_sub";

  static bool available() {
    return ::access(kProgram, X_OK) == 0 && ::access(kPub, X_OK) == 0 && ::access(kSub, X_OK) == 0;
  }

  struct Login {
    std::string username;
    std::string password;
  };

  // With `login`, only that user may connect; without, anyone may.
  explicit MosquittoServer(std::optional<Login> login = std::nullopt)
      : port_(free_port()), login_(std::move(login)) {
    std::filesystem::permissions(
        dir_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                         std::filesystem::perms::others_exec);
    start();
  }
  ~MosquittoServer() { end(); }
  MosquittoServer(const MosquittoServer&) = delete;
  MosquittoServer& operator=(const MosquittoServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return file_text(dir_.path() / "broker.log"); }

  // Starts the broker again on the same port (after `end`).
  void start() {
    // Run as the test's own user, so that the broker can write its log in the folder.
    const passwd* user = ::getpwuid(::geteuid());
    std::string config = user != nullptr ? "user " + std::string(user->pw_name) + "\n" : "";
    config += "listener " + std::to_string(port_) + " 127.0.0.1\n";
    if (login_) {
      auto passwords = (dir_.path() / "passwords").string();
      pid_t made = spawn({kPasswordTool, "-c", "-b", passwords, login_->username, login_->password},
                         {}, (dir_.path() / "passwd.log").string());
      if (made > 0) wait_exit(made, std::chrono::seconds(10));
      std::filesystem::permissions(passwords, std::filesystem::perms::others_read,
                                   std::filesystem::perm_options::add);
      config += "allow_anonymous false\npassword_file " + passwords + "\n";
    } else {
      config += "allow_anonymous true\n";
    }
    // A log file of its own: standard output is buffered when it is a file, so a test waiting
    // for a line there would wait for the buffer.
    config += "persistence false\nlog_dest file " + (dir_.path() / "broker.log").string() +
              "\nlog_type all\n";
    write_file(dir_.path() / "mosquitto.conf", config);
    pid_ = spawn({kProgram, "-c", (dir_.path() / "mosquitto.conf").string()}, {},
                 (dir_.path() / "mosquitto.log").string());
    wait_port_listening(port_, std::chrono::seconds(10));
  }
  // Waits up to 10 s for `times` lines of the broker's log (kept over restarts) that hold `part`.
  bool wait_in_log(const std::string& part, int times = 1) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto count = [&] {
      std::string text = log();
      int found = 0;
      for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
      }
      return found;
    };
    while (count() < times) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Publishes one message at QoS 1 (with the login's credentials when there is one); true when
  // the client succeeded.
  bool publish(const std::string& topic, const std::string& payload) const {
    std::vector<std::string> args = {kPub,   "-h",  "127.0.0.1", "-p", std::to_string(port_),
                                     "-t",   topic, "-q",        "1",  "-m",
                                     payload};
    add_login(args);
    pid_t pid = spawn(args, {}, (dir_.path() / "pub.log").string());
    return pid > 0 && wait_exit(pid, std::chrono::seconds(10)) == 0;
  }

  // A client subscribed to `topic` (once the broker logged its subscription) that prints
  // `count` messages, one per line, and ends; `received` waits for it and gives its output.
  class Subscriber {
   public:
    Subscriber(pid_t pid, std::filesystem::path output) : pid_(pid), output_(std::move(output)) {}
    std::string received() {
      if (pid_ > 0) wait_exit(pid_, std::chrono::seconds(20));
      pid_ = -1;
      return file_text(output_);
    }
    ~Subscriber() {
      if (pid_ > 0) wait_exit(pid_, std::chrono::milliseconds(0));
    }

   private:
    pid_t pid_;
    std::filesystem::path output_;
  };
  Subscriber subscribe(const std::string& topic, int count) {
    std::string id = "peer-" + std::to_string(++subscribers_);
    auto output = dir_.path() / (id + ".out");
    std::vector<std::string> args = {kSub,
                                     "-h",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(port_),
                                     "-t",
                                     topic,
                                     "-C",
                                     std::to_string(count),
                                     "-W",
                                     "20",
                                     "-i",
                                     id,
                                     "-q",
                                     "1"};
    add_login(args);
    pid_t pid = spawn(args, {}, output.string());
    wait_in_log("Sending SUBACK to " + id);
    return Subscriber(pid, output);
  }

  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    wait_exit(pid_, std::chrono::seconds(5));
    pid_ = -1;
  }

 private:
  void add_login(std::vector<std::string>& args) const {
    if (!login_) return;
    args.insert(args.end(), {"-u", login_->username, "-P", login_->password});
  }

  TestDir dir_;
  std::uint16_t port_;
  std::optional<Login> login_;
  pid_t pid_ = -1;
  int subscribers_ = 0;
};

}  // namespace velmiros::test_support
