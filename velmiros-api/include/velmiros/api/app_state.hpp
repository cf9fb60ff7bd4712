// The API's shared application state and what it needs of the kernel. The kernel's services
// reach the API through small interfaces and plain values, which the kernel's boot fills in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/api/resource_snapshots.hpp"
#include "velmiros/api/route_state.hpp"

namespace velmiros::types {
struct KernelConfig;
enum class AuditAction;
}  // namespace velmiros::types

namespace velmiros::kernel {
class Kernel;
struct UploadRegistry;
}  // namespace velmiros::kernel

namespace velmiros::runtime {
class ProviderProbeCache;
}

namespace velmiros::api {

class A2aTaskStore;
class AnalyticsDaemons;
struct ApiAuthSettings;
class ChannelBridgeControl;

// The kernel's agent registry, as far as the API reads it.
class AgentDirectory {
 public:
  virtual ~AgentDirectory() = default;
  virtual std::vector<AgentListing> list_agents() const = 0;
};

// The kernel's registry of child processes started for agents.
class HostProcessSource {
 public:
  virtual ~HostProcessSource() = default;
  virtual std::vector<HostRegistration> registrations() const = 0;
};

// The kernel's audit trail; the returned text is the new entry's hash.
class AuditTrail {
 public:
  virtual ~AuditTrail() = default;
  virtual std::string insert_audit_entry(std::string_view agent_id, types::AuditAction action,
                                         std::string_view detail, std::string_view outcome) = 0;
};

// What the API holds of the booted kernel. Absent services leave their routes and samplers
// with nothing to report (an empty agent list), never with invented data.
struct ApiKernel {
  std::shared_ptr<const types::KernelConfig> config;
  std::shared_ptr<const AgentDirectory> agents;
  std::shared_ptr<const HostProcessSource> host_processes;
  std::shared_ptr<AuditTrail> audit;
  // The main database's liveness check; absent counts as failing.
  std::function<bool()> database_ping;
  // The kernel itself, for the routes that run agent turns; held weakly so the API never keeps
  // a shut-down kernel alive. Expired or unset: those routes answer that no agent is there.
  std::weak_ptr<kernel::Kernel> core;
};

struct AppState {
  std::shared_ptr<ApiKernel> kernel;
  std::chrono::steady_clock::time_point started_at;
  DaemonResourcesHandle daemon_resources;
  AgentHostResourcesHandle agent_host_resources;
  // The authentication layer's settings (auth/auth.hpp), for the routes that show more to a
  // caller with credentials; none: no caller has any.
  std::shared_ptr<const ApiAuthSettings> auth;
  // Whether the run before this one recorded a clean shutdown; set once at start, read by the
  // analytics reports' threads.
  std::atomic<bool> prior_shutdown_clean = false;
  // The daily analytics reports' threads; stopped with the state.
  std::shared_ptr<AnalyticsDaemons> analytics;
  // The uploaded files; none: uploads are neither served nor attached.
  std::shared_ptr<kernel::UploadRegistry> uploads;
  // The tasks external agents sent over the agent-to-agent protocol, in memory only.
  std::shared_ptr<A2aTaskStore> a2a_tasks;
  // Where the secret test reaches the GitHub REST API; tests point it at a local server.
  std::string github_api_base = "https://api.github.com";
  // The project's announcement feed; tests point it at a local server.
  std::string product_notifications_url = "https://updates.velmiros.dev/notifications";
  // The code-hosting site's web address, for the releases page of the release check.
  std::string github_web_base = "https://github.com";
  // The server's shutdown signal: the program running the server begins its graceful stop.
  // Unset: POST /api/shutdown stops the kernel only.
  std::function<void()> request_shutdown;
  std::once_flag shutdown_once;
  // The chat adapters configured in config.toml with their bridge; a channel reload replaces
  // the running bridge, the shutdown stops it. None without a kernel.
  std::shared_ptr<ChannelBridgeControl> channels;
  // The REST root of the code-hosting site that holds the system's own skill marketplace;
  // VELMIROS_SKILL_MARKETPLACE_API_BASE names another, tests point it at a local server.
  std::string skill_marketplace_api_base = "https://api.github.com";
  // The Vondrel marketplace API root (ending in /api/v1); tests point it at a local server.
  std::string vondrel_api_base = "https://vondrel.ai/api/v1";
  // The package index asked for the newest VESK package; tests point it at a local server.
  std::string package_index_base = "https://pypi.org";
  // Marketplace search and browse replies of the last 120 seconds.
  std::shared_ptr<ReplyCache> vondrel_cache = std::make_shared<ReplyCache>();
  // The accepted calls of POST /api/vesk/library/register-curated per client address.
  std::shared_ptr<AddressHits> register_curated_hits = std::make_shared<AddressHits>();
  // Provider model-list probes of the last 60 seconds, shared by the provider routes.
  std::shared_ptr<runtime::ProviderProbeCache> provider_probes;
};

}  // namespace velmiros::api
