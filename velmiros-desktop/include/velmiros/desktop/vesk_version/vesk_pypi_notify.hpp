// The desktop's hourly upkeep of the runtime package: two minutes after start and then an hour
// after each cycle, the version check; a newer release on the index is installed (the pinned
// upgrade), the host integration renewed and the MCP server reconnected, and each new release
// is announced once by a desktop notification, remembered in `vesk_pypi_notify_state.json`.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "velmiros/desktop/desktop_error.hpp"
#include "velmiros/desktop/vesk_version/vesk_version.hpp"

namespace velmiros::desktop {

struct VeskPypiNotifyState {
  std::optional<std::string> last_notified_pypi_version;  // the release announced last
};

std::filesystem::path vesk_pypi_notify_state_path(const std::filesystem::path& app_data_dir);
// A file that is missing or does not read as the state gives the state with nothing announced.
VeskPypiNotifyState load_vesk_pypi_notify_state(const std::filesystem::path& app_data_dir);
std::expected<void, DesktopError> save_vesk_pypi_notify_state(
    const std::filesystem::path& app_data_dir, const VeskPypiNotifyState& state);

// False when the variable's whole value is "0" or "false" in any letter case.
bool vesk_pypi_notify_wanted(const std::optional<std::string>& value);

// What a cycle uses of the desktop.
struct VeskPypiTaskHost {
  std::filesystem::path app_data_dir;
  std::function<VeskVersionReport()> check;
  std::function<kernel::AutoPipUpgrade()> upgrade;
  std::function<void()> after_upgrade;  // host integration and MCP reconnect
  std::function<void(std::string title, std::string body)> notify;
};

// One cycle; the notification it showed (title, body), when it showed one.
std::optional<std::pair<std::string, std::string>> run_vesk_pypi_notify_cycle(
    const VeskPypiTaskHost& host);

// The task: cycles until `stop`; the installer's children end on it too.
void vesk_pypi_auto_upgrade_task(const VeskPypiTaskHost& host, std::stop_token stop);

}  // namespace velmiros::desktop
