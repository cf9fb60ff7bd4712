// The host integration of the runtime package (its MCP server registered with this system
// through the package's installer module), and its renewal after the package changed.
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/kernel/vesk_venv/vesk_venv.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::kernel {
namespace {

namespace fs = std::filesystem;

const base::Logger& logger() {
  static const base::Logger instance("velmiros_runtime::vesk_pypi_upgrade");
  return instance;
}

constexpr std::size_t kHostErrorChars = 400;

constexpr const char* kHostScript =
    "\nfrom pathlib import Path\n"
    "from tooling.mcp_host_install import (\n"
    "    VELMIROS_PROFILE,\n"
    "    ensure_mcp_registration,\n"
    "    ensure_vesk_run_wrapper,\n"
    "    ensure_path_hint_in_shell_rc,\n"
    ")\n"
    "home = Path.home()\n"
    "ensure_mcp_registration(VELMIROS_PROFILE, home=home, dry_run=False, verbose=False)\n"
    "ensure_vesk_run_wrapper(VELMIROS_PROFILE, home=home, dry_run=False, verbose=False)\n"
    "ensure_path_hint_in_shell_rc(VELMIROS_PROFILE, home=home, dry_run=False, verbose=False)\n";

std::string decoded_trimmed(std::string_view bytes) {
  return std::string(text::trim_white_space(text::to_valid_utf8(bytes)));
}

}  // namespace

std::expected<std::string, VeskVenvError> install_vesk_host_integration(
    const fs::path& venv, const ChildEnvironment& env) {
  auto python = venv_python_path(venv);
  std::error_code code;
  if (!fs::exists(python, code))
    return std::unexpected(
        VeskVenvError::of(VeskVenvErrorKind::NotInstalled, "venv Python not found"));
  base::ChildOptions options;
  options.program = python.string();
  options.args = {"-c", kHostScript};
  options.environment = env;
  options.timeout = kVeskPipTimeout;
  std::string folder = vesk_venv_cli_path(venv).parent_path().string();
  auto path = env.find("PATH");
  options.environment["PATH"] =
      path == env.end() || path->second.empty() ? folder : folder + ":" + path->second;
  options.stop = vesk_stop_token();
  auto result = base::run_child(options);
  if (!result) {
    return std::unexpected(VeskVenvError::of(VeskVenvErrorKind::NotStarted, result.error().text()));
  }
  if (!result->success()) {
    auto error = decoded_trimmed(result->stderr_text);
    return std::unexpected(VeskVenvError::of(
        VeskVenvErrorKind::Failed,
        "host bootstrap failed: " + std::string(text::utf8_prefix(error, kHostErrorChars))));
  }
  return decoded_trimmed(result->stdout_text);
}

void bootstrap_after_pip_upgrade(const ChildEnvironment& env,
                                 const std::optional<fs::path>& app_data_dir,
                                 const fs::path& home) {
  auto venvs = vesk_venv_candidates(env, app_data_dir, home);
  if (venvs.empty()) return;
  cache_vesk_bin_path(venvs.front(), home);
  auto host = install_vesk_host_integration(venvs.front(), env);
  if (host) {
    logger().info("VESK host bootstrap after pip upgrade", {{"detail", *host}});
  } else {
    logger().warn("VESK host bootstrap after pip upgrade failed", {{"error", host.error().text()}});
  }
}

}  // namespace velmiros::kernel
