// After a package upgrade: the host integration registered again for the venv in use, and the
// kernel's VESK MCP connection made again, in this process or through the daemon's API.
#include <thread>

#include "velmiros/api/auth/operator_token.hpp"
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/desktop/vesk/vesk_runner.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/mcp/kernel_mcp.hpp"
#include "vesk_log.hpp"

namespace velmiros::desktop {
namespace {

constexpr const char* kVeskIntegration = "vesk";
constexpr auto kReconnectRequestTimeout = std::chrono::seconds(120);

// The kernel in this process closes the VESK connection and opens it again.
void reconnect_vesk_mcp_via_kernel(std::shared_ptr<kernel::Kernel> kernel) {
  std::thread([kernel = std::move(kernel)] {
    auto reconnected = kernel->mcp()->reconnect_extension_mcp(kVeskIntegration);
    if (reconnected) {
      vesk_logger().info("reconnected VESK MCP after pip upgrade", {{"tool_count", *reconnected}});
    } else {
      vesk_logger().warn("VESK MCP reconnect after pip upgrade failed",
                         {{"error", reconnected.error().text()}});
    }
  }).detach();
}

// The sidecar daemon is asked through its API; its answer is not read.
void reconnect_vesk_mcp_via_http(std::uint16_t port, std::optional<std::string> token) {
  std::thread([port, token = std::move(token)] {
    base::HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/integrations/vesk/reconnect";
    if (token) request.headers.push_back({"Authorization", "Bearer " + *token});
    request.timeout = kReconnectRequestTimeout;
    auto response = base::http_request(request);
    if (!response) {
      vesk_logger().warn("VESK MCP reconnect HTTP fallback failed",
                         {{"error", response.error().message}});
    }
  }).detach();
}

}  // namespace

void after_vesk_pip_upgrade(const VeskBootstrapContext& context,
                            std::shared_ptr<kernel::Kernel> kernel, std::uint16_t port) {
  kernel::bootstrap_after_pip_upgrade(context.env, context.app_data_dir, context.home);
  if (kernel) {
    reconnect_vesk_mcp_via_kernel(std::move(kernel));
    return;
  }
  if (port == 0) return;
  reconnect_vesk_mcp_via_http(port, api::read_operator_token(context.home));
}

}  // namespace velmiros::desktop
