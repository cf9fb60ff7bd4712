// The desktop's installer of the agent-language runtime: a Python 3.10+ found and a private
// venv built in `<app data>/vesk/venv`, the `veskcode` package installed into it (offline from
// a shipped wheel, else through pip), a venv whose program no longer imports repaired, the
// MCP host integration registered, and one status record that answers every question about it.
//
//   VeskBootstrapContext context = ...;
//   auto status = vesk_bootstrap_steps(context, [](std::string_view step) { show(step); });
//   if (status) page_answer(vesk_status_report(*status));
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/desktop/desktop_error.hpp"
#include "velmiros/desktop/vesk_context/vesk_context.hpp"
#include "velmiros/kernel/vesk_venv/vesk_venv.hpp"

namespace velmiros::desktop {

// The record as the page gets it: keys in field order, `wheel_path` null when absent, other
// absent fields left out.
std::string vesk_status_report(const VeskRuntimeStatus& status);

// Paths among the resources.
std::optional<std::filesystem::path> portable_python_path(const VeskBootstrapContext& context);
bool has_portable_python(const VeskBootstrapContext& context);
std::expected<std::optional<std::filesystem::path>, DesktopError> find_bundled_vesk_wheel(
    const VeskBootstrapContext& context);
std::optional<std::filesystem::path> offline_vesk_deps_dir(const std::filesystem::path& resources);

std::optional<std::string> read_install_source(const VeskBootstrapContext& context);
std::expected<void, DesktopError> write_install_source(const VeskBootstrapContext& context,
                                                       std::string_view value);

// Python discovery and the venv.
struct PythonVersion {
  unsigned major = 0;
  unsigned minor = 0;
};
bool meets_vesk_min_python(PythonVersion version);
// Parses what the probe prints ("3 12"); nullopt when it is no version.
std::optional<PythonVersion> parse_python_version_output(std::string_view output);
std::optional<PythonVersion> query_python_version(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  const kernel::ChildEnvironment& env);
struct PythonCandidate {
  std::string program;
  std::vector<std::string> args;
};
std::vector<PythonCandidate> python_candidates(const VeskBootstrapContext& context);
std::expected<void, DesktopError> create_vesk_venv(const VeskBootstrapContext& context,
                                                   const std::filesystem::path& venv);
std::expected<void, DesktopError> remove_outdated_vesk_venv(const std::filesystem::path& venv,
                                                            const kernel::ChildEnvironment& env);
struct VenvPythonVersion {
  std::optional<std::string> text;
  bool meets_vesk = false;
};
VenvPythonVersion vesk_venv_python_version(const std::filesystem::path& venv,
                                           const kernel::ChildEnvironment& env);
std::expected<VeskRuntimeStatus, DesktopError> collect_vesk_install_state(
    const VeskBootstrapContext& context);

// pip: each run ends with nothing or the user-facing failure text.
struct PipCommand {
  std::filesystem::path python;
  std::vector<std::string> args;  // after the interpreter
  kernel::ChildEnvironment env;
};
std::expected<void, DesktopError> run_pip_command(const PipCommand& command);
// The user-facing message for a pip run that exited with `exit_code`.
std::string pip_failure_message(int exit_code, std::string_view stderr_text,
                                std::string_view stdout_text);
std::expected<void, DesktopError> install_vesk_runtime_deps(const VeskBootstrapContext& context,
                                                            const std::filesystem::path& python);

// The bootstrap.
using VeskProgress = std::function<void(std::string_view)>;
std::expected<VeskRuntimeStatus, DesktopError> vesk_bootstrap_steps(
    const VeskBootstrapContext& context, const VeskProgress& progress);
using kernel::install_vesk_host_integration;

}  // namespace velmiros::desktop
