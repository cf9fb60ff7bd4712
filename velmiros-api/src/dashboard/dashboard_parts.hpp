// The part lists of the dashboard page and the compiled-in copies of its files (generated at
// build time from the dashboard folder of this library).
#pragma once

#include <array>
#include <string_view>

namespace velmiros::api {

inline constexpr std::string_view kHeadPart = "index_head.html";
inline constexpr std::array<std::string_view, 3> kStyleParts = {"css/theme.css", "css/layout.css",
                                                                "css/components.css"};
inline constexpr std::string_view kBodyPart = "index_body.html";
// Each library gets a script element of its own; the last one is emitted at the very end, after
// the application scripts, because it starts the page.
inline constexpr std::array<std::string_view, 1> kLibraryScripts = {"vendor/boot.js"};
inline constexpr std::string_view kLastLibraryScript = "vendor/boot.js";
// Libraries of installed packages, bundled at build time: always the built-in copy, also when
// the other parts come from a folder (an empty part when the package was not installed).
inline constexpr std::array<std::string_view, 6> kPackagedScripts = {
    "packaged/qrcode.js", "packaged/xterm.js",  "packaged/xterm-fit.js",
    "packaged/d3.js",     "packaged/marked.js", "packaged/purify.js"};
// The terminal emulator's own style sheet, packaged the same way.
inline constexpr std::array<std::string_view, 1> kPackagedStyles = {"packaged/xterm.css"};
inline constexpr std::array<std::string_view, 22> kApplicationScripts = {"js/api.js",
                                                                         "js/app.js",
                                                                         "js/markdown.js",
                                                                         "js/charts.js",
                                                                         "js/pages/status.js",
                                                                         "js/pages/agents.js",
                                                                         "js/pages/chat.js",
                                                                         "js/pages/lists.js",
                                                                         "js/pages/usage.js",
                                                                         "js/pages/settings.js",
                                                                         "js/pages/sessions.js",
                                                                         "js/pages/traces.js",
                                                                         "js/pages/memory.js",
                                                                         "js/pages/channels.js",
                                                                         "js/pages/skills.js",
                                                                         "js/pages/hands.js",
                                                                         "js/pages/integrations.js",
                                                                         "js/pages/comms.js",
                                                                         "js/pages/logs.js",
                                                                         "js/pages/terminal.js",
                                                                         "js/pages/missions.js",
                                                                         "js/pages/import.js"};

struct EmbeddedFile {
  std::string_view name;
  std::string_view bytes;
};
// Every part above plus the icons; generated.
extern const EmbeddedFile kEmbeddedDashboardFiles[];
extern const std::size_t kEmbeddedDashboardFileCount;

}  // namespace velmiros::api
