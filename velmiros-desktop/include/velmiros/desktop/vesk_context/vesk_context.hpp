// What every part of the agent-language runtime's installer shares: the installer's context and
// the one status record, the paths inside a venv, and the version of the package installed there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/kernel/vesk_venv/vesk_venv.hpp"

namespace velmiros::desktop {

struct VeskBootstrapContext {
  std::filesystem::path vesk_dir;                      // <app data>/vesk
  std::optional<std::filesystem::path> resource_root;  // the program's resources
  std::filesystem::path home;                          // the daemon's home folder
  std::optional<std::filesystem::path> app_data_dir;
  kernel::ChildEnvironment env;                // what every child of the installer gets
  std::string pypi_base = "https://pypi.org";  // the package index
};

struct VeskRuntimeStatus {
  bool ok = false;
  bool venv_exists = false;
  bool vesk_ok = false;
  bool vesk_mcp_ok = false;
  bool wheel_found = false;
  std::optional<std::string> wheel_path;
  std::string detail;
  std::optional<bool> velmiros_host_ok;
  std::optional<std::string> velmiros_host_detail;
  std::optional<std::string> install_source;
  bool portable_python_bundled = false;
  std::optional<std::string> venv_python_version;
  bool venv_python_meets_vesk = false;
  std::optional<bool> library_sync_ok;
  std::optional<std::string> library_sync_detail;
  std::optional<std::string> library_root;
  std::optional<std::string> library_mirror;
  std::optional<std::string> upstream_commit;
};

inline std::filesystem::path vesk_venv_dir(const VeskBootstrapContext& context) {
  return context.vesk_dir / "venv";
}

std::filesystem::path vesk_venv_python_path(const std::filesystem::path& venv);
std::filesystem::path vesk_venv_script_path(const std::filesystem::path& venv,
                                            std::string_view name);

// The installed package's version: what `pip show` reports in the venv, else the last word of
// what its `vesk --version` prints; nullopt when neither says.
std::optional<std::string> installed_vesk_version(const std::filesystem::path& venv,
                                                  const kernel::ChildEnvironment& env);

}  // namespace velmiros::desktop
