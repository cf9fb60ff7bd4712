// The runtime's venv: paths, candidates, the import check, the repair, the program path cache
// and the installed version.
#include "velmiros/kernel/vesk_venv/vesk_venv.hpp"

#include <charconv>
#include <cstring>
#include <fstream>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::kernel {
namespace {

namespace fs = std::filesystem;

const base::Logger& logger() {
  static const base::Logger instance("velmiros_runtime::vesk_pypi_upgrade");
  return instance;
}

constexpr std::string_view kDefaultPypiSpec = "veskcode[mcp]>=1.3.0,<2";
constexpr std::string_view kBinCacheFile = ".velmiros-vesk-bin";
constexpr const char* kRuntimeRequirements[] = {"httpx>=0.27.0", "requests>=2.28.0", "PyYAML>=6.0",
                                                "mcp[cli]>=1.0.0"};

bool path_exists(const fs::path& path) {
  std::error_code code;
  return fs::exists(path, code);
}

bool is_folder(const fs::path& path) {
  std::error_code code;
  return fs::is_directory(path, code);
}

bool runs_cleanly(const fs::path& program, std::vector<std::string> args,
                  const ChildEnvironment& env, std::chrono::seconds timeout) {
  base::ChildOptions options;
  options.program = program.string();
  options.args = std::move(args);
  options.environment = env;
  options.timeout = timeout;
  options.stop = vesk_stop_token();
  auto result = base::run_child(options);
  return result && result->success();
}

bool pip_install(const fs::path& python, std::vector<std::string> args, ChildEnvironment env) {
  env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1";
  args.insert(args.begin(), {"-m", "pip", "install", "--upgrade"});
  return runs_cleanly(python, std::move(args), env, kVeskPipTimeout);
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

thread_local std::stop_token current_stop;

}  // namespace

ScopedVeskStop::ScopedVeskStop(std::stop_token stop) : previous_(current_stop) {
  current_stop = std::move(stop);
}

ScopedVeskStop::~ScopedVeskStop() {
  current_stop = previous_;
}

std::stop_token vesk_stop_token() {
  return current_stop;
}

ChildEnvironment vesk_child_environment() {
  auto env = base::process_env().snapshot();
  std::erase_if(env, [](const auto& entry) { return base::names_a_credential(entry.first); });
  return env;
}

fs::path venv_python_path(const fs::path& venv) {
  auto unix_layout = venv / "bin" / "python";
  return path_exists(unix_layout) ? unix_layout : venv / "Scripts" / "python.exe";
}

fs::path vesk_venv_cli_path(const fs::path& venv) {
  auto unix_layout = venv / "bin" / "vesk";
  return path_exists(unix_layout) ? unix_layout : venv / "Scripts" / "vesk.exe";
}

std::optional<fs::path> desktop_app_data_from_env(const ChildEnvironment& env) {
  auto appdata = env.find("APPDATA");
  if (appdata == env.end() || appdata->second.empty()) return std::nullopt;
  return fs::path(appdata->second) / "VelmirOS";
}

std::vector<fs::path> vesk_venv_candidates(const ChildEnvironment& env,
                                           const std::optional<fs::path>& app_data_dir,
                                           const fs::path& home) {
  std::vector<fs::path> candidates;
  if (auto python = env.find("VELMIROS_VESK_VENV_PYTHON"); python != env.end()) {
    fs::path interpreter(std::string(text::trim_white_space(python->second)));
    auto parent = interpreter.parent_path();
    if (parent.filename() == "bin" || parent.filename() == "Scripts") {
      candidates.push_back(parent.parent_path());
    }
  }
  if (app_data_dir) candidates.push_back(*app_data_dir / "vesk" / "venv");
  candidates.push_back(home / "vesk" / "venv");
  std::erase_if(candidates, [](const fs::path& path) { return !is_folder(path); });
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  return candidates;
}

std::string vesk_pypi_spec(const ChildEnvironment& env) {
  auto value = env.find("VELMIROS_VESK_PYPI_SPEC");
  return value != env.end() ? value->second : std::string(kDefaultPypiSpec);
}

bool vesk_cli_importable(const fs::path& venv, const ChildEnvironment& env) {
  auto python = venv_python_path(venv);
  if (!path_exists(python) || is_folder(python)) return false;
  if (!runs_cleanly(python, {"-c", "from cli.main import main"}, env, kVeskProbeTimeout)) {
    return false;
  }
  return runs_cleanly(vesk_venv_cli_path(venv), {"--help"}, env, kVeskProbeTimeout);
}

bool repair_vesk_venv(const fs::path& venv, const std::optional<fs::path>& offline_deps,
                      const ChildEnvironment& env) {
  auto python = venv_python_path(venv);
  if (!path_exists(python) || is_folder(python)) return false;
  if (vesk_cli_importable(venv, env)) return true;
  std::vector<std::string> deps;
  if (offline_deps) deps = {"--no-index", "--find-links", offline_deps->string()};
  deps.insert(deps.end(), std::begin(kRuntimeRequirements), std::end(kRuntimeRequirements));
  if (pip_install(python, deps, env) && vesk_cli_importable(venv, env)) {
    logger().info("VESK venv repaired via runtime dependency install");
    return true;
  }
  const std::string spec = vesk_pypi_spec(env);
  base::ChildOptions upgrade;
  upgrade.program = python.string();
  upgrade.args = {"-m", "pip", "install", "--upgrade", spec};
  upgrade.environment = env;
  upgrade.environment["PIP_DISABLE_PIP_VERSION_CHECK"] = "1";
  upgrade.timeout = kVeskPipTimeout;
  upgrade.stop = vesk_stop_token();
  auto result = base::run_child(upgrade);
  if (!result) {
    logger().warn("VESK venv repair could not run pip", {{"error", result.error().text()}});
    return false;
  }
  if (result->success() && vesk_cli_importable(venv, env)) {
    logger().info("VESK venv repaired via pip upgrade", {{"spec", spec}});
    return true;
  }
  logger().warn(
      "VESK venv repair pip upgrade failed",
      {{"code", std::to_string(result->exit_code.value_or(-1))},
       {"stderr", std::string(text::trim_white_space(text::to_valid_utf8(result->stderr_text)))}});
  return false;
}

VeskVenvState vesk_venv_readiness(const std::optional<fs::path>& offline_deps,
                                  const ChildEnvironment& env,
                                  const std::optional<fs::path>& app_data_dir,
                                  const fs::path& home) {
  const auto candidates = vesk_venv_candidates(env, app_data_dir, home);
  if (candidates.empty()) return VeskVenvState::NotInstalled;
  const auto& venv = candidates.front();
  if (vesk_cli_importable(venv, env)) return VeskVenvState::Ready;
  // The repair checks the program again after each step and answers whether it now runs.
  return repair_vesk_venv(venv, offline_deps, env) ? VeskVenvState::Ready : VeskVenvState::Broken;
}

std::optional<std::string> pip_show_version(const fs::path& python, std::string_view package,
                                            const ChildEnvironment& env) {
  base::ChildOptions options;
  options.program = python.string();
  options.args = {"-m", "pip", "show", std::string(package)};
  options.environment = env;
  options.timeout = kVeskProbeTimeout;
  options.stop = vesk_stop_token();
  auto result = base::run_child(options);
  if (!result || !result->success()) return std::nullopt;
  const std::string shown = text::to_valid_utf8(result->stdout_text);
  std::string_view rest = shown;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("Version:")) continue;
    auto value = text::trim_white_space(line.substr(8));
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

void cache_vesk_bin_path(const fs::path& venv, const fs::path& home) {
  auto program = vesk_venv_cli_path(venv);
  if (!path_exists(program)) return;
  std::error_code code;
  fs::create_directories(home, code);
  if (code) {
    logger().warn("failed to create velmiros home for vesk bin cache", {{"error", code.message()}});
    return;
  }
  auto canonical = fs::canonical(program, code);
  auto file = home / kBinCacheFile;
  std::ofstream out(file, std::ios::trunc);
  out << (code ? program : canonical).string() << '\n';
  out.close();
  if (!out) {
    logger().warn("failed to write vesk bin cache",
                  {{"error", std::strerror(errno)}, {"path", file.string()}});
  }
}

std::expected<void, VeskVenvError> last_pip_upgrade_marker(const fs::path& dir) {
  std::error_code code;
  fs::create_directories(dir, code);
  if (code) return std::unexpected(VeskVenvError::of(VeskVenvErrorKind::Io, code.message()));
  std::ofstream out(dir / kVeskUpgradeMarker, std::ios::trunc);
  out << std::max<std::int64_t>(unix_now(), 0) << '\n';
  out.close();
  if (!out) {
    return std::unexpected(VeskVenvError::of(VeskVenvErrorKind::Io, std::strerror(errno)));
  }
  return {};
}

}  // namespace velmiros::kernel
