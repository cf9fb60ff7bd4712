// Reading and writing the daemon lifecycle record.
#include "velmiros/desktop/daemon_lifecycle.hpp"

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/json_read.hpp"

namespace velmiros::desktop {
namespace {

// Keeps a small JSON record of how often the daemon started and whether it last stopped cleanly. A
// boot reads the record, counts itself and stores the flag as false; a clean shutdown later sets
// it to true. A boot that still finds false therefore knows that the previous run did not end
// cleanly. Both go through the same read, change and atomic write, and a record that cannot be
// read counts as a default one. Counters stay at their maximum instead of wrapping to zero.
std::uint64_t saturating_add_one(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

base::IoError io_error(std::string operation, const std::filesystem::path& path,
                       std::error_code code) {
  return base::IoError{.operation = std::move(operation), .path = path.string(), .code = code};
}

}  // namespace

std::filesystem::path daemon_lifecycle_path(const std::filesystem::path& home) {
  return home / "product_telemetry" / "daemon_lifecycle.json";
}

// Strict on the known keys: a wrong type or a repeated top-level key refuses the whole record,
// while unknown keys are skipped. Only the flag may be null; a null counter is refused.
std::optional<DaemonLifecycle> parse_daemon_lifecycle(std::string_view text) {
  if (base::json_nesting_beyond(text)) return std::nullopt;
  bool duplicate = false;
  std::set<std::string> seen;
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    // Depth 1 is the outermost object, so repeated keys deeper down are not counted. This has to
    // be seen during the parse, because the finished document holds each key once.
    if (depth == 1 && event == nlohmann::json::parse_event_t::key &&
        !seen.insert(parsed.get<std::string>()).second) {
      duplicate = true;
    }
    return true;
  };
  auto doc = nlohmann::json::parse(text, callback, /*allow_exceptions=*/false);
  if (duplicate || doc.is_discarded() || !doc.is_object()) return std::nullopt;
  DaemonLifecycle record;
  for (auto& [key, value] : doc.items()) {
    if (key == "last_clean_shutdown") {
      if (value.is_boolean()) {
        record.last_clean_shutdown = value.get<bool>();
      } else if (!value.is_null()) {
        return std::nullopt;
      }
      continue;
    }
    std::uint64_t* counter = key == "total_boots"                ? &record.total_boots
                             : key == "unclean_boots"            ? &record.unclean_boots
                             : key == "clean_shutdowns_recorded" ? &record.clean_shutdowns_recorded
                                                                 : nullptr;
    if (counter == nullptr) continue;
    // Refuses -1 and 2.0, and also 18446744073709551616, which no longer fits 64 bits and is
    // parsed as a floating-point number.
    if (!value.is_number_unsigned()) return std::nullopt;
    *counter = value.get<std::uint64_t>();
  }
  return record;
}

// Written by hand to fix the key order and layout; numbers and the three literals need no
// escaping.
std::string format_daemon_lifecycle(const DaemonLifecycle& record) {
  std::string flag = !record.last_clean_shutdown   ? "null"
                     : *record.last_clean_shutdown ? "true"
                                                   : "false";
  return "{\n  \"last_clean_shutdown\": " + flag +
         ",\n  \"total_boots\": " + std::to_string(record.total_boots) +
         ",\n  \"unclean_boots\": " + std::to_string(record.unclean_boots) +
         ",\n  \"clean_shutdowns_recorded\": " + std::to_string(record.clean_shutdowns_recorded) +
         "\n}";
}

// A missing file and a refused text both give the default record, so the next write replaces the
// old content.
DaemonLifecycle read_daemon_lifecycle(const std::filesystem::path& home) {
  std::ifstream in(daemon_lifecycle_path(home), std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return parse_daemon_lifecycle(text.str()).value_or(DaemonLifecycle{});
}

std::expected<void, base::IoError> record_daemon_lifecycle(const std::filesystem::path& home,
                                                           const DaemonLifecycle& record) {
  auto path = daemon_lifecycle_path(home);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(io_error("create directory", path.parent_path(), ec));
  // A unique sibling temporary file and a rename: a failed write leaves the old record whole,
  // and two daemons on one home never write into the same temporary file.
  return base::write_file_atomic(path, format_daemon_lifecycle(record));
}

bool record_daemon_boot(const std::filesystem::path& home) {
  auto record = read_daemon_lifecycle(home);
  record.total_boots = saturating_add_one(record.total_boots);
  // An empty optional also differs from false, so a home without a recorded shutdown counts as
  // clean. With 4 boots, 1 unclean and the flag false, this boot stores 5 and 2 and returns false.
  bool prior_clean = record.last_clean_shutdown != false;
  if (!prior_clean) record.unclean_boots = saturating_add_one(record.unclean_boots);
  // Holds for as long as the daemon runs; only record_clean_shutdown sets it to true, so a crash
  // leaves false behind.
  record.last_clean_shutdown = false;
  // The record is a diagnostic; a failed write only loses one count.
  (void)record_daemon_lifecycle(home, record);
  return prior_clean;
}

void record_clean_shutdown(const std::filesystem::path& home) {
  auto record = read_daemon_lifecycle(home);
  record.clean_shutdowns_recorded = saturating_add_one(record.clean_shutdowns_recorded);
  record.last_clean_shutdown = true;
  // The record is a diagnostic; a failed write only loses one count.
  (void)record_daemon_lifecycle(home, record);
}

}  // namespace velmiros::desktop
