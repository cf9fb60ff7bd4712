// The notify state file, one cycle of the desktop's package task and its schedule.
#include "velmiros/desktop/vesk_version/vesk_pypi_notify.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::desktop {
namespace {

namespace fs = std::filesystem;

// Runs a background loop that compares package versions through the host's callbacks, tries an
// upgrade when a newer release exists, and shows a notice once for that release. The version last
// announced lives in a small JSON file in the app data folder, which is read and rewritten within
// a cycle so that a restart does not repeat the notice. Failures of the check, the upgrade or the
// save are logged and leave the loop running. The stop token is watched during the waits between
// cycles, not by the cycle function itself.
const base::Logger& logger() {
  static const base::Logger log("velmiros_desktop::vesk_version");
  return log;
}

constexpr std::string_view kStateFile = "vesk_pypi_notify_state.json";
constexpr std::string_view kStateKey = "last_notified_pypi_version";
constexpr auto kFirstCycleDelay = std::chrono::seconds(120);
// The "retry hourly" wording of the notice depends on this value, so the two have to change
// together.
constexpr auto kCyclePause = std::chrono::seconds(3600);

// False when `stop` ended the wait.
bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::seconds duration) {
  // Both objects can be local because nobody signals them: the wait registers with the stop token
  // itself. A plain sleep would hold up a stop for as much as the full 3600 seconds.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  (void)wake.wait_for(lock, stop, duration, [] { return false; });  // only time or stop end it
  return !stop.stop_requested();
}

// Rethrowing is the way to reach the text behind an exception_ptr. The pointer must not be null,
// which holds for the callers here because they pass current_exception() from inside a catch
// block.
std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

fs::path vesk_pypi_notify_state_path(const fs::path& app_data_dir) {
  return app_data_dir / kStateFile;
}

// A missing, unreadable or malformed file, a null member and a wrong type all give the empty
// state. The cost is one repeated notice rather than a task that fails.
VeskPypiNotifyState load_vesk_pypi_notify_state(const fs::path& app_data_dir) {
  auto text = base::read_whole_file(vesk_pypi_notify_state_path(app_data_dir));
  if (!text || !text::is_valid_utf8(*text)) return {};
  auto root = base::parse_json_unique_keys(*text);
  if (!root || !root->is_object()) return {};
  auto member = root->find(kStateKey);
  if (member == root->end() || !member->is_string()) return {};
  return {member->get<std::string>()};
}

// Rewrites the whole file, so other members in it are not kept. An absent version is stored as
// null, which the loader reads back as the empty state.
std::expected<void, DesktopError> save_vesk_pypi_notify_state(const fs::path& app_data_dir,
                                                              const VeskPypiNotifyState& state) {
  const auto path = vesk_pypi_notify_state_path(app_data_dir);
  std::error_code code;
  fs::create_directories(path.parent_path(), code);
  if (code) return std::unexpected(DesktopError::io(code.message()));
  nlohmann::ordered_json record = {
      {kStateKey, state.last_notified_pypi_version
                      ? nlohmann::ordered_json(*state.last_notified_pypi_version)
                      : nlohmann::ordered_json(nullptr)}};
  // The replace handler swaps invalid UTF-8 for a replacement character; the default handler would
  // throw from dump.
  const std::string text =
      record.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return std::unexpected(DesktopError::io(std::strerror(errno)));
  return {};
}

// An unset value means yes, and just "0" and "false" in any letter case switch it off; other words
// such as "no" or "off" still count as wanted.
bool vesk_pypi_notify_wanted(const std::optional<std::string>& value) {
  if (!value) return true;
  const std::string lower = text::to_ascii_lower(*value);
  return lower != "0" && lower != "false";
}

// Returns the notice that was shown, or nullopt when the cycle ended without one, be it through an
// error, no upgrade or a version already announced.
std::optional<std::pair<std::string, std::string>> run_vesk_pypi_notify_cycle(
    const VeskPypiTaskHost& host) {
  VeskVersionReport report;
  try {
    report = host.check();
  } catch (...) {
    logger().warn("VESK PyPI notify join failed: " + describe(std::current_exception()));
    return std::nullopt;
  }
  if (report.pypi_error) {
    logger().debug("VESK PyPI notify: " + *report.pypi_error);
    return std::nullopt;
  }
  // A release that cannot be compared with an installed one neither upgrades nor notifies.
  if (!report.upgrade_available || !report.installed_version || !report.pypi_latest_version) {
    return std::nullopt;
  }
  // Stays false when the upgrade throws or ends in another outcome, and the cycle goes on to the
  // "update available" wording.
  bool applied = false;
  try {
    applied = host.upgrade() == kernel::AutoPipUpgrade::Applied;
  } catch (...) {
    logger().warn("VESK auto pip upgrade task failed: " + describe(std::current_exception()));
  }
  if (applied) {
    try {
      host.after_upgrade();
    } catch (...) {
      // The package is upgraded either way; the notification below still says so.
    }
  }
  const std::string& latest = *report.pypi_latest_version;
  const std::string& installed = *report.installed_version;
  auto state = load_vesk_pypi_notify_state(host.app_data_dir);
  // Tested after the upgrade try, so a release already announced is still retried in each cycle
  // but without a second notice. An empty state never equals a version, so the first release found
  // is announced.
  if (state.last_notified_pypi_version == latest) return std::nullopt;
  std::pair<std::string, std::string> notice =
      applied ? std::pair<std::string, std::string>{"VESK updated",
                                                    "Installed veskcode v" + latest + " (was v" +
                                                        installed + "). MCP tools refreshed."}
              : std::pair<std::string, std::string>{
                    "VESK update available", "PyPI has veskcode v" + latest + " (you have v" +
                                                 installed + "). Auto-upgrade will retry hourly."};
  host.notify(notice.first, notice.second);
  // Recorded after the notice went out. If the save fails, the next cycle reads the old state and
  // may show the notice again.
  state.last_notified_pypi_version = latest;
  if (auto saved = save_vesk_pypi_notify_state(host.app_data_dir, state); !saved) {
    logger().warn("Failed to save VESK notify state: " + saved.error().text());
  }
  return notice;
}

// The host is held by reference and must outlive the task. The first cycle comes after 120
// seconds, the following ones 3600 seconds after the previous one ended, and a stop during either
// wait returns without another cycle.
void vesk_pypi_auto_upgrade_task(const VeskPypiTaskHost& host, std::stop_token stop) {
  kernel::ScopedVeskStop scope(stop);
  if (!sleep_unless_stopped(stop, kFirstCycleDelay)) return;
  do {
    (void)run_vesk_pypi_notify_cycle(host);  // each outcome was logged or shown
  } while (sleep_unless_stopped(stop, kCyclePause));
}

}  // namespace velmiros::desktop
