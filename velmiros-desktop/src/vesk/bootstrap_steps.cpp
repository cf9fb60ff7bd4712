// One bootstrap run: clean up and probe, repair a venv whose program does not import, or
// build the venv and install the package (from the shipped wheel or through pip), then check
// the MCP program, register the host integration and report.
#include <fstream>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/desktop/vesk/vesk_install.hpp"
#include "velmiros/desktop/vesk_version/vesk_version.hpp"
#include "velmiros/runtime/host_vesk/host_vesk_snapshot.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "vesk_log.hpp"

namespace velmiros::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPythonDownloads = "https://www.python.org/downloads/";

constexpr std::string_view kNoWheelNote =
    "\n\nNote: No bundled VESK wheel was found. For offline installation, use an VelmirOS build "
    "with bundled components.";

// The error_code overload keeps a file system error from throwing; a path that cannot be examined
// counts as absent.
bool path_exists(const fs::path& path) {
  std::error_code code;
  return fs::exists(path, code);
}

bool is_folder(const fs::path& path) {
  std::error_code code;
  return fs::is_directory(path, code);
}

std::string cant_create_dir_text(const std::string& reason) {
  return "Could not create the VESK installation directory.\n\n\u2192 Make sure VelmirOS has "
         "permission to write to your app data folder.\n\u2192 On Windows: try running as "
         "Administrator.\n\u2192 On macOS/Linux: check folder permissions.\n\nTechnical detail: " +
         reason;
}

std::string no_python_env_text() {
  return "Bootstrap failed: Could not create Python environment.\n\n\u2192 Make sure Python 3.10 "
         "or newer is installed.\n\u2192 Download from " +
         std::string(kPythonDownloads) +
         "\n\u2192 On Windows: check \"Add python.exe to PATH\" during install.\n\u2192 Then "
         "restart "
         "VelmirOS.\n\nAdvanced: set VELMIROS_PYTHON to a Python 3.10+ executable path.";
}

// The interpreter, `vesk` program and snapshot of the venv, for children started later.
void export_desktop_vesk_env(const VeskBootstrapContext& context, const fs::path& venv) {
  // The snapshot is made against this process's own environment, not the context.env that the
  // other steps hand to their children.
  runtime::HostVeskContext host{runtime::process_env(), context.home};
  auto snapshot = runtime::snapshot_from_venv(host, venv);
  // Without a snapshot nothing is exported: the file and all three variables stay as they were.
  if (!snapshot) return;
  auto file = runtime::host_snapshot_file(host);
  std::error_code code;
  fs::create_directories(file.parent_path(), code);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the variable set below points a reader to it.
  std::ofstream(file, std::ios::trunc) << *snapshot;
  auto& env = base::process_env();
  // Each variable is set only for a program that is there; otherwise a value set earlier stays in
  // place.
  if (auto python = kernel::venv_python_path(venv); path_exists(python)) {
    env.set("VELMIROS_VESK_VENV_PYTHON", python.string());
  }
  if (auto cli = kernel::vesk_venv_cli_path(venv); path_exists(cli)) {
    env.set("VELMIROS_VESK_CLI", cli.string());
  }
  env.set("VELMIROS_HOST_VESK_SNAPSHOT_FILE", file.string());
}

// A failed host registration does not fail the bootstrap. It sets velmiros_host_ok to false and
// leaves the error text in velmiros_host_detail, and the caller carries on.
void record_host_integration(VeskRuntimeStatus& status, const VeskBootstrapContext& context,
                             const fs::path& venv) {
  auto host = install_vesk_host_integration(venv, context.env);
  status.velmiros_host_ok = host.has_value();
  status.velmiros_host_detail = host ? *host : host.error().text();
}

// A venv whose `vesk` program is there but does not import: its dependencies installed again,
// and the venv removed when that does not help, so that this run builds it anew.
void repair_unimportable_venv(const VeskBootstrapContext& context, const fs::path& venv) {
  // The repairs go from cheap to drastic: the kernel's repair, then the runtime dependencies
  // through pip, then removal of the whole venv. The first one that works caches the program's
  // path and returns.
  if (kernel::vesk_cli_importable(venv, context.env)) return;
  vesk_logger().warn(
      "VESK venv present but `vesk` import smoke test failed; repairing pip dependencies");
  auto python = vesk_venv_python_path(venv);
  std::optional<fs::path> offline;
  // Stays empty when no resources are shipped or they hold no dependency folder.
  if (context.resource_root) offline = offline_vesk_deps_dir(*context.resource_root);
  if (kernel::repair_vesk_venv(venv, offline, context.env)) {
    kernel::cache_vesk_bin_path(venv, context.home);
    return;
  }
  // A pip run that succeeds does not prove that the program now imports, so the import is tested
  // again before the venv is kept.
  if (install_vesk_runtime_deps(context, python) &&
      kernel::vesk_cli_importable(venv, context.env)) {
    kernel::cache_vesk_bin_path(venv, context.home);
    return;
  }
  vesk_logger().warn("VESK dependency repair failed; recreating internal venv");
  std::error_code code;
  fs::remove_all(venv, code);  // what cannot be removed the rebuild below runs into
}

// Steps 4 to 7: the record of an installation that already works, or nothing.
std::optional<VeskRuntimeStatus> already_installed(const VeskBootstrapContext& context,
                                                   const fs::path& venv,
                                                   const VeskProgress& progress) {
  // An error here is not reported: the run goes on as if nothing were installed, and the same
  // wheel lookup in vesk_bootstrap_steps then returns it to the user.
  auto first = collect_vesk_install_state(context);
  if (!first) return std::nullopt;
  // In this state vesk_ok only means that the program file exists, so a venv can have it set and
  // still fail to import. That is the case the repair is for.
  if (first->venv_exists && first->vesk_ok) repair_unimportable_venv(context, venv);
  // The repair may have fixed or deleted the venv, so the state is gathered again; the first one
  // is used only if the second cannot be read.
  auto second = collect_vesk_install_state(context);
  VeskRuntimeStatus status = second ? *second : *first;
  // After a removed venv this gives nothing, which sends the caller on to the full build. The
  // import is asked again because status may be the state from before the repair.
  if (!status.ok || !kernel::vesk_cli_importable(venv, context.env)) return std::nullopt;
  progress("VESK already installed, updating configuration...");
  // The upgrade logs its own outcome; the installed version goes on working without it.
  (void)kernel::auto_pip_upgrade(context.vesk_dir, context.env, context.app_data_dir, context.home,
                                 desktop_release_source(context));
  // Done after the upgrade, so that the cached path is renewed once pip has finished with the
  // venv.
  kernel::cache_vesk_bin_path(venv, context.home);
  status.ok = true;
  status.detail = "VESK already installed in internal venv";
  record_host_integration(status, context, venv);
  export_desktop_vesk_env(context, venv);
  progress("Bootstrap complete");
  return status;
}

// Step 14 or 15: the package installed into the venv; the installation text.
std::expected<std::string, DesktopError> install_package(const VeskBootstrapContext& context,
                                                         const fs::path& python,
                                                         const std::optional<fs::path>& wheel,
                                                         const VeskProgress& progress) {
  if (wheel) {
    progress("Installing VESK from bundled wheel (offline)...");
    // With --no-deps pip installs the wheel alone and looks for no other package. The dependencies
    // come from the separate step below, which can take them from a shipped folder.
    PipCommand install{python, {"-m", "pip", "install", "--no-deps", wheel->string()}, context.env};
    if (auto done = run_pip_command(install); !done) return std::unexpected(done.error());
    progress("Installing VESK runtime dependencies...");
    if (auto deps = install_vesk_runtime_deps(context, python); !deps) {
      return std::unexpected(deps.error());
    }
    (void)write_install_source(context, "bundled_wheel");     // the status then shows the old one
    (void)kernel::last_pip_upgrade_marker(context.vesk_dir);  // only an earlier upgrade check
    return "VESK installed from bundled wheel (offline)";
  }
  progress("Downloading VESK from PyPI (requires internet)...");
  const std::string spec = kernel::vesk_pypi_spec(context.env);
  PipCommand install{python, {"-m", "pip", "install", spec}, context.env};
  // Changes the command's own copy of the environment; the context is const and keeps its values
  // for later children.
  install.env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1";
  if (auto done = run_pip_command(install); !done) {
    // The error keeps its kind and gains the hint about bundled builds, which fits only here
    // because this branch runs when no wheel was found.
    return std::unexpected(
        DesktopError{done.error().kind, done.error().text() + std::string(kNoWheelNote)});
  }
  (void)write_install_source(context, "pypi");              // the status then shows the old one
  (void)kernel::last_pip_upgrade_marker(context.vesk_dir);  // only an earlier upgrade check
  return "VESK installed from PyPI (" + spec +
         "). First-time setup used the network; air-gapped machines should ship with a bundled "
         "wheel under resources/vesk/ or set PIP_INDEX_URL / extra index env vars.";
}

// Stricter than the file check in collect_vesk_install_state: the program has to start and finish
// `--help` successfully within the probe time-out. A missing file or a failed start gives false,
// not an error.
bool mcp_program_answers(const fs::path& program, const kernel::ChildEnvironment& env) {
  if (!path_exists(program)) return false;
  base::ChildOptions options;
  options.program = program.string();
  options.args = {"--help"};
  options.environment = env;
  options.timeout = kernel::kVeskProbeTimeout;
  options.stop = kernel::vesk_stop_token();
  auto result = base::run_child(options);
  return result && result->success();
}

}  // namespace

// An error means that a step could not be carried out. Once the package is installed the result is
// a status, even if the programs do not answer, so callers must look at status.ok as well.
std::expected<VeskRuntimeStatus, DesktopError> vesk_bootstrap_steps(
    const VeskBootstrapContext& context, const VeskProgress& progress) {
  progress("Checking VESK status...");
  const auto venv = vesk_venv_dir(context);
  // Comes first so that the later steps meet either no venv or one whose interpreter answers with
  // a new enough version. If the removal fails the run ends here.
  if (auto cleaned = remove_outdated_vesk_venv(venv, context.env); !cleaned) {
    return std::unexpected(cleaned.error());
  }
  if (auto status = already_installed(context, venv, progress)) return *status;

  std::error_code code;
  fs::create_directories(context.vesk_dir, code);
  if (code) return std::unexpected(DesktopError::io(cant_create_dir_text(code.message())));
  // Leaves an empty folder when there was no venv. create_vesk_venv sees that it has no
  // interpreter and removes it before building; here it shows early whether the place can be
  // written.
  fs::create_directories(venv, code);
  if (code) {
    return std::unexpected(DesktopError::io("Failed to create venv dir: " + code.message()));
  }
  // Looked up before the venv is built, so that a lookup error costs no build. A missing wheel is
  // no error: the inner optional is empty and install_package turns to PyPI.
  auto wheel = find_bundled_vesk_wheel(context);
  if (!wheel) return std::unexpected(wheel.error());
  // A venv with an interpreter is kept and only filled again, for instance after an earlier run
  // whose package installation failed.
  if (!path_exists(vesk_venv_python_path(venv))) {
    progress("Creating Python virtual environment...");
    if (auto created = create_vesk_venv(context, venv); !created) {
      return std::unexpected(created.error());
    }
  }
  const auto python = vesk_venv_python_path(venv);
  if (!path_exists(python)) return std::unexpected(DesktopError::not_found(no_python_env_text()));
  progress("Upgrading pip...");
  if (auto upgraded =
          run_pip_command({python, {"-m", "pip", "install", "--upgrade", "pip"}, context.env});
      !upgraded) {
    return std::unexpected(upgraded.error());
  }
  // On failure the venv stays on disk, and the next run can start from its interpreter instead of
  // building it anew.
  auto installed = install_package(context, python, *wheel, progress);
  if (!installed) return std::unexpected(installed.error());

  VeskRuntimeStatus status;
  // Here vesk_ok means that the program imports, not merely that its file exists as in
  // collect_vesk_install_state.
  status.vesk_ok = kernel::vesk_cli_importable(venv, context.env);
  status.vesk_mcp_ok = mcp_program_answers(vesk_venv_script_path(venv, "vesk-mcp"), context.env);
  auto version = vesk_venv_python_version(venv, context.env);
  status.venv_python_version = version.text;
  status.venv_python_meets_vesk = version.meets_vesk;
  status.venv_exists = is_folder(venv);
  status.install_source = read_install_source(context);
  status.portable_python_bundled = has_portable_python(context);
  // Both programs must work: with an importing `vesk` but a silent `vesk-mcp` the run still
  // returns a status, with ok false.
  status.ok = status.vesk_ok && status.vesk_mcp_ok;
  status.detail = *installed;
  // The outer expected was checked above; this asks the optional inside it whether a wheel was
  // found.
  status.wheel_found = wheel->has_value();
  if (*wheel) status.wheel_path = (*wheel)->string();
  progress("Registering VESK MCP server...");
  // Runs whatever status.ok says, so the report tells how the registration went even for a partly
  // working installation.
  record_host_integration(status, context, venv);
  // Only a working installation is published to later children; otherwise the cached path and the
  // variables are left alone.
  if (status.ok) {
    kernel::cache_vesk_bin_path(venv, context.home);
    export_desktop_vesk_env(context, venv);
  }
  progress("Bootstrap complete");
  return status;
}

}  // namespace velmiros::desktop
