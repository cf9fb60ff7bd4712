// The daemon's own upkeep of the agent-language runtime package, for a daemon that does not
// run inside the desktop program: about once an hour the index's newest release is compared
// with the version pip reports in the runtime's venv; a newer one is installed (the kernel's
// pinned upgrade), the host integration is registered again and the kernel's `vesk` MCP
// server reconnected, so that agents get the new tools without a restart.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velmiros/api/api_op_error.hpp"
#include "velmiros/kernel/vesk_venv/vesk_venv.hpp"

namespace velmiros::kernel {
class Kernel;
}

namespace velmiros::api {

// False when VELMIROS_VESK_PYPI_NOTIFY is "0" or "false", or VELMIROS_EMBEDDED_DESKTOP is "1"
// or "true" (trimmed, any letter case): the desktop program then keeps the package itself.
bool daemon_vesk_upgrade_wanted(const kernel::ChildEnvironment& env);

// What one cycle works on.
struct DaemonVeskUpgrade {
  std::string index_base;  // the package index ("https://pypi.org")
  std::filesystem::path home;
  std::optional<std::filesystem::path> desktop_app_data_dir;  // where a desktop keeps its venv
  kernel::ChildEnvironment env;                               // what the children get
  // The kernel's `vesk` MCP server connected again: its tool count, or why not (NotRunning
  // when the kernel has stopped, Peer when the server did not come back).
  std::function<ApiOpResult<std::size_t>()> reconnect;
};

enum class DaemonVeskCycle {
  IndexFailed,     // the index gave no release
  NotInstalled,    // no venv, no interpreter or no package in it
  Current,         // the installed version is not older
  UpgradeFailed,   // the upgrade ran and failed
  NothingDone,     // the upgrade is switched off or not due
  Reconnected,     // upgraded, registered again and reconnected
  ReconnectFailed  // upgraded, but the MCP server did not come back
};

struct DaemonVeskCycleResult {
  DaemonVeskCycle outcome = DaemonVeskCycle::IndexFailed;
  std::string detail;  // the text that was logged, when one was
};

DaemonVeskCycleResult run_daemon_vesk_upgrade_cycle(const DaemonVeskUpgrade& upgrade);

// The daemon's `reconnect`: the kernel's `vesk` MCP server connected again.
ApiOpResult<std::size_t> reconnect_vesk_mcp_after_upgrade(
    const std::shared_ptr<kernel::Kernel>& live);

// Called once when the API server starts: unless switched off, starts the task (first cycle
// two minutes later, then an hour after each cycle ends) on a thread that ends once `life`
// has expired.
void spawn_vesk_pypi_notify(std::weak_ptr<kernel::Kernel> kernel, std::string index_base,
                            std::weak_ptr<const void> life);

}  // namespace velmiros::api
