// The desktop commands that reach outside the web view: the dashboard's bookmarks file, copies
// into the Downloads folder, the support e-mail, links on the allow-list, the diagnostics bundle
// the daemon writes, imports of agent manifests and skill files, and the language library
// folder. Each one is a function of the host's facilities, so it runs without a display.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/desktop/desktop_host.hpp"

namespace velmiros::desktop {

inline constexpr std::uintmax_t kMaxBookmarksBytes = 12u * 1024 * 1024;

// Nothing for an object holding `categories` and `items` arrays, else the refusal.
std::optional<std::string> validate_bookmarks_json(std::string_view text);
std::filesystem::path dashboard_bookmarks_path(const DesktopHost& context);
// The stored document unchanged, or nullopt when there is none (no file, an empty file).
std::expected<std::optional<std::string>, DesktopError> get_dashboard_bookmarks(
    const DesktopHost& context);
std::expected<void, DesktopError> write_dashboard_bookmarks(const DesktopHost& context,
                                                            std::string_view text);

// "velmiros-diagnostics-YYYYMMDD-HHMMSS.zip" (digits only, not checked as a date).
bool is_diagnostics_bundle_name(std::string_view name);
// The canonical path of a zip file inside the home's support folder, or the refusal.
std::expected<std::filesystem::path, DesktopError> resolve_support_bundle_path(
    const std::filesystem::path& home, std::string_view path);
// `name` in `folder`, or "stem (2).ext", "stem (3).ext"... at which nothing exists yet.
std::filesystem::path unique_destination_path(const std::filesystem::path& folder,
                                              std::string_view name);
std::expected<nlohmann::json, DesktopError> copy_home_file_to_downloads(
    const DesktopHost& context, std::string_view relative_path);
std::expected<nlohmann::json, DesktopError> copy_diagnostics_to_downloads(
    const DesktopHost& context, std::string_view bundle_path);

// RFC 3986 percent-encoding of every byte that is not unreserved, in upper-case hex.
std::string percent_encode(std::string_view text);
// The mailto: URL of a bug report to the support mailbox.
std::string support_email_url(const DesktopLinks& links);
// True when the URL is 7 to 2048 bytes long and matches an entry of the allow-list.
bool external_url_allowed(const DesktopLinks& links, std::string_view url);

// POST /api/support/diagnostics on the daemon at 127.0.0.1:port with the operator token of
// `home`: the parsed reply, or the error.
std::expected<nlohmann::json, DesktopError> request_support_bundle(
    std::uint16_t port, const std::filesystem::path& home);
// The notification of the diagnostics task for an outcome: (title, body).
std::pair<std::string, std::string> diagnostics_bundle_notice(
    const std::expected<nlohmann::json, DesktopError>& outcome);

// The tray's quit question for a number of running agents.
std::string quit_question(std::uint64_t agents);

// The daemon already serving this home: daemon.json names a live process whose API answers.
// Its address ("127.0.0.1:port"), or nullopt.
std::optional<std::string> running_daemon_address(const std::filesystem::path& home);

// The commands of this file: nullopt when `name` is none of them.
std::optional<CommandReply> dispatch_support_command(DesktopHost& context, std::string_view name,
                                                     std::string_view args_json);

}  // namespace velmiros::desktop
