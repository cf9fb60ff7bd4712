// After a package upgrade: the host integration registered again for the venv in use, and the
// kernel's VESK MCP connection made again, in this process or through the daemon's API.
#include <thread>

#include "velmiros/api/auth/operator_token.hpp"
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/desktop/vesk/vesk_runner.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/mcp/kernel_mcp.hpp"

namespace velmiros::desktop {
namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_desktop::vesk");
  return log;
}

constexpr const char* kVeskIntegration = "vesk";
constexpr auto kReconnectRequestTimeout = std::chrono::seconds(120);

}  // namespace

void after_vesk_pip_upgrade(const VeskBootstrapContext& context,
                            std::shared_ptr<kernel::Kernel> kernel, std::uint16_t port) {
  kernel::bootstrap_after_pip_upgrade(context.env, context.app_data_dir, context.home);
  if (kernel) {
    std::thread([kernel = std::move(kernel)] {
      auto reconnected = kernel->mcp()->reconnect_extension_mcp(kVeskIntegration);
      if (reconnected) {
        logger().info("reconnected VESK MCP after pip upgrade", {{"tool_count", *reconnected}});
      } else {
        logger().warn("VESK MCP reconnect after pip upgrade failed",
                      {{"error", reconnected.error().text()}});
      }
    }).detach();
    return;
  }
  if (port == 0) return;
  std::thread([port, token = api::read_operator_token(context.home)] {
    base::HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/integrations/vesk/reconnect";
    if (token) request.headers.push_back({"Authorization", "Bearer " + *token});
    request.timeout = kReconnectRequestTimeout;
    auto response = base::http_request(request);
    if (!response) {
      logger().warn("VESK MCP reconnect HTTP fallback failed",
                    {{"error", response.error().message}});
    }
  }).detach();
}

}  // namespace velmiros::desktop
