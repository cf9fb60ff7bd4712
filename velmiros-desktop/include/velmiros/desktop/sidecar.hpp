// The daemon as a separate process: the command-line program in the home directory's `bin`
// folder, started with `start`, found through the address it writes to daemon.json.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/desktop/desktop_error.hpp"

namespace velmiros::desktop {

// True when the switch, trimmed, is "1", or "true" or "yes" in any letter case.
bool use_sidecar(std::optional<std::string_view> value);

std::filesystem::path sidecar_exe_path(const std::filesystem::path& home);

struct SidecarProcess {
  std::uint16_t port = 0;
  pid_t pid = -1;
};

// Starts `<program> start` with output to /dev/null and waits for daemon.json.
std::expected<SidecarProcess, DesktopError> wait_for_sidecar(
    const std::filesystem::path& home, const std::filesystem::path& program,
    std::chrono::milliseconds timeout = std::chrono::seconds(45));

// Ends the sidecar (SIGTERM, then SIGKILL after `grace`) and reaps it.
void stop_sidecar(SidecarProcess& process,
                  std::chrono::milliseconds grace = std::chrono::seconds(10));

// The number of agents the daemon on 127.0.0.1:port lists; 0 when it does not answer.
std::uint64_t sidecar_agent_count(std::uint16_t port);

}  // namespace velmiros::desktop
