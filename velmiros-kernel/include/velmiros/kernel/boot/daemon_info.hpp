// daemon.json in the home directory: how a separately started daemon announces its process id
// and the address of its HTTP API, and how the desktop shell waits for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/record_reader.hpp"

namespace velmiros::kernel {

struct DaemonInfo {
  std::uint32_t pid = 0;
  std::string listen_addr;  // IP and port, such as 127.0.0.1:50051
  std::string started_at;   // RFC 3339, UTC
  std::string version;
  std::string platform;

  bool operator==(const DaemonInfo&) const = default;
};
VELMIROS_RECORD(DaemonInfo, pid, listen_addr, started_at, version, platform)
inline document::RecordRules velmiros_record_rules(const DaemonInfo*) {
  return {.required = {"pid", "listen_addr", "started_at", "version", "platform"}};
}

// Io: daemon.json could not be read or written. Invalid: it does not parse, or an address is
// not "IP:port". NotRunning: the process it names has ended. TimedOut, Stopped: a wait for it
// ran out of time or was asked to stop.
enum class DaemonInfoErrorKind { Io, Invalid, NotRunning, TimedOut, Stopped };

struct DaemonInfoError {
  DaemonInfoErrorKind kind = DaemonInfoErrorKind::Io;
  std::string message;

  static DaemonInfoError of(DaemonInfoErrorKind kind, std::string message) {
    return {kind, std::move(message)};
  }

  const std::string& text() const { return message; }
  bool operator==(const DaemonInfoError&) const = default;
};

inline constexpr std::string_view kDaemonInfoFileName = "daemon.json";
inline constexpr std::string_view kDaemonWaitTimedOut = "timed out waiting for sidecar daemon.json";

// One JSON object with all five keys; other keys are ignored, a repeated key is an error.
std::expected<DaemonInfo, document::ReadError> parse_daemon_info(std::string_view text);

// The record of this process: its pid, the address given, now, this build's version and the
// platform.
DaemonInfo current_daemon_info(std::string listen_addr);

// Writes daemon.json into the home directory atomically, so a reader never sees half a file.
std::expected<void, DaemonInfoError> write_daemon_info(const std::filesystem::path& home,
                                                       const DaemonInfo& info);

// The record of a daemon that is running: the file reads, parses, and names a live process. A
// file left behind by a process that has ended is not trusted.
std::expected<DaemonInfo, DaemonInfoError> read_live_daemon_info(const std::filesystem::path& home);

// The port of a socket address "IPv4:port" or "[IPv6]:port"; host names are refused.
std::expected<std::uint16_t, DaemonInfoError> socket_address_port(std::string_view address);

// Polls daemon.json until it names a live daemon with a socket address and returns that port;
// fails with kDaemonWaitTimedOut when the time runs out, or "stopped" on a stop request.
std::expected<std::uint16_t, DaemonInfoError> wait_for_daemon_port(
    const std::filesystem::path& home, std::stop_token stop = {},
    std::chrono::milliseconds timeout = std::chrono::seconds(45),
    std::chrono::milliseconds poll_interval = std::chrono::milliseconds(250));

}  // namespace velmiros::kernel
