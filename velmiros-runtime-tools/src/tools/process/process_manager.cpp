// The managed children: start, capture, poll, write, list, kill. One capture thread per child
// reads both output pipes and notices the exit (through the pidfd), so an exited child is
// reaped at once and reported as not alive.
#include "velmiros/runtime/tools/process/process_manager.hpp"
#include "velmiros/text/ascii.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <stop_token>
#include <thread>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime::tools {
namespace {

using Clock = std::chrono::steady_clock;
// Runs long-lived child processes for agents and keeps their output until it is read. Starting a
// process creates a record with the child, two line buffers and a capture thread, and puts it in a
// table under a new id; the other calls look it up by that id. The capture thread fills the
// buffers and reaps the child, while readers empty them. A record outlives its child and goes only
// through a kill or the manager's end. The table lock is not held while spawning, waiting for
// output, writing or ending a child, so one slow process does not block the rest.
const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::process_manager");
  return log;
}
const base::Logger& sandbox_logger() {
  static const base::Logger log("velmiros_runtime::subprocess_sandbox");
  return log;
}

ProcessToolError not_found(std::string_view id) {
  return ProcessToolError::of(ProcessToolErrorKind::NotFound,
                              "Process '" + std::string(id) + "' not found");
}

// For display only: the parts are not quoted, so an argument that contains a space cannot be told
// from two arguments.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

}  // namespace

// Outside the anonymous namespace because ProcessManager::Managed, which has external linkage,
// holds it.
struct OutputLines {
  // push takes this lock itself; take does not, and its caller must hold it, so that both streams
  // can be emptied under one joint lock.
  std::mutex mutex;
  std::deque<std::string> lines;

  void push(std::string line) {
    std::lock_guard lock(mutex);
    // A full buffer loses its oldest lines as a block, so that not every further line has to
    // remove one. A reader that comes too late misses those lines.
    if (lines.size() >= ProcessManager::kMaxLinesPerStream) {
      lines.erase(lines.begin(), lines.begin() + ProcessManager::kLinesDroppedWhenFull);
    }
    lines.push_back(text::to_valid_utf8(line));
  }
  std::vector<std::string> take() {
    std::vector<std::string> out(std::make_move_iterator(lines.begin()),
                                 std::make_move_iterator(lines.end()));
    lines.clear();
    return out;
  }
};

namespace {

// Splits a stream into lines as it arrives; a line over the cap keeps its first bytes.
struct LineSplitter {
  // Kept between calls, since a read may end in the middle of a line.
  std::string pending;
  bool overlong = false;

  void feed(std::string_view data, OutputLines& out) {
    for (char c : data) {
      if (c == '\n') {
        // "ab\r\n" becomes "ab". In an overlong line the last kept byte is not the line's real
        // end, so a '\r' there is content and stays.
        if (!pending.empty() && pending.back() == '\r' && !overlong) pending.pop_back();
        out.push(std::move(pending));
        // The string was moved from, so it is cleared to give the next line a known empty start.
        pending.clear();
        overlong = false;
      } else if (pending.size() < ProcessManager::kMaxLineBytes) {
        pending += c;
      } else {
        overlong = true;
      }
    }
  }
  void finish(OutputLines& out) {
    // Output that ends without a newline still yields its last line; an empty rest adds none.
    if (!pending.empty()) out.push(std::move(pending));
    pending.clear();
  }
};

}  // namespace

// The record of one child. Callers share ownership of it, while its capture thread uses it through
// a plain pointer and must therefore end before any member goes.
struct ProcessManager::Managed {
  std::string agent_id;
  std::string command;
  Clock::time_point started_at;
  std::unique_ptr<base::RunningChild> child;
  std::shared_ptr<ChildPidRegistry> child_pids;
  OutputLines stdout_lines;
  OutputLines stderr_lines;
  std::mutex stdin_mutex;
  // A pipe that wakes the capture thread from its poll. Both ends stay -1 if it could not be made;
  // poll skips a negative descriptor, and a stop is then noticed at the next tick.
  int wake_read = -1, wake_write = -1;
  // Set once the capture has read both streams to their end.
  std::atomic<bool> capture_done{false};
  std::jthread capture;  // last: joined before the child is ended and reaped

  // The stop request writes the wake-up byte and the join waits for the thread; only then may the
  // pipe be closed, because the thread still polls it.
  ~Managed() {
    if (capture.joinable()) {
      capture.request_stop();
      capture.join();
    }
    if (wake_read >= 0) ::close(wake_read);
    if (wake_write >= 0) ::close(wake_write);
  }

  // Reaps the child once it has exited and, whoever reaps it, drops its pid from the registry:
  // a reaped pid may be reused by an unrelated process and is no child of ours then.
  bool reap_if_exited() {
    if (!child->try_reap()) return false;
    if (child_pids) child_pids->remove(static_cast<std::uint32_t>(child->pid()));
    return true;
  }
  // Asking has a side effect: it may reap the child and take its pid out of the registry.
  bool alive() { return !reap_if_exited(); }

  void run_capture(std::stop_token stop) {
    std::stop_callback wake(stop, [fd = wake_write] {
      char byte = 1;
      // A full pipe already holds a wake-up byte; one is all the reader needs.
      (void)::write(fd, &byte, 1);
    });
    LineSplitter out_split, err_split;
    char buffer[8192];
    while (!stop.stop_requested()) {
      // Read again each round, because drain closes a stream at its end and a closed one must no
      // longer be polled.
      int out_fd = child->stdout_fd(), err_fd = child->stderr_fd();
      bool exited = reap_if_exited();
      // All three conditions are needed: an exited child may have left unread output, and a
      // running one may have closed both its outputs.
      if (out_fd < 0 && err_fd < 0 && exited) break;
      std::vector<pollfd> waiting;
      if (out_fd >= 0) waiting.push_back({out_fd, POLLIN, 0});
      if (err_fd >= 0) waiting.push_back({err_fd, POLLIN, 0});
      waiting.push_back({wake_read, POLLIN, 0});
      const int exit_fd = child->exit_fd();
      // Left out after the exit, since the descriptor of an exited process stays readable and the
      // loop would spin while a pipe is still open.
      if (!exited && exit_fd >= 0) waiting.push_back({exit_fd, POLLIN, 0});
      // Without an exit descriptor the exit is found only by asking, hence every 50 ms; otherwise
      // the poll is woken by events and one second is just an upper bound.
      int tick = (!exited && exit_fd < 0) ? 50 : 1000;
      ::poll(waiting.data(), waiting.size(), tick);
      // Reads until the pipe is empty. It runs for both streams whatever poll reported, which
      // works because a read with nothing there returns EAGAIN instead of blocking.
      auto drain = [&](int fd, LineSplitter& split, OutputLines& lines, bool is_out) {
        if (fd < 0) return;
        while (true) {
          ssize_t got = ::read(fd, buffer, sizeof buffer);
          if (got > 0) {
            split.feed(std::string_view(buffer, static_cast<std::size_t>(got)), lines);
            continue;
          }
          if (got < 0 && errno == EINTR) continue;
          if (got < 0 && errno == EAGAIN) return;
          // Reached at the end of the stream and on any other read error: the unfinished line is
          // handed over before the stream is closed.
          split.finish(lines);
          is_out ? child->close_stdout() : child->close_stderr();
          return;
        }
      };
      drain(out_fd, out_split, stdout_lines, true);
      drain(err_fd, err_split, stderr_lines, false);
    }
    capture_done = true;
  }

  // A child can exit before the capture has read what it wrote last; a read after the exit
  // waits briefly for that output (bounded, since a process the child left behind may keep
  // the pipes open).
  void await_final_output() {
    // For a child not yet reaped there is no final output to wait for, so the read returns at once
    // with what has arrived.
    if (!child->reaped()) return;
    auto until = Clock::now() + kFinalOutputWait;
    while (!capture_done && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  static constexpr auto kFinalOutputWait = std::chrono::seconds(1);
};

void ChildPidRegistry::register_child_pid(std::uint32_t pid, std::string agent_id,
                                          std::string tool) {
  // A pid the system has given out again replaces the entry of its former holder.
  entries_.insert_or_assign(pid, Entry{std::move(agent_id), std::move(tool)});
}

void ChildPidRegistry::remove(std::uint32_t pid) {
  entries_.remove(pid);
}

std::optional<ChildPidRegistry::Entry> ChildPidRegistry::get(std::uint32_t pid) const {
  return entries_.get(pid);
}

// Builds the message from the command, the arguments if there are any, and the system's error
// text, and adds a hint for the two causes a caller can often mend: a missing file and a denied
// permission.
std::string spawn_failure_text(std::string_view command, const std::vector<std::string>& args,
                               std::error_code error) {
  const std::string error_text = error.message();
  std::string text = args.empty()
                         ? "Failed to start process `" + std::string(command) + "`: " + error_text
                         : "Failed to start process `" + std::string(command) + "` with args `" +
                               join(args) + "`: " + error_text;
  if (error == std::errc::no_such_file_or_directory) {
    text +=
        " Hint: the executable was not found on PATH for this working directory — pass an "
        "absolute path to the interpreter (e.g. `/path/to/venv/bin/python3`) and set `cwd` to "
        "the directory that contains your script, `venv/`, or `.env`.";
  } else if (error == std::errc::permission_denied) {
    text +=
        " Hint: permission denied when spawning — check file mode (chmod +x) or Gatekeeper / "
        "antivirus blocks on the binary path.";
  }
  return text;
}

ProcessManager::ProcessManager(std::shared_ptr<ChildPidRegistry> child_pids,
                               std::size_t max_per_agent)
    : child_pids_(std::move(child_pids)), max_per_agent_(max_per_agent) {}

ProcessManager::~ProcessManager() {
  std::map<std::string, std::shared_ptr<Managed>> left;
  {
    // The table is emptied under the lock and the children are ended outside it, one after another
    // with 500 ms of grace each. The records go when the local map does, which joins their capture
    // threads.
    std::unique_lock lock(table_mutex_);
    left.swap(processes_);
  }
  for (auto& [id, managed] : left) {
    if (!managed->child->reaped()) managed->child->end_group(std::chrono::milliseconds(500));
  }
}

// The returned pointer keeps the record alive even if a kill removes it from the table while the
// caller still uses it.
std::shared_ptr<ProcessManager::Managed> ProcessManager::find(const std::string& process_id) const {
  std::shared_lock lock(table_mutex_);
  auto it = processes_.find(process_id);
  return it == processes_.end() ? nullptr : it->second;
}

std::expected<std::string, ProcessToolError> ProcessManager::start_persistent_process(
    const std::string& agent_id, const std::string& command, const std::vector<std::string>& args,
    base::EnvMap::Values environment, const std::optional<std::string>& cwd,
    std::optional<base::ChildFence> fence) {
  // Held from the count to the insertion, so two starts at once cannot both take an agent's last
  // place. The table lock is taken only briefly, so other calls go on during a spawn.
  std::lock_guard start_lock(start_mutex_);
  std::size_t count = 0;
  {
    std::shared_lock lock(table_mutex_);
    // A record counts until process_kill removes it, also once its child has exited: it
    // still holds that child's captured output.
    for (const auto& [id, managed] : processes_) {
      if (managed->agent_id == agent_id) ++count;
    }
  }
  if (count >= max_per_agent_) {
    return std::unexpected(
        ProcessToolError::of(ProcessToolErrorKind::LimitReached,
                             "Agent '" + agent_id + "' already has " + std::to_string(count) +
                                 " processes (max: " + std::to_string(max_per_agent_) + ")"));
  }

  base::SpawnOptions options;
  options.program = command;
  options.args = args;
  options.environment = std::move(environment);
  if (cwd) options.working_directory = std::filesystem::path(*cwd);
  options.fence = std::move(fence);
  auto child = base::RunningChild::spawn(options);
  if (!child)
    return std::unexpected(ProcessToolError::of(
        ProcessToolErrorKind::SpawnFailed, spawn_failure_text(command, args, child.error().code)));

  auto managed = std::make_shared<Managed>();
  managed->agent_id = agent_id;
  managed->command = args.empty() ? command : command + " " + join(args);
  managed->child = std::move(*child);
  managed->child_pids = child_pids_;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
    managed->wake_read = wake[0];
    managed->wake_write = wake[1];
  }
  // Taken after the spawn has succeeded, so a failed start uses up no id.
  std::string id = "proc_" + std::to_string(next_id_.fetch_add(1));
  logger().debug("Started persistent process",
                 {{"process_id", id}, {"command", managed->command}, {"agent", agent_id}});
  auto pid = static_cast<std::uint32_t>(managed->child->pid());
  // Must come before the capture thread starts: that thread removes the pid when it reaps the
  // child, and a later registration could enter a pid that is already gone.
  if (child_pids_) child_pids_->register_child_pid(pid, agent_id, "process_start");
  managed->started_at = Clock::now();
  // A shared pointer held by the thread would keep the record alive from within, and its
  // destructor, which stops the thread, would not run.
  Managed* raw = managed.get();
  managed->capture = std::jthread([raw](std::stop_token stop) { raw->run_capture(stop); });
  {
    // The record becomes visible to other calls only when it is complete.
    std::unique_lock lock(table_mutex_);
    processes_[id] = std::move(managed);
  }
  return id;
}

// Reading, writing and killing look up by id alone, so ownership is checked here. An unknown id
// and another agent's process give the same answer.
std::expected<void, ProcessToolError> ProcessManager::find_owned_process(
    const std::string& process_id, const std::string& agent_id) const {
  auto managed = find(process_id);
  if (!managed || managed->agent_id != agent_id) {
    return std::unexpected(
        ProcessToolError::of(ProcessToolErrorKind::NotFound,
                             "Process '" + process_id + "' not found or not owned by this agent"));
  }
  return {};
}

std::expected<ProcessOutput, ProcessToolError> ProcessManager::read_process_output(
    const std::string& process_id) {
  auto managed = find(process_id);
  if (!managed) return std::unexpected(not_found(process_id));
  // Waits before the locks are taken, since the capture thread needs them to store the very lines
  // awaited.
  managed->await_final_output();
  // Both streams are locked together and emptied, so each line is returned by one read only and a
  // later call gets just the newer output.
  std::scoped_lock lock(managed->stdout_lines.mutex, managed->stderr_lines.mutex);
  return ProcessOutput{managed->stdout_lines.take(), managed->stderr_lines.take()};
}

std::expected<void, ProcessToolError> ProcessManager::write_process_stdin(
    const std::string& process_id, std::string_view data) {
  auto managed = find(process_id);
  if (!managed) return std::unexpected(not_found(process_id));
  // Keeps the data of two simultaneous writers from mixing.
  std::lock_guard lock(managed->stdin_mutex);
  auto written = managed->child->write_stdin(data, std::chrono::seconds(10));
  if (!written) {
    return std::unexpected(ProcessToolError::of(ProcessToolErrorKind::Io,
                                                "Write failed: " + written.error().code.message()));
  }
  return {};
}

std::vector<ProcessInfo> ProcessManager::list_processes(const std::string& agent_id) const {
  std::vector<ProcessInfo> rows;
  std::shared_lock lock(table_mutex_);
  auto now = Clock::now();
  for (const auto& [id, managed] : processes_) {
    if (managed->agent_id != agent_id) continue;
    // Counted from the start to now whether or not the child still runs, so the uptime of an
    // exited one keeps growing.
    auto uptime = now > managed->started_at
                      ? std::chrono::duration_cast<std::chrono::seconds>(now - managed->started_at)
                      : std::chrono::seconds(0);
    rows.push_back(ProcessInfo{id, managed->agent_id, managed->command, managed->alive(),
                               static_cast<std::uint64_t>(uptime.count())});
  }
  return rows;
}

std::expected<void, ProcessToolError> ProcessManager::kill_persistent_process(
    const std::string& process_id, std::chrono::milliseconds grace) {
  std::shared_ptr<Managed> managed;
  {
    // Taking the record out first means a second kill of the same id gets "not found", and the
    // grace period passes without the table lock.
    std::unique_lock lock(table_mutex_);
    auto it = processes_.find(process_id);
    if (it == processes_.end()) return std::unexpected(not_found(process_id));
    managed = std::move(it->second);
    processes_.erase(it);
  }
  auto pid = managed->child->pid();
  // For a child already reaped the registry entry was dropped at that time; removing it again
  // could hit a new process with the same pid.
  if (!managed->child->reaped()) {
    if (child_pids_) child_pids_->remove(static_cast<std::uint32_t>(pid));
    logger().debug("Killing persistent process", {{"process_id", process_id}, {"pid", pid}});
  }
  // Also when the child itself has exited: what it left in its group is ended with it.
  if (managed->child->end_group(std::min(grace, std::chrono::milliseconds(60'000)))) {
    sandbox_logger().warn("Process still alive after grace period, force killing", {{"pid", pid}});
  }
  return {};
}

bool ProcessManager::pid_owned_by_agent(const std::string& agent_id, std::uint32_t pid) const {
  std::shared_lock lock(table_mutex_);
  for (const auto& [id, managed] : processes_) {
    // Whether the child is alive is tested before its pid is compared, because the number of a
    // reaped child may by now belong to an unrelated process.
    if (managed->agent_id == agent_id && managed->alive() &&
        static_cast<std::uint32_t>(managed->child->pid()) == pid) {
      return true;
    }
  }
  return false;
}

// The pid is returned for as long as the record exists, also after the child has exited, so it
// does not show that the process is running.
std::optional<std::uint32_t> ProcessManager::os_pid(const std::string& process_id) const {
  auto managed = find(process_id);
  if (!managed) return std::nullopt;
  return static_cast<std::uint32_t>(managed->child->pid());
}

}  // namespace velmiros::runtime::tools
