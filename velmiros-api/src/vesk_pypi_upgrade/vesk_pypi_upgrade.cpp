// The daemon's hourly check of the runtime package: index, installed version, upgrade, host
// integration, MCP reconnect; and the thread that runs it beside the server.
#include "velmiros/api/vesk_pypi_upgrade/vesk_pypi_upgrade.hpp"

#include <pthread.h>

#include <exception>
#include <thread>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/mcp/kernel_mcp.hpp"
#include "velmiros/kernel/vesk_venv/vesk_release.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/types/config/kernel_config.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;

const base::Logger& logger() {
  static const base::Logger log("velmiros_api::vesk_pypi_upgrade");
  return log;
}

constexpr std::string_view kUserAgent = "VelmirOS-VESK-Updater";
constexpr std::string_view kDesktopAppIdentifier = "ai.velmiros.desktop";
constexpr auto kIndexTimeout = std::chrono::seconds(45);
constexpr auto kFirstCycleDelay = std::chrono::seconds(120);
constexpr auto kCyclePause = std::chrono::seconds(3600);

bool switch_is(const kernel::ChildEnvironment& env, std::string_view name, std::string_view number,
               std::string_view word) {
  auto value = env.find(name);
  if (value == env.end()) return false;
  auto trimmed = text::trim_white_space(value->second);
  return trimmed == number || text::to_ascii_lower(trimmed) == word;
}

// The desktop program's data folder (where its venv lives) on this machine.
std::optional<fs::path> desktop_app_data_dir(const kernel::ChildEnvironment& env) {
  auto config = env.find("XDG_CONFIG_HOME");
  if (config != env.end() && !config->second.empty()) {
    return fs::path(config->second) / kDesktopAppIdentifier;
  }
  auto home = env.find("HOME");
  if (home == env.end() || home->second.empty()) return std::nullopt;
  return fs::path(home->second) / ".config" / kDesktopAppIdentifier;
}

// The index's newest release, or the text of why there is none.
std::expected<kernel::VeskRelease, std::string> fetch_vesk_pypi_latest_version(
    const DaemonVeskUpgrade& upgrade) {
  auto release = kernel::fetch_vesk_release({.index_base = upgrade.index_base,
                                             .user_agent = std::string(kUserAgent),
                                             .timeout = kIndexTimeout});
  if (!release) return std::unexpected(release.error().text());
  return std::move(*release);
}

// What pip reports in the first venv found, which may be the desktop program's.
std::optional<std::string> daemon_installed_vesk_version(const DaemonVeskUpgrade& upgrade) {
  auto venvs =
      kernel::vesk_venv_candidates(upgrade.env, upgrade.desktop_app_data_dir, upgrade.home);
  if (venvs.empty()) return std::nullopt;
  return kernel::pip_show_version(kernel::venv_python_path(venvs.front()), "veskcode", upgrade.env);
}

// The upgrade to `release`, or the text of a failure that ended it unexpectedly.
std::expected<kernel::AutoPipUpgrade, std::string> upgrade_to(const DaemonVeskUpgrade& upgrade,
                                                              const kernel::VeskRelease& release) {
  try {
    return kernel::auto_pip_upgrade_for_home(
        upgrade.home, upgrade.env, upgrade.desktop_app_data_dir,
        [&release] { return std::expected<kernel::VeskRelease, kernel::VeskVenvError>(release); });
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// Waits in short steps so that the thread ends soon after the server it belongs to.
bool wait_while_alive(const std::weak_ptr<const void>& life, std::chrono::seconds total) {
  for (std::chrono::seconds waited{0}; waited < total; ++waited) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (life.expired()) return false;
  }
  return true;
}

}  // namespace

bool daemon_vesk_upgrade_wanted(const kernel::ChildEnvironment& env) {
  return !switch_is(env, "VELMIROS_VESK_PYPI_NOTIFY", "0", "false") &&
         !switch_is(env, "VELMIROS_EMBEDDED_DESKTOP", "1", "true");
}

DaemonVeskCycleResult run_daemon_vesk_upgrade_cycle(const DaemonVeskUpgrade& upgrade) {
  auto release = fetch_vesk_pypi_latest_version(upgrade);
  if (!release) {
    std::string text = "VESK PyPI daemon check: " + release.error();
    logger().debug(text);
    return {DaemonVeskCycle::IndexFailed, std::move(text)};
  }
  auto installed = daemon_installed_vesk_version(upgrade);
  if (!installed) return {DaemonVeskCycle::NotInstalled, ""};
  if (!kernel::vesk_version_is_newer(*installed, release->version)) {
    return {DaemonVeskCycle::Current, ""};
  }
  auto outcome = upgrade_to(upgrade, *release);
  if (!outcome) {
    std::string text = "VESK daemon auto pip upgrade task failed: " + outcome.error();
    logger().warn(text);
    return {DaemonVeskCycle::UpgradeFailed, std::move(text)};
  }
  switch (*outcome) {
    case kernel::AutoPipUpgrade::Failed:
      logger().warn("VESK daemon auto pip upgrade failed");
      return {DaemonVeskCycle::UpgradeFailed, "VESK daemon auto pip upgrade failed"};
    case kernel::AutoPipUpgrade::NothingDone:
      return {DaemonVeskCycle::NothingDone, ""};
    case kernel::AutoPipUpgrade::Applied:
      break;
  }
  try {
    kernel::bootstrap_after_pip_upgrade(upgrade.env, upgrade.desktop_app_data_dir, upgrade.home);
  } catch (const std::exception&) {
    // The new package is in place either way; its MCP server is reconnected below.
  }
  auto tools =
      upgrade.reconnect
          ? upgrade.reconnect()
          : ApiOpResult<std::size_t>(std::unexpected(ApiOpError::not_running("no kernel")));
  if (!tools) {
    logger().warn("VESK MCP reconnect after pip upgrade failed", {{"error", tools.error().text()}});
    return {DaemonVeskCycle::ReconnectFailed, tools.error().text()};
  }
  logger().info("reconnected VESK MCP after pip upgrade",
                {{"tool_count", static_cast<std::uint64_t>(*tools)}});
  return {DaemonVeskCycle::Reconnected, std::to_string(*tools)};
}

ApiOpResult<std::size_t> reconnect_vesk_mcp_after_upgrade(
    const std::shared_ptr<kernel::Kernel>& live) {
  if (!live) return std::unexpected(ApiOpError::not_running("the kernel has stopped"));
  auto tools = live->mcp()->reconnect_extension_mcp("vesk");
  if (!tools) return std::unexpected(ApiOpError::peer(tools.error().text()));
  return *tools;
}

namespace {

// The task: the first cycle two minutes after start, then one an hour after each cycle ends,
// until the server that started it is gone.
void daemon_vesk_pip_upgrade(const std::weak_ptr<kernel::Kernel>& kernel,
                             const std::string& index_base, const std::weak_ptr<const void>& life) {
  pthread_setname_np(pthread_self(), "velmiros-veskupg");
  if (!wait_while_alive(life, kFirstCycleDelay)) return;
  std::optional<fs::path> home;
  while (true) {
    if (auto core = kernel.lock()) {
      if (!home) home = core->config().home_dir;  // taken once, at the first cycle
      auto env = kernel::vesk_child_environment();
      DaemonVeskUpgrade upgrade{
          .index_base = index_base,
          .home = *home,
          .desktop_app_data_dir = desktop_app_data_dir(env),
          .env = env,
          .reconnect = [weak = std::weak_ptr<kernel::Kernel>(core)]() -> ApiOpResult<std::size_t> {
            return reconnect_vesk_mcp_after_upgrade(weak.lock());
          }};
      core.reset();  // the cycle holds no reference of its own while pip runs
      (void)run_daemon_vesk_upgrade_cycle(upgrade);  // each outcome was logged
    }
    if (!wait_while_alive(life, kCyclePause)) return;
  }
}

}  // namespace

void spawn_vesk_pypi_notify(std::weak_ptr<kernel::Kernel> kernel, std::string index_base,
                            std::weak_ptr<const void> life) {
  if (!daemon_vesk_upgrade_wanted(base::process_env().snapshot())) return;
  std::thread([kernel = std::move(kernel), index_base = std::move(index_base),
               life = std::move(life)] {
    daemon_vesk_pip_upgrade(kernel, index_base, life);
  }).detach();
}

}  // namespace velmiros::api
