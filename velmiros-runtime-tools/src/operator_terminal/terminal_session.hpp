// One live operator terminal session as the manager's files share it.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/operator_terminal/operator_terminal_manager.hpp"
#include "velmiros/runtime/operator_terminal/pty_process.hpp"

namespace velmiros::runtime::operator_terminal {

struct TerminalSession {
  std::string id;
  base::Uuid agent;
  std::string agent_text;
  std::filesystem::path cwd;
  std::string shell;
  bool vesk_on_path = false;
  // Values at spawn, which the reader's archive uses.
  std::string spawn_mode;
  std::uint16_t spawn_cols = 80;
  std::uint16_t spawn_rows = 24;

  std::mutex scrollback_mutex;
  std::string scrollback;
  std::size_t max_scrollback = 0;

  // Null once the session was closed.
  std::mutex pty_mutex;
  std::shared_ptr<PtyProcess> pty;

  OutputChannel output{kOutputChannelCapacity};
  std::atomic<std::uint16_t> cols{80};
  std::atomic<std::uint16_t> rows{24};

  std::mutex mode_mutex;
  TerminalMode mode = TerminalMode::Private;

  std::mutex reader_mutex;
  std::jthread reader;

  TerminalMode current_mode() {
    std::lock_guard lock(mode_mutex);
    return mode;
  }
};

}  // namespace velmiros::runtime::operator_terminal
