// The daemon's lifecycle counters in `product_telemetry/daemon_lifecycle.json`: boots, boots
// that found the previous run not stopped cleanly, and clean stops, so that a start after a
// crash or a kill can be told from one after an orderly stop.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/base/files/io_error.hpp"

namespace velmiros::desktop {

struct DaemonLifecycle {
  std::uint64_t total_boots = 0;
  std::uint64_t unclean_boots = 0;
  std::uint64_t clean_shutdowns_recorded = 0;
  std::optional<bool> last_clean_shutdown;  // absent before the first boot

  bool operator==(const DaemonLifecycle&) const = default;
};

std::filesystem::path daemon_lifecycle_path(const std::filesystem::path& home);

// The record of a text; nullopt when the text is not a valid record.
std::optional<DaemonLifecycle> parse_daemon_lifecycle(std::string_view text);
std::string format_daemon_lifecycle(const DaemonLifecycle& record);

// Never fails: a missing or damaged file gives the default record.
DaemonLifecycle read_daemon_lifecycle(const std::filesystem::path& home);
// Written to a temporary sibling and renamed over the file.
std::expected<void, base::IoError> record_daemon_lifecycle(const std::filesystem::path& home,
                                                           const DaemonLifecycle& record);

// Counts a boot; true when the previous run had stopped cleanly (or there was none).
bool record_daemon_boot(const std::filesystem::path& home);
// Counts a clean stop.
void record_clean_shutdown(const std::filesystem::path& home);

}  // namespace velmiros::desktop
