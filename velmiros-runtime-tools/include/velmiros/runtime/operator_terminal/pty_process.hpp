// A shell on a pseudo-terminal: started with forkpty in a session of its own, with an
// environment and a working directory built for it; read, written and resized through the
// master side; ended with its whole process group and always reaped.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/runtime/terminal_records/terminal_error.hpp"

namespace velmiros::runtime::operator_terminal {

struct PtyOptions {
  std::string program;  // an absolute path
  std::vector<std::string> args;
  std::map<std::string, std::string, std::less<>> environment;  // the child's whole environment
  std::filesystem::path working_directory;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
};

class PtyProcess {
 public:
  // The error says which step failed: "openpty failed: ..." when no terminal could be opened,
  // "spawn shell failed: ..." when the program did not start on it.
  static TerminalResult<std::unique_ptr<PtyProcess>> start(const PtyOptions& options);
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // Up to `buffer.size()` bytes of output, waiting at most `timeout`: 0 bytes and no error
  // when the wait ran out or a stop was requested; a Closed error "end of stream" once the
  // terminal closed (the shell and everything holding its terminal exited).
  TerminalResult<std::size_t> read(std::span<char> buffer, std::chrono::milliseconds timeout,
                                   std::stop_token stop = {});
  TerminalResult<void> write_all(std::string_view bytes);
  TerminalResult<void> resize(std::uint16_t cols, std::uint16_t rows);
  // True while the shell has not exited.
  bool running();
  // Ends the shell's process group (HUP, then KILL) and reaps it; the master stays open
  // until destruction, so that a reader never reads a descriptor number given to another file.
  void close();

 private:
  PtyProcess() = default;

  std::mutex mutex_;  // guards the pid and the reap
  int master_fd_ = -1;
  int pid_ = -1;
  bool reaped_ = false;
};

// The absolute path of `name` on the PATH text: the first directory holding a regular file of
// that name (following symbolic links) that may be executed.
std::optional<std::filesystem::path> find_program_on(std::string_view path_value,
                                                     std::string_view name);

}  // namespace velmiros::runtime::operator_terminal
