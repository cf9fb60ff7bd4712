// The desktop program: the daemon (embedded or sidecar), the window `main` on the dashboard,
// the page's command bridge, the tray icon and desktop notifications, over GTK 3, WebKitGTK,
// Ayatana AppIndicator and libnotify.
#pragma once

#include <string>
#include <string_view>

namespace velmiros::desktop {

// The origin of the daemon's page, "http://127.0.0.1:<port>".
std::string daemon_origin(unsigned port);
// True when `uri` is a document of exactly that origin (scheme, host and port).
bool uri_has_origin(std::string_view uri, std::string_view origin);

// The whole life of the desktop program; the process exit status.
int desktop_run(int argc, char** argv);

}  // namespace velmiros::desktop
