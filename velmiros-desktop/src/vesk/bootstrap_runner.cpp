// The bootstrap runner with its follow-ups, the status probe and the installer's commands,
// each holding the venv's lock for its whole run.
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"
#include "velmiros/desktop/vesk/vesk_runner.hpp"
#include "velmiros/desktop/vesk_upstream/vesk_upstream.hpp"
#include "velmiros/desktop/vesk_version/vesk_version.hpp"
#include "velmiros/text/quoted.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "vesk_log.hpp"

namespace velmiros::desktop {
namespace {

namespace fs = std::filesystem;

// A run waits this long for another run on the same venv (a pip run's limit and a margin).
constexpr auto kVenvLockWait = kernel::kVeskPipTimeout * 2;

constexpr std::string_view kProbeNotReady =
    "Probe only \u2014 startup auto-install runs in the background, or use Bootstrap VESK. (If "
    "this stays empty, install Python 3.10+ or set VELMIROS_PYTHON; GUI apps on macOS may not "
    "see Homebrew on PATH.)";
constexpr std::string_view kVenvMissing =
    "VESK virtualenv is missing (removed because Python was below 3.10, or never created). Open "
    "Settings \u2192 VESK and click **Bootstrap VESK**.";
constexpr std::string_view kVenvBusy =
    "Another VESK bootstrap or upgrade is still running on this environment; try again when it "
    "has finished.";

// Two bootstraps or upgrades on one venv would run pip over each other's files.
std::unique_lock<std::timed_mutex> lock_venv(const fs::path& venv) {
  static std::mutex map_mutex;
  static std::map<fs::path, std::timed_mutex> locks;
  std::timed_mutex* lock = nullptr;
  {
    std::lock_guard guard(map_mutex);
    lock = &locks[venv.lexically_normal()];
  }
  return std::unique_lock(*lock, kVenvLockWait);
}

// What the user reads of a failed upgrade: pip's failures as the installer words them.
std::string upgrade_failure_text(const kernel::VeskUpgradeError& error) {
  if (error.kind != kernel::VeskUpgradeError::Kind::PipFailed) return error.text();
  if (error.timed_out) {
    return pip_failure_message(-1, error.text() + "\n" + error.stderr_text, error.stdout_text);
  }
  return pip_failure_message(error.exit_code.value_or(-1), error.stderr_text, error.stdout_text);
}

void emit_bootstrap_progress(const VeskHost& host, std::string_view text) {
  if (host.emit) host.emit(kBootstrapProgressEvent, nlohmann::json(std::string(text)).dump());
}

void refresh_vesk_host_status(const VeskBootstrapContext& context, VeskRuntimeStatus& status) {
  if (!status.ok) return;
  auto result = install_vesk_host_integration(vesk_venv_dir(context), context.env);
  status.velmiros_host_ok = result.has_value();
  status.velmiros_host_detail = result ? *result : result.error().text();
}

std::expected<VeskRuntimeStatus, DesktopError> probe_with(const VeskBootstrapContext& context) {
  auto status = collect_vesk_install_state(context);
  if (!status) return status;
  if (!status->ok) status->detail = std::string(kProbeNotReady);
  return status;
}

}  // namespace

std::expected<VeskRuntimeStatus, DesktopError> probe_vesk_status(const VeskHost& host) {
  auto context = host.context();
  if (!context) return std::unexpected(context.error());
  auto status = probe_with(*context);
  if (!status) return status;
  apply_upstream_manifest(*context, *status);
  if (status->ok) kernel::cache_vesk_bin_path(vesk_venv_dir(*context), context->home);
  return status;
}

std::expected<VeskRuntimeStatus, DesktopError> run_vesk_bootstrap(const VeskHost& host) {
  auto context = host.context();
  if (!context) return std::unexpected(context.error());
  auto lock = lock_venv(vesk_venv_dir(*context));
  if (!lock.owns_lock()) return std::unexpected(DesktopError::unavailable(std::string(kVenvBusy)));
  auto status = vesk_bootstrap_steps(
      *context, [&host](std::string_view text) { emit_bootstrap_progress(host, text); });
  if (!status || !status->ok) return status;
  // The upgrade logs its own outcome; the installed version goes on working without it.
  (void)kernel::auto_pip_upgrade(context->vesk_dir, context->env, context->app_data_dir,
                                 context->home, desktop_release_source(*context));
  refresh_vesk_host_status(*context, *status);
  emit_bootstrap_progress(host, "Syncing VESK library from GitHub...");
  if (host.library_sync) host.library_sync(*status);
  return status;
}

kernel::AutoPipUpgrade run_desktop_auto_pip_upgrade(const VeskHost& host) {
  auto context = host.context();
  if (!context) {
    vesk_logger().warn("VESK auto pip upgrade: no app data dir",
                       {{"error", context.error().text()}});
    return kernel::AutoPipUpgrade::NothingDone;
  }
  auto lock = lock_venv(vesk_venv_dir(*context));
  if (!lock.owns_lock()) return kernel::AutoPipUpgrade::NothingDone;
  return kernel::auto_pip_upgrade(context->vesk_dir, context->env, context->app_data_dir,
                                  context->home, desktop_release_source(*context));
}

std::expected<std::string, DesktopError> upgrade_vesk_pip(const VeskHost& host) {
  auto context = host.context();
  if (!context) return std::unexpected(context.error());
  const auto venv = vesk_venv_dir(*context);
  {
    auto lock = lock_venv(venv);
    if (!lock.owns_lock()) {
      return std::unexpected(DesktopError::unavailable(std::string(kVenvBusy)));
    }
    if (auto cleaned = remove_outdated_vesk_venv(venv, context->env); !cleaned) {
      return std::unexpected(cleaned.error());
    }
    auto python = vesk_venv_python_path(venv);
    std::error_code code;
    if (!fs::exists(python, code)) {
      return std::unexpected(DesktopError::not_found(std::string(kVenvMissing)));
    }
    // Only the index's newest release, as far as the configured requirement allows it and
    // pinned to the digests the index published for it.
    auto release = desktop_release_source(*context)();
    if (!release) {
      return std::unexpected(
          DesktopError::network("pip upgrade failed: " + release.error().text()));
    }
    if (auto done = kernel::install_vesk_release(venv, *release, context->env); !done) {
      const std::string error = upgrade_failure_text(done.error());
      std::string text = "pip upgrade failed: " + error;
      // Only pip's own output says that no release fits this Python: its text is searched.
      if (error.find("Requires-Python") != std::string::npos ||
          error.find("no matching distribution") != std::string::npos) {
        text += " Install Python 3.10+, set VELMIROS_PYTHON if needed, then Bootstrap VESK again.";
      }
      // A release outside the configured requirement is refused before pip runs.
      const bool refused = done.error().kind == kernel::VeskUpgradeError::Kind::Refused;
      return std::unexpected(refused ? DesktopError::invalid_input(std::move(text))
                                     : DesktopError::process(std::move(text)));
    }
    (void)kernel::last_pip_upgrade_marker(context->vesk_dir);  // only delays the hourly check
  }
  auto status = probe_vesk_status(host);
  if (!status) return std::unexpected(status.error());
  if (status->ok) {
    refresh_vesk_host_status(*context, *status);
    if (host.library_sync) host.library_sync(*status);
    if (host.after_upgrade) host.after_upgrade();
  }
  return vesk_status_report(*status);
}

std::expected<std::string, DesktopError> ensure_velmiros_vesk_host(const VeskHost& host) {
  auto answer = [](bool ok, const std::string& detail) {
    return nlohmann::ordered_json{{"ok", ok}, {"detail", detail}}.dump(
        -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  auto status = probe_vesk_status(host);
  if (!status) return std::unexpected(status.error());
  if (!status->ok)
    return answer(false, "Internal VESK venv is not ready; run ensure_vesk_installed first");
  auto context = host.context();
  if (!context) return std::unexpected(context.error());
  auto result = install_vesk_host_integration(vesk_venv_dir(*context), context->env);
  if (result) {
    if (auto again = probe_vesk_status(host); again && again->ok && host.library_sync) {
      host.library_sync(*again);
    }
  }
  return answer(result.has_value(), result ? *result : result.error().text());
}

std::optional<std::filesystem::path> prelaunch_resource_root(
    std::optional<std::string_view> override_root,
    const std::optional<std::filesystem::path>& executable) {
  auto qualifies = [](const std::filesystem::path& base) {
    std::error_code code;
    return std::filesystem::is_directory(base / "resources" / "vesk", code) ||
           std::filesystem::is_directory(base / "vesk", code);
  };
  if (override_root && text::is_valid_utf8(*override_root)) {
    const std::filesystem::path base{std::string(text::trim_white_space(*override_root))};
    if (!base.empty() && qualifies(base)) return base;
  }
  if (!executable || !executable->has_parent_path()) return std::nullopt;
  const auto folder = executable->parent_path();
  for (const auto& base : {folder / "resources", folder, folder / "_up_" / "resources"}) {
    if (qualifies(base)) return base;
  }
  return std::nullopt;
}

std::expected<void, DesktopError> vesk_prelaunch_bootstrap(const VeskBootstrapContext& context) {
  auto status = vesk_bootstrap_steps(context, [](std::string_view) {});
  if (!status) return std::unexpected(status.error());
  if (!status->ok) return std::unexpected(DesktopError::process(status->detail));
  return {};
}

std::optional<std::expected<std::string, DesktopError>> dispatch_vesk_command(
    const VeskHost& host, std::string_view name) {
  auto report = [](const std::expected<VeskRuntimeStatus, DesktopError>& status)
      -> std::expected<std::string, DesktopError> {
    if (!status) return std::unexpected(status.error());
    return vesk_status_report(*status);
  };
  if (name == "vesk_status") return report(probe_vesk_status(host));
  if (name == "ensure_vesk_installed") return report(run_vesk_bootstrap(host));
  if (name == "upgrade_vesk_pip") return upgrade_vesk_pip(host);
  if (name == "ensure_velmiros_vesk_host") return ensure_velmiros_vesk_host(host);
  if (name == "vesk_check_versions") {
    auto context = host.context();
    if (!context) return std::unexpected(context.error());
    return vesk_version_report_json(
        check_vesk_package_versions(*context, context->pypi_base, host.library));
  }
  return std::nullopt;
}

namespace {

const base::Logger& setup_logger() {
  static const base::Logger instance("velmiros_desktop");
  return instance;
}

// An optional text as a debug line shows it: None, or Some("...") with quotes, backslashes and
// control characters escaped.
std::string debug_optional_text(const std::optional<std::string>& value) {
  return value ? "Some(" + text::debug_quoted(*value) + ")" : "None";
}

}  // namespace

void report_vesk_setup_at_start(const std::expected<VeskRuntimeStatus, DesktopError>& outcome,
                                const std::function<void(std::string, std::string)>& notify) {
  if (!outcome) {
    const std::string error = outcome.error().text();
    setup_logger().warn("VESK bootstrap failed: " + error);
    if (notify) notify("VESK setup failed", error);
    return;
  }
  if (!outcome->ok) {
    setup_logger().warn("VESK bootstrap incomplete: " + outcome->detail);
    if (notify) notify("VESK setup incomplete", outcome->detail);
    return;
  }
  setup_logger().info("VESK bootstrap OK: " + outcome->detail);
  if (outcome->velmiros_host_ok == false) {
    setup_logger().warn("VelmirOS VESK host integration failed: " +
                        debug_optional_text(outcome->velmiros_host_detail));
  }
}

}  // namespace velmiros::desktop
