// The runtime's venv: paths, candidates, the import check, the repair, the program path cache
// and the hourly upgrade.
#include "velmiros/kernel/vesk_venv/vesk_venv.hpp"

#include <charconv>
#include <cstring>
#include <fstream>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::kernel {
namespace {

namespace fs = std::filesystem;

const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::vesk_pypi_upgrade");
  return log;
}

constexpr std::string_view kDefaultPypiSpec = "veskcode[mcp]>=1.3.0,<2";
constexpr std::string_view kBinCacheFile = ".velmiros-vesk-bin";
constexpr std::string_view kUpgradeMarker = ".last_auto_pip_upgrade_unix";
constexpr std::chrono::seconds kUpgradeInterval{3600};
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

bool switched_off(const ChildEnvironment& env, std::string_view name) {
  auto value = env.find(name);
  if (value == env.end()) return false;
  auto word = text::to_ascii_lower(text::trim_white_space(value->second));
  return word == "0" || word == "false";
}

// The marker's time when it reads as whole seconds since 1970.
std::optional<std::uint64_t> read_marker(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string textual((std::istreambuf_iterator<char>(in)), {});
  std::string_view digits = text::trim_white_space(textual);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t seconds = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return seconds;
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
  if (pip_install(python, {vesk_pypi_spec(env)}, env) && vesk_cli_importable(venv, env)) {
    logger().info("VESK venv repaired via pip upgrade");
    return true;
  }
  logger().warn("VESK venv repair pip upgrade failed");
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

std::expected<void, std::string> write_pip_upgrade_marker(const fs::path& dir) {
  std::error_code code;
  fs::create_directories(dir, code);
  if (code) return std::unexpected(code.message());
  std::ofstream out(dir / kUpgradeMarker, std::ios::trunc);
  out << std::max<std::int64_t>(unix_now(), 0) << '\n';
  out.close();
  if (!out) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

AutoPipUpgrade auto_pip_upgrade(const fs::path& vesk_dir, const ChildEnvironment& env,
                                const std::optional<fs::path>& app_data_dir, const fs::path& home) {
  if (switched_off(env, "VELMIROS_VESK_AUTO_PIP_UPGRADE")) return AutoPipUpgrade::NothingDone;
  if (auto last = read_marker(vesk_dir / kUpgradeMarker)) {
    const std::int64_t now = unix_now();
    if (now < 0) return AutoPipUpgrade::NothingDone;
    const auto age =
        static_cast<std::int64_t>(*last) > now ? -1 : now - static_cast<std::int64_t>(*last);
    if (age < kUpgradeInterval.count()) return AutoPipUpgrade::NothingDone;
  }
  auto candidates = vesk_venv_candidates(env, app_data_dir, home);
  if (candidates.empty()) return AutoPipUpgrade::NothingDone;
  auto python = venv_python_path(candidates.front());
  if (!path_exists(python)) return AutoPipUpgrade::NothingDone;
  base::ChildOptions options;
  options.program = python.string();
  options.args = {"-m", "pip", "install", "--upgrade", vesk_pypi_spec(env)};
  options.environment = env;
  options.environment["PIP_DISABLE_PIP_VERSION_CHECK"] = "1";
  options.timeout = kVeskPipTimeout;
  options.stop = vesk_stop_token();
  auto result = base::run_child(options);
  if (!result) {
    logger().warn("VESK auto pip upgrade could not run pip", {{"error", result.error().text()}});
    return AutoPipUpgrade::Failed;
  }
  if (!result->success()) {
    logger().warn("VESK auto pip upgrade failed (offline or index unreachable)",
                  {{"code", std::to_string(result->exit_code.value_or(-1))},
                   {"stderr", std::string(text::trim_white_space(result->stderr_text))}});
    return AutoPipUpgrade::Failed;
  }
  (void)write_pip_upgrade_marker(vesk_dir);  // a missing marker only means an earlier retry
  logger().info("VESK auto pip upgrade applied");
  return AutoPipUpgrade::Applied;
}

}  // namespace velmiros::kernel
