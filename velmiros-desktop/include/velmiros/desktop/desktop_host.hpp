// What the desktop commands need of their host: its values and facilities (autostart,
// opening folders and links, the open dialog), the shell's preferences file, and the answer
// of one command.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/desktop/desktop_error.hpp"

namespace velmiros::kernel {
class Kernel;
}

namespace velmiros::desktop {

struct VeskHost;

inline constexpr std::string_view kEmbeddedKernelUnavailable =
    "Embedded kernel unavailable (VELMIROS_DESKTOP_USE_SIDECAR=1). Use the dashboard or "
    "`velmiros` CLI.";

// The preferences file of the desktop shell. One writer at a time: every change is a load, a
// change and an atomic save under the one lock.
struct DesktopUiPrefs {
  std::string theme_mode = "dark";
  std::string release_channel = "stable";
  std::optional<std::string> updater_last_check_at;
  std::optional<std::string> updater_last_error;
  std::optional<std::string> daemon_update_last_check_at;
  std::optional<std::string> daemon_update_last_error;
  bool operator==(const DesktopUiPrefs&) const = default;
};

std::string normalize_theme_mode(std::string_view mode);
std::string normalize_release_channel(std::string_view channel);
std::optional<DesktopUiPrefs> parse_desktop_ui_prefs(std::string_view text);
std::string format_desktop_ui_prefs(const DesktopUiPrefs& prefs);

class PrefsStore {
 public:
  explicit PrefsStore(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }
  DesktopUiPrefs load() const;  // never fails
  std::expected<void, DesktopError> save(const DesktopUiPrefs& prefs);
  // Load, change, save, as one step against other writers of this process.
  std::expected<void, DesktopError> update(const std::function<void(DesktopUiPrefs&)>& change);

 private:
  std::filesystem::path path_;
  std::mutex write_mutex_;
};

// RFC 3339 in UTC with "+00:00" and the shortest exact fraction of 3, 6 or 9 digits.
std::string prefs_timestamp(std::chrono::system_clock::time_point now);

// Start with the session: a desktop entry in the XDG autostart folder.
class Autostart {
 public:
  Autostart(std::filesystem::path entry_path, std::filesystem::path program)
      : entry_path_(std::move(entry_path)), program_(std::move(program)) {}
  std::expected<bool, DesktopError> is_enabled() const;
  std::expected<void, DesktopError> enable() const;
  std::expected<void, DesktopError> disable() const;
  const std::filesystem::path& entry_path() const { return entry_path_; }

 private:
  std::filesystem::path entry_path_;
  std::filesystem::path program_;
};

// The maker's addresses the shell links to (settings of the build).
struct DesktopLinks {
  std::string website = "https://velmiros.invalid";
  std::string website_domain = "velmiros.invalid";
  std::string releases_page = "https://code.invalid/velmiros/velmiros/releases";
  std::string vesk_repository = "https://code.invalid/velmiros/vesk";
  std::string x_account = "https://x.com/veskcode";
  std::string telegram_portal = "https://t.me/vesk_portal";
  std::string support_mailbox = "support@velmiros.invalid";
};

// A file picked in the host's open dialog.
struct FilePick {
  std::string title;
  std::string filter_name;
  std::vector<std::string> extensions;
};

// The values and facilities the commands need of their host.
struct DesktopHost {
  std::uint16_t port = 0;
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  std::shared_ptr<kernel::Kernel> kernel;  // absent in sidecar mode
  std::filesystem::path home;
  std::shared_ptr<PrefsStore> prefs;
  std::shared_ptr<Autostart> autostart;
  // Opens a folder with the default handler; a Process error with the handler's text on failure.
  std::function<std::expected<void, DesktopError>(const std::filesystem::path&)> open_path;
  // The agent count of a sidecar daemon (asked over HTTP); 0 when it does not answer.
  std::function<std::uint64_t()> sidecar_agent_count;
  // Called after the theme mode changed, to recolour the window.
  std::function<void(const std::string&)> on_theme_mode;
  DesktopLinks links;
  // Where the shell keeps its own files (preferences, bookmarks, update state).
  std::filesystem::path app_data_dir;
  // The user's Downloads folder; none when the system names none.
  std::function<std::optional<std::filesystem::path>()> downloads_dir;
  // Opens the desktop's notification settings; a Process error with the opener's text on failure.
  std::function<std::expected<void, DesktopError>()> open_notification_settings;
  // Opens a URL with the default handler (browser, mail program); a Process error on failure.
  std::function<std::expected<void, DesktopError>(const std::string&)> open_url;
  // Shows the open dialog and waits: the chosen local path, nullopt when cancelled, or an
  // InvalidInput error for a choice that is not a local file.
  std::function<std::expected<std::optional<std::filesystem::path>, DesktopError>(const FilePick&)>
      pick_file;
  std::string stable_feed_url = "https://downloads.invalid/downloads/velmiros/latest.json";
  std::string beta_feed_url = "https://downloads.invalid/downloads/velmiros/beta.json";
  // The self-updater's settings: the code-hosting site's API and web addresses, the default
  // releases repository ("owner/name"), the public key (base64 of 32 bytes, Ed25519) the
  // packages are signed with, and the feed's entry for this platform. Plain-HTTP feeds and
  // downloads are accepted only from 127.0.0.1 and only when `allow_loopback_http` is set.
  std::string github_api_base = "https://api.github.com";
  std::string github_web_base = "https://github.com";
  std::string default_releases_repo = "velmiros/velmiros";
  std::string updater_public_key;
  std::string update_platform = "linux-x86_64";
  bool allow_loopback_http = false;
  // The program the installer replaces (the running one when empty).
  std::filesystem::path installed_program;
  // Ends the shell and starts the installed program in its place; does not return where the
  // shell has a window. Without it an installed update takes effect at the next start.
  std::function<void()> restart;
  // Shows a desktop notification (title, body); returns at once.
  std::function<void(std::string, std::string)> notify;
  // The agent-language runtime's installer; absent: its commands are not served.
  std::shared_ptr<VeskHost> vesk;
};

std::uint64_t registered_agent_count(const DesktopHost& context);
// Unavailable without an embedded kernel (sidecar mode).
std::expected<std::shared_ptr<kernel::Kernel>, DesktopError> embedded_kernel(
    const DesktopHost& context);

// The answer to one call: a JSON text to resolve it with, or an error whose text rejects it.
using CommandReply = std::expected<std::string, DesktopError>;

}  // namespace velmiros::desktop
