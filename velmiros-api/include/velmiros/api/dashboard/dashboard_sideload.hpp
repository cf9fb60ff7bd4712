// Side-loaded dashboard bundles: the release feed the updater polls, the signature check, the
// records of the installed bundle and of a reload the open pages have not made yet, and the two
// status routes a page asks.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/api/api_op_error.hpp"
#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

struct AppState;

// The feed document.
struct DashboardRelease {
  std::string version;
  std::string url;
  std::string sha256;
  std::optional<std::string> signature;
};

// What `dashboard/manifest.json` (and `dashboard/pending_reload.json`) record of the bundle in
// `dashboard/current`; `installed_at` is whole seconds since 1970 in decimal digits.
struct InstalledDashboardManifest {
  std::string version;
  std::string sha256;
  std::string installed_at;
  bool operator==(const InstalledDashboardManifest&) const = default;
};

enum class DashboardSideloadErrorKind : std::uint8_t { Http, Json, Verify, Io, Zip };

struct DashboardSideloadError {
  DashboardSideloadErrorKind kind = DashboardSideloadErrorKind::Io;
  std::string detail;
  // "HTTP: ", "JSON: ", "verify: ", "IO: " or "zip: " followed by the detail.
  std::string text() const;
};

using SideloadResult = std::expected<void, DashboardSideloadError>;

// Readers of the two documents: one JSON value (an object, or an array of the values in field
// order), no key twice, every required field present.
std::optional<DashboardRelease> parse_dashboard_release(std::string_view text);
// The same reader of the feed document, saying why a text is none ("missing field `url` at line
// 1 column 30").
std::expected<DashboardRelease, std::string> read_dashboard_release(std::string_view text);
std::optional<InstalledDashboardManifest> parse_installed_manifest(std::string_view text);
// Pretty-printed with two-space indentation and no final line break.
std::string installed_manifest_text(const InstalledDashboardManifest& manifest);
// Appends the manifest as compact JSON: `version`, `sha256` and `installed_at` in that order.
void write_installed_dashboard_manifest(const InstalledDashboardManifest& manifest,
                                        std::string& out);

std::optional<InstalledDashboardManifest> read_installed_manifest(
    const std::filesystem::path& home);
std::optional<InstalledDashboardManifest> read_pending_reload(const std::filesystem::path& home);
SideloadResult write_pending_reload(const std::filesystem::path& home,
                                    const InstalledDashboardManifest& manifest);
// A missing file, or a directory in its place, counts as cleared.
SideloadResult clear_pending_reload(const std::filesystem::path& home);

// `VELMIROS_DASHBOARD_FEED` exactly as set, else the built-in feed.
std::string dashboard_feed_url();
// False when the manifest records the release's digest (trimmed, letter case ignored).
bool release_differs_from_installed(const DashboardRelease& release,
                                    const InstalledDashboardManifest& installed);
// The standard base64 alphabet with padding required; white space around it is ignored.
std::expected<std::string, ApiOpError> decode_base64_trimmed(std::string_view text);
// The bundle's SHA-256 must equal the release's digest; a signed release must carry an Ed25519
// signature over its digest text made with the key `public_key_base64` (the build's key). An
// unsigned release is accepted only when `allow_unsigned` holds.
SideloadResult verify_dashboard_signature(const DashboardRelease& release, std::string_view bundle,
                                          std::string_view public_key_base64, bool allow_unsigned);
// The key this program was built with; empty when the build has none.
std::string_view dashboard_sign_public_key();

// Unpacks the zip `bytes` into `staging` (deleted and made anew). Entries whose names would leave
// the folder are skipped.
SideloadResult extract_bundle_zip(std::string_view bytes, const std::filesystem::path& staging);

struct DashboardUpdaterOptions {
  std::string public_key_base64;  // the build's key unless a caller gives another
  bool allow_unsigned = false;
};

// Downloads, checks, unpacks and swaps the release into `dashboard/current`, then writes both
// records.
SideloadResult install_dashboard_release(const std::filesystem::path& home,
                                         const DashboardRelease& release,
                                         const DashboardUpdaterOptions& options);
// One check: the feed, the installed record, an install when the digest differs. Every failure
// is logged; false after one.
bool run_dashboard_update_cycle(const std::filesystem::path& home,
                                const DashboardUpdaterOptions& options);

// The program whose `dashboard-update <home>` command the updater runs for each check, so that
// the HTTP client and what it loads stay out of the daemon; empty (the default, for library
// users and tests) runs the check on the updater's own thread. Set once at start.
void set_dashboard_update_program(std::string program);
// The command's side: one check with the build's key and the environment's settings, its log
// records written to standard output as JSON lines for the updater to log. The exit status is 0
// after a check without failure, 1 after a failure.
int run_dashboard_update_command(const std::filesystem::path& home);
// The updater's side: runs `program dashboard-update <home>` with this process's environment
// but for its credentials, and logs the records it writes. The child's whole tree is ended at
// `timeout`, or once `keep_waiting` (asked about every second) says false. True when the check
// ran without failure.
bool run_dashboard_update_child(const std::string& program, const std::filesystem::path& home,
                                std::chrono::milliseconds timeout,
                                const std::function<bool()>& keep_waiting);
// Starts the hourly updater on a thread of its own; it ends soon after `life` expires.
void spawn_dashboard_updater(std::filesystem::path home, std::weak_ptr<const void> life);

Response get_api_dashboard_sideload_status(const std::shared_ptr<AppState>& state,
                                           Request& request);
Response post_api_dashboard_sideload_reload_ack(const std::shared_ptr<AppState>& state,
                                                Request& request);

}  // namespace velmiros::api
