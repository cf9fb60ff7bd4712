// A Nostr relay stand-in for tests: the relay script (Node.js on the npm ws package) on a free
// loopback port, its records of what clients sent in a temporary folder, ended with the test.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "velmiros/test_support/child_process.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::test_support {

class NostrRelay {
 public:
  NostrRelay(const std::filesystem::path& node, const std::filesystem::path& script) {
    pid_ = spawn({node.string(), script.string(), dir_.path().string()}, {},
                 (dir_.path() / "relay.log").string());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
      std::string log = file_text(dir_.path() / "relay.log");
      if (auto at = log.find("listening ");
          at != std::string::npos && log.find('\n', at) != std::string::npos) {
        port_ = std::stoi(log.substr(at + 10));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~NostrRelay() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    wait_exit(pid_, std::chrono::seconds(5));
  }
  NostrRelay(const NostrRelay&) = delete;
  NostrRelay& operator=(const NostrRelay&) = delete;

  bool running() const { return port_ != 0; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return file_text(dir_.path() / "relay.log"); }
  // What clients sent, one JSON text per line: "events", "reqs" or "closes".
  std::string records(const std::string& kind) const {
    return file_text(dir_.path() / (kind + ".jsonl"));
  }
  // Waits up to 10 s until the record file of `kind` holds `lines` lines.
  bool wait_records(const std::string& kind, std::size_t lines) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string text = records(kind);
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  TestDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace velmiros::test_support
