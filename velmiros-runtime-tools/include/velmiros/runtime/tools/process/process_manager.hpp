// The kernel's one table of the long-running children that agents start (process_start and
// script_run daemons): each child runs in a process group of its own, its output is captured
// line by line into two bounded buffers, and it stays in the table until process_kill ends its
// whole group. Beside it, the registry of child process ids that the PID guard reads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "velmiros/base/concurrency/concurrent_map.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/process/child_fence.hpp"
#include "velmiros/runtime/tools/process/child_pid_registry.hpp"
#include "velmiros/runtime/tools/process/process_tool_error.hpp"

namespace velmiros::runtime::tools {

struct ProcessInfo {
  std::string id;
  std::string agent_id;
  std::string command;  // display form
  bool alive = true;
  std::uint64_t uptime_secs = 0;
};

struct ProcessOutput {
  std::vector<std::string> stdout_lines;
  std::vector<std::string> stderr_lines;
};

class ProcessManager {
 public:
  static constexpr std::size_t kMaxLinesPerStream = 1000;
  static constexpr std::size_t kLinesDroppedWhenFull = 100;
  // A longer line is cut here, the rest of it dropped, so one endless line cannot grow a buffer.
  static constexpr std::size_t kMaxLineBytes = 64 * 1024;
  static constexpr std::chrono::milliseconds kKillGrace{3000};

  explicit ProcessManager(std::shared_ptr<ChildPidRegistry> child_pids,
                          std::size_t max_per_agent = 5);
  // Ends every child still held: a daemon that stops leaves no managed child behind.
  ~ProcessManager();
  ProcessManager(const ProcessManager&) = delete;
  ProcessManager& operator=(const ProcessManager&) = delete;

  // Starts `command` directly (no shell) with exactly `environment`; the new process id, or
  // the limit or spawn error text. The limit check and the insert are one step; only live
  // children count towards it.
  std::expected<std::string, ProcessToolError> start_persistent_process(
      const std::string& agent_id, const std::string& command, const std::vector<std::string>& args,
      base::EnvMap::Values environment, const std::optional<std::string>& cwd,
      std::optional<base::ChildFence> fence = {});

  // Succeeds when the process exists and belongs to the agent; else the one not-found text.
  std::expected<void, ProcessToolError> find_owned_process(const std::string& process_id,
                                                           const std::string& agent_id) const;
  // Takes every buffered line of both streams.
  std::expected<ProcessOutput, ProcessToolError> read_process_output(const std::string& process_id);
  std::expected<void, ProcessToolError> write_process_stdin(const std::string& process_id,
                                                            std::string_view data);
  std::vector<ProcessInfo> list_processes(const std::string& agent_id) const;
  // Removes the record and ends the child's whole process group (TERM, the grace period,
  // KILL); the child is reaped.
  std::expected<void, ProcessToolError> kill_persistent_process(
      const std::string& process_id, std::chrono::milliseconds grace = kKillGrace);

  // True when a live child of this agent has this operating-system pid.
  bool pid_owned_by_agent(const std::string& agent_id, std::uint32_t pid) const;
  // The operating-system pid of a record (for tests and the dashboard).
  std::optional<std::uint32_t> os_pid(const std::string& process_id) const;

  const std::shared_ptr<ChildPidRegistry>& child_pids() const { return child_pids_; }

  struct Managed;

 private:
  std::shared_ptr<Managed> find(const std::string& process_id) const;

  std::shared_ptr<ChildPidRegistry> child_pids_;
  std::size_t max_per_agent_;
  std::atomic<std::uint64_t> next_id_{1};
  std::mutex start_mutex_;  // the limit check, the spawn and the insert of one start
  mutable std::shared_mutex table_mutex_;
  std::map<std::string, std::shared_ptr<Managed>> processes_;
};

// "Failed to start process `cmd`: E" (or "... with args `a b`: E"), E the error's text, and
// the hint its code calls for.
std::string spawn_failure_text(std::string_view command, const std::vector<std::string>& args,
                               std::error_code error);

}  // namespace velmiros::runtime::tools
