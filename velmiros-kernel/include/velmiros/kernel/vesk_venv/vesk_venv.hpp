// The agent-language runtime's virtual environment as the daemon and the desktop find it:
// its interpreter and command-line program, the candidates where it may live, the check that
// its command-line program imports and starts, its repair, the cached program path, and the
// host integration. Every child gets the environment it is given and a time limit.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/kernel/vesk_venv/vesk_venv_error.hpp"

namespace velmiros::kernel {

using ChildEnvironment = base::EnvMap::Values;

// Time limits of the children: an interpreter probe or import check, a venv creation, and a
// pip run (which may download).
inline constexpr std::chrono::seconds kVeskProbeTimeout{60};
inline constexpr std::chrono::seconds kVeskVenvCreateTimeout{300};
inline constexpr std::chrono::seconds kVeskPipTimeout{900};
// In the runtime's folder: the Unix time of the last automatic upgrade, written after one and read
// to space them an hour apart.
inline constexpr std::string_view kVeskUpgradeMarker = ".last_auto_pip_upgrade_unix";

// The stop request the installer's children on this thread end on: set for a scope (a
// bootstrap run on a thread the shell may stop), none outside one.
class ScopedVeskStop {
 public:
  explicit ScopedVeskStop(std::stop_token stop);
  ~ScopedVeskStop();
  ScopedVeskStop(const ScopedVeskStop&) = delete;
  ScopedVeskStop& operator=(const ScopedVeskStop&) = delete;

 private:
  std::stop_token previous_;
};
std::stop_token vesk_stop_token();

// The environment children of the runtime's installer get: this process's, without the
// variables that name credentials.
ChildEnvironment vesk_child_environment();

// "<venv>/bin/python" when it exists, else the Windows layout's "Scripts/python.exe".
std::filesystem::path venv_python_path(const std::filesystem::path& venv);
// "<venv>/bin/vesk" when it exists, else "Scripts/vesk.exe".
std::filesystem::path vesk_venv_cli_path(const std::filesystem::path& venv);

// The desktop program's data folder as the daemon finds it: "VelmirOS" in the folder APPDATA
// names, when that is set and not empty.
std::optional<std::filesystem::path> desktop_app_data_from_env(const ChildEnvironment& env);

// Existing venv folders in order: the one of VELMIROS_VESK_VENV_PYTHON's interpreter, the
// desktop's application data folder's `vesk/venv`, the home's `vesk/venv`; repeats dropped.
std::vector<std::filesystem::path> vesk_venv_candidates(
    const ChildEnvironment& env, const std::optional<std::filesystem::path>& app_data_dir,
    const std::filesystem::path& home);

// The runtime requirement pip installs: VELMIROS_VESK_PYPI_SPEC exactly as set, else the
// default.
std::string vesk_pypi_spec(const ChildEnvironment& env);

// True when `from cli.main import main` runs in the venv's interpreter and `vesk --help`
// exits with 0.
bool vesk_cli_importable(const std::filesystem::path& venv, const ChildEnvironment& env);

// Installs the runtime dependencies (from `offline_deps` alone when given), then the package
// itself, until the command-line program imports; true when it does.
bool repair_vesk_venv(const std::filesystem::path& venv,
                      const std::optional<std::filesystem::path>& offline_deps,
                      const ChildEnvironment& env);

enum class VeskVenvState { NotInstalled, Ready, Broken };

// Whether scheduled programs can run on the first venv candidate: NotInstalled without one,
// Ready when its command-line program imports and starts, else one repair (from
// `offline_deps` alone when given, else the package index) and Ready or Broken after it.
VeskVenvState vesk_venv_readiness(const std::optional<std::filesystem::path>& offline_deps,
                                  const ChildEnvironment& env,
                                  const std::optional<std::filesystem::path>& app_data_dir,
                                  const std::filesystem::path& home);

// Writes the canonical path of the venv's `vesk` program to `<home>/.velmiros-vesk-bin`
// when the program exists; problems are logged.
void cache_vesk_bin_path(const std::filesystem::path& venv, const std::filesystem::path& home);

// `<dir>/.last_auto_pip_upgrade_unix` with the current Unix time and a line feed.
std::expected<void, VeskVenvError> last_pip_upgrade_marker(const std::filesystem::path& dir);

// The version pip reports for `package` in the interpreter's environment ("Version:" line).
std::optional<std::string> pip_show_version(const std::filesystem::path& python,
                                            std::string_view package, const ChildEnvironment& env);

// Registers the package's MCP server with the host through its installer module: the module's
// output, or the failure text.
std::expected<std::string, VeskVenvError> install_vesk_host_integration(
    const std::filesystem::path& venv, const ChildEnvironment& env);

// After the package changed: the program path cached again and the host integration registered
// again for the first candidate venv; the outcome is logged.
void bootstrap_after_pip_upgrade(const ChildEnvironment& env,
                                 const std::optional<std::filesystem::path>& app_data_dir,
                                 const std::filesystem::path& home);

}  // namespace velmiros::kernel
