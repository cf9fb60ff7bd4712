// One bootstrap run for the running desktop, with its progress sent to the page as the event
// `vesk-bootstrap-progress`, and the installer's desktop commands: `vesk_status`,
// `ensure_vesk_installed`, `upgrade_vesk_pip`, `ensure_velmiros_vesk_host` and
// `vesk_check_versions`. Runs and
// upgrades of one venv never overlap.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/desktop/vesk/vesk_install.hpp"
#include "velmiros/desktop/vesk_upstream/vesk_upstream.hpp"
#include "velmiros/kernel/vesk_venv/vesk_release.hpp"

namespace velmiros::kernel {
class Kernel;
}

namespace velmiros::desktop {

inline constexpr std::string_view kBootstrapProgressEvent = "vesk-bootstrap-progress";

// What the installer needs of the shell.
struct VeskHost {
  // The installer's context, or "Failed to resolve app_data_dir: ..." when there is none.
  std::function<std::expected<VeskBootstrapContext, DesktopError>()> context;
  // Sends a desktop event with a JSON payload to the page; dropped when it cannot be sent.
  std::function<void(std::string_view event, const std::string& payload_json)> emit;
  // Fills the library fields of a ready record (the library sync).
  std::function<void(VeskRuntimeStatus&)> library_sync;
  // Run after a successful package upgrade (host bootstrap, MCP reconnect).
  std::function<void()> after_upgrade;
  // Where the library and the package's releases are looked up.
  LibrarySource library;
};

std::expected<VeskRuntimeStatus, DesktopError> run_vesk_bootstrap(const VeskHost& host);
// Tells the log, and the user through `notify` (title, body) where the setup did not finish,
// how the bootstrap at start ended.
void report_vesk_setup_at_start(const std::expected<VeskRuntimeStatus, DesktopError>& outcome,
                                const std::function<void(std::string, std::string)>& notify);
// The bootstrap before the daemon and the window exist, without progress: nothing on success,
// else the installer's error text or the status's detail.
std::expected<void, DesktopError> vesk_prelaunch_bootstrap(const VeskBootstrapContext& context);
// Where the prelaunch bootstrap finds the desktop's resource files: the first of the folder
// `override_root` names (trimmed), then <exe dir>/resources, <exe dir> and
// <exe dir>/_up_/resources, that holds resources/vesk or else vesk; nullopt when none does.
std::optional<std::filesystem::path> prelaunch_resource_root(
    std::optional<std::string_view> override_root,
    const std::optional<std::filesystem::path>& executable);
std::expected<VeskRuntimeStatus, DesktopError> probe_vesk_status(const VeskHost& host);
// The JSON answers of the two commands, or their error text.
std::expected<std::string, DesktopError> upgrade_vesk_pip(const VeskHost& host);
std::expected<std::string, DesktopError> ensure_velmiros_vesk_host(const VeskHost& host);

// The hourly package upgrade of the desktop's venv (nothing done while a bootstrap or another
// upgrade holds the venv).
kernel::AutoPipUpgrade run_desktop_auto_pip_upgrade(const VeskHost& host);

// After a package upgrade: the host integration of the venv in use registered again, then the
// VESK MCP connection made again in the background, through the embedded kernel, or else
// through the daemon's API on `port`.
void after_vesk_pip_upgrade(const VeskBootstrapContext& context,
                            std::shared_ptr<kernel::Kernel> kernel, std::uint16_t port);

// The command vesk_try_library_file: the library program `relativePath` validated (or run, with
// `mode` "run") by the venv's command-line program under a time-out of `timeoutSecs` (5 to 600);
// the JSON report of the run, or the error text.
std::expected<std::string, DesktopError> vesk_try_library_file(const VeskHost& host,
                                                               std::string_view args_json);

// The command's answer when `name` is one of the installer's commands, else nullopt.
std::optional<std::expected<std::string, DesktopError>> dispatch_vesk_command(
    const VeskHost& host, std::string_view name);

}  // namespace velmiros::desktop
