// The desktop shell's self-update: the release channel's feed on the download site, the
// code-hosting site's latest release as the second source, the check both make together, the
// download that is installed only after its signature is verified, the commands of the page,
// and the start-up and hourly checks.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/desktop/desktop_host.hpp"

namespace velmiros::desktop {

struct UpdateCheckResult {
  bool available = false;
  std::optional<std::string> version;
  std::optional<std::string> body;
  std::string source;
  std::optional<std::string> download_url;
  bool installable = false;
  std::string feed_url;
  bool operator==(const UpdateCheckResult&) const = default;
};
// The seven members in declaration order; absent values as null.
std::string update_check_result_json(const UpdateCheckResult& result);

// Semantic Versioning 2.0.0: three numbers, optional pre-release and build metadata.
struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;
  std::string text() const;
};
std::expected<SemanticVersion, DesktopError> parse_semantic_version(std::string_view text);
// Precedence first; on equal precedence, build metadata decides (none ranks lowest).
std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b);

std::string update_feed_for_channel(const DesktopHost& context, std::string_view channel);
std::string github_releases_repo(const DesktopHost& context);
UpdateCheckResult website_up_to_date_result(std::string_view feed_url);
void record_updater_check(const DesktopHost& context, std::optional<std::string> error);

// The newer release the feed offers: its version, notes and this platform's package.
struct FeedOffer {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};
// nullopt: the feed offers nothing newer than the running version.
std::expected<std::optional<FeedOffer>, DesktopError> fetch_feed_offer(const DesktopHost& context,
                                                                       std::string_view feed_url);

std::expected<UpdateCheckResult, DesktopError> check_github_latest_release(
    const DesktopHost& context, std::string_view feed_url);
std::expected<UpdateCheckResult, DesktopError> check_desktop_update(const DesktopHost& context);

// Checks the package's Ed25519 signature (base64) against the public key (base64).
std::expected<void, DesktopError> verify_package_signature(std::string_view package,
                                                           std::string_view signature_base64,
                                                           std::string_view public_key_base64);
// Downloads the feed's newer release, verifies it, installs it over the program and restarts.
// Returns only with an error text ("No update available" when the feed offers nothing newer).
std::string download_and_install_update(const DesktopHost& context);

// The sidecar program's updater: the code-hosting site's latest release, when newer than the
// version in <home>/bin/velmiros.version, gives the asset named for this system and
// architecture, installed as the sidecar program only after its detached signature (the asset's
// name and ".sig") verifies against `updater_public_key`. Uses the context's home, API base,
// default repository and loopback setting.
inline constexpr std::string_view kSidecarAssetPart =
    "velmiros-linux-"
#if defined(__aarch64__)
    "aarch64";
#else
    "x86_64";
#endif
std::expected<void, DesktopError> update_sidecar_cli(const DesktopHost& context);
// One check; a failure is logged at WARN.
void run_sidecar_update_check(const DesktopHost& context);
// Starts the check on a detached thread unless VELMIROS_SIDECAR_AUTO_UPDATE, trimmed, is "0".
void spawn_sidecar_updater(DesktopHost context);

// The page's commands check_for_updates and install_update; nullopt for other names.
std::optional<CommandReply> dispatch_update_command(DesktopHost& context, std::string_view name);

// The check 10 seconds after start and the hourly one, until `stop`. A release the updater can
// install (a signed package from the download feed) is installed at once; one it cannot is
// announced, by the hourly check once per version.
void startup_update_task(const DesktopHost& context, std::stop_token stop);
// The tray's "Check for Updates...": the check, then the install of any newer release, each
// outcome told in a notification; a failed install is logged too.
void tray_update_check(const DesktopHost& context);
void periodic_update_task(const DesktopHost& context, std::stop_token stop);
// What the start-up check does with its outcome; an install waits `pause` after its notice.
void act_on_startup_update_check(const DesktopHost& context,
                                 const std::expected<UpdateCheckResult, DesktopError>& outcome,
                                 std::stop_token stop, std::chrono::milliseconds pause);
// One hourly check and what follows it.
void run_periodic_update_check(const DesktopHost& context);
std::filesystem::path periodic_update_state_path(const DesktopHost& context);
// The periodic state's text read: the object with `last_notified_noninstallable_version` (other
// keys skipped, none twice) or its one-element array form; nothing for any other text.
std::optional<std::string> parse_periodic_update_notify_state(std::string_view text);
std::optional<std::string> load_periodic_update_notify_state(const DesktopHost& context);
std::expected<void, DesktopError> save_periodic_update_notify_state(
    const DesktopHost& context, const std::optional<std::string>& version);

}  // namespace velmiros::desktop
