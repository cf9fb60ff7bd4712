// Writing, reading and waiting for daemon.json.
#include "velmiros/kernel/boot/daemon_info.hpp"

#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "text_file.hpp"
#include "velmiros/base/concurrency/wait.hpp"
#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/base/version.hpp"
#include "velmiros/document/json_text.hpp"

namespace velmiros::kernel {
namespace {

using Kind = DaemonInfoErrorKind;

// Records the running daemon in a JSON file under the home directory and lets another process find
// its port there. A reader parses the file and then checks that the recorded process exists, so a
// file left behind by a daemon that ended does not count. The wait repeats this read until a live
// record gives a valid port, the deadline passes or a stop is requested. Failures are returned as
// values whose kind tells the caller which step failed.
DaemonInfoError bad_address() {
  return DaemonInfoError::of(Kind::Invalid, "invalid socket address syntax");
}

#if defined(_WIN32)
constexpr std::string_view kPlatform = "windows";
#elif defined(__APPLE__)
constexpr std::string_view kPlatform = "macos";
#else
// Any target that is neither Windows nor Apple is reported under this name.
constexpr std::string_view kPlatform = "linux";
#endif

bool process_is_alive(std::uint32_t pid) {
  // Checked before the cast because `kill` gives 0 and negative numbers a group meaning: with a
  // 32-bit `pid_t`, 4294967295 would turn into -1 and address many processes at once.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    return false;
  }
  // Signal 0 only checks: EPERM means the process exists under another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Sleeps for `interval`, waking early on a stop request; false when stopped.
bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds interval) {
  // Local to the call, so no other thread can notify them; the result only has to tell a stop from
  // a timeout.
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  return base::wait_ready(cv, lock, stop, interval, [] { return false; }) !=
         base::WaitError::stopped;
}

}  // namespace

std::expected<DaemonInfo, document::ReadError> parse_daemon_info(std::string_view text) {
  return document::read_json_text<DaemonInfo>(text);
}

DaemonInfo current_daemon_info(std::string listen_addr) {
  return DaemonInfo{.pid = static_cast<std::uint32_t>(::getpid()),
                    .listen_addr = std::move(listen_addr),
                    .started_at = base::format_rfc3339(std::chrono::system_clock::now()),
                    .version = std::string(base::kVersion),
                    .platform = std::string(kPlatform)};
}

std::expected<void, DaemonInfoError> write_daemon_info(const std::filesystem::path& home,
                                                       const DaemonInfo& info) {
  const std::string text = document::write_ordered_json(info).dump(2) + "\n";
  // The atomic write keeps a process polling for the port from reading half-written JSON.
  auto written = base::write_file_atomic(home / kDaemonInfoFileName, text);
  if (!written) return std::unexpected(DaemonInfoError::of(Kind::Io, written.error().text()));
  return {};
}

std::expected<DaemonInfo, DaemonInfoError> read_live_daemon_info(
    const std::filesystem::path& home) {
  auto text = read_text_file(home / kDaemonInfoFileName);
  if (!text) return std::unexpected(DaemonInfoError::of(Kind::Io, text.error()));
  auto info = parse_daemon_info(*text);
  if (!info) return std::unexpected(DaemonInfoError::of(Kind::Invalid, info.error().json_text()));
  // Comes last, so NotRunning means that the file was readable and well formed but its process is
  // gone.
  if (!process_is_alive(info->pid)) {
    return std::unexpected(DaemonInfoError::of(
        Kind::NotRunning,
        "daemon.json names process " + std::to_string(info->pid) + ", which is not running"));
  }
  return std::move(*info);
}

std::expected<std::uint16_t, DaemonInfoError> socket_address_port(std::string_view address) {
  // The last colon separates the port, as IPv6 hosts contain colons: `[::1]:4200` splits into
  // `[::1]` and `4200`.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(bad_address());
  std::string host(address.substr(0, colon));
  const std::string_view port_text = address.substr(colon + 1);

  bool host_ok = false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    host_ok = ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1;
  } else {
    // Hosts without brackets must be numeric IPv4; `inet_pton` resolves no names, so
    // `localhost:4200` is refused.
    in_addr v4{};
    host_ok = ::inet_pton(AF_INET, host.c_str(), &v4) == 1;
  }
  std::uint16_t port = 0;
  const auto* end = port_text.data() + port_text.size();
  const auto [stop, error] = std::from_chars(port_text.data(), end, port);
  // The whole port text must be a number that fits 16 bits: `70000` overflows and `80x` stops
  // before the end, while `0` is accepted.
  if (!host_ok || port_text.empty() || error != std::errc{} || stop != end) {
    return std::unexpected(bad_address());
  }
  return port;
}

std::expected<std::uint16_t, DaemonInfoError> wait_for_daemon_port(
    const std::filesystem::path& home, std::stop_token stop, std::chrono::milliseconds timeout,
    std::chrono::milliseconds poll_interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Tested before each read but not during the sleep: with a 1000 ms timeout and 300 ms
    // interval, reads start near 0, 300, 600 and 900 ms and the timeout is returned near 1200.
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(DaemonInfoError::of(Kind::TimedOut, std::string(kDaemonWaitTimedOut)));
    }
    // A missing file, a dead process or a bad address all count as "not ready yet" and are
    // retried.
    if (auto info = read_live_daemon_info(home)) {
      if (auto port = socket_address_port(info->listen_addr)) return *port;
    }
    if (!sleep_unless_stopped(stop, poll_interval))
      return std::unexpected(DaemonInfoError::of(Kind::Stopped, "stopped"));
  }
}

}  // namespace velmiros::kernel
