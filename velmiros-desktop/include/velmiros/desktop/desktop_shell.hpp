// The desktop program: the daemon (embedded or sidecar), the window `main` on the dashboard,
// the page's command bridge, the tray icon and desktop notifications, over GTK 3, WebKitGTK,
// Ayatana AppIndicator and libnotify.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmiros::desktop {

// The origin of the daemon's page, "http://127.0.0.1:<port>".
std::string daemon_origin(unsigned port);
// True when `uri` is a document of exactly that origin (scheme, host and port).
bool uri_has_origin(std::string_view uri, std::string_view origin);

// The desktop's log filter when VELMIROS_LOG is unset or unreadable: info for the `marlquin`
// targets only. The program's own (`velmiros_` ones, the embedded daemon's and the desktop's)
// and every other target stay off unless the variable asks; the window's toolkit logs through
// its own channel.
inline constexpr std::string_view kDesktopLogFilter = "marlquin=info";

// True when VELMIROS_VESK_AUTO_BOOTSTRAP's value, whole, is "0" or "false" in any letter case.
bool auto_bootstrap_switched_off(std::optional<std::string_view> value);

// The notification icon, 222 by 191 pixels with an alpha channel, written as
// "velmiros-notification-icon.png" into `folder` (created when missing), replacing an earlier
// one; its path, or an empty path when it could not be written.
inline constexpr int kIconWidth = 222;
inline constexpr int kIconHeight = 191;
std::filesystem::path write_notification_icon(const std::filesystem::path& folder);
// The tray's icon, the same mark at 32 by 32 pixels, written as "velmiros-tray-icon.png" into
// `folder` in the same way.
inline constexpr int kTrayIconSize = 32;
std::filesystem::path write_tray_icon(const std::filesystem::path& folder);

// The whole life of the desktop program; the process exit status.
int desktop_run(int argc, char** argv);

}  // namespace velmiros::desktop
