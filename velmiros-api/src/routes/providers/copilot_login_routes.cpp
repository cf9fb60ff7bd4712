// The code-assistant provider's device login: a start that hands the dashboard a user code and a
// poll id, and polls that store the token once the user has entered the code. Attempts in
// progress live in memory only.
#include <chrono>
#include <map>
#include <mutex>

#include "routes/daemon_route_helpers.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/routes/providers/provider_routes.hpp"
#include "velmiros/api/secrets/secret_center.hpp"
#include "velmiros/api/secrets/secret_routes.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/extensions/vault.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/runtime/llm/copilot_oauth.hpp"
#include "velmiros/runtime/llm/model_catalog.hpp"
#include "velmiros/types/events/audit_action.hpp"

namespace velmiros::api {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kStartPath = "/api/providers/github-copilot/oauth/start";
constexpr std::string_view kPollPath = "/api/providers/github-copilot/oauth/poll/:poll_id";
constexpr std::string_view kTokenVariable = "GITHUB_TOKEN";

struct PendingDeviceFlow {
  std::string device_code;
  Clock::time_point expires_at;
};

struct PendingFlows {
  std::mutex mutex;
  std::map<std::string, PendingDeviceFlow, std::less<>> flows;
};

PendingFlows& pending_device_flows() {
  static PendingFlows table;
  return table;
}

// now + seconds, the latest representable instant when that would not fit.
Clock::time_point expiry_after(std::uint64_t seconds) {
  const auto now = Clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  if (seconds >= static_cast<std::uint64_t>(room.count())) return Clock::time_point::max();
  return now + std::chrono::seconds(seconds);
}

void forget(const std::string& poll_id) {
  auto& table = pending_device_flows();
  std::lock_guard lock(table.mutex);
  table.flows.erase(poll_id);
}

Json pending_reply(std::string status) {
  return Json{{"status", std::move(status)}};
}

}  // namespace

Response post_api_providers_github_copilot_oauth_start(const std::shared_ptr<AppState>& state,
                                                       Request& request) {
  {
    auto& table = pending_device_flows();
    std::lock_guard lock(table.mutex);
    std::erase_if(table.flows,
                  [](const auto& entry) { return Clock::now() >= entry.second.expires_at; });
  }
  auto started =
      runtime::start_device_flow(state->github_web_base, runtime::copilot_oauth_client_id());
  if (!started) {
    return api_error(500, secrets::request_id_or_unknown(request), std::string(kStartPath),
                     "Device flow start failed", started.error().text());
  }
  const std::string poll_id = base::to_string(base::new_uuid_v4());
  {
    auto& table = pending_device_flows();
    std::lock_guard lock(table.mutex);
    table.flows[poll_id] = {started->device_code, expiry_after(started->expires_in)};
  }
  return json_reply(200, Json{{"expires_in", started->expires_in},
                              {"interval", started->interval},
                              {"poll_id", poll_id},
                              {"user_code", started->user_code},
                              {"verification_uri", started->verification_uri}});
}

namespace {

// The device code of a flow still pending, or the answer for an unknown or expired one.
std::expected<std::string, Response> pending_device_code(const std::string& poll_id,
                                                         const std::string& request_id) {
  auto& table = pending_device_flows();
  std::lock_guard lock(table.mutex);
  auto it = table.flows.find(poll_id);
  if (it == table.flows.end()) {
    return std::unexpected(
        api_error(404, request_id, std::string(kPollPath), "Unknown poll_id",
                  "No OAuth device flow matches this poll_id (expired or invalid).",
                  "Start a new flow via POST /api/providers/github-copilot/oauth/start."));
  }
  if (Clock::now() >= it->second.expires_at) {
    table.flows.erase(it);
    return std::unexpected(json_reply(200, pending_reply("expired")));
  }
  return it->second.device_code;
}

// The answer for every outcome but a completed login; a flow that ended is forgotten.
std::optional<Response> unfinished_poll_reply(const runtime::DeviceFlowPoll& polled,
                                              const std::string& poll_id) {
  using Poll = runtime::DeviceFlowPoll;
  if (std::holds_alternative<Poll::Pending>(polled.outcome)) {
    return json_reply(200, pending_reply("pending"));
  }
  if (const auto* slow = std::get_if<Poll::SlowDown>(&polled.outcome)) {
    return json_reply(200, Json{{"interval", slow->interval}, {"status", "pending"}});
  }
  if (std::holds_alternative<Poll::Expired>(polled.outcome)) {
    forget(poll_id);
    return json_reply(200, pending_reply("expired"));
  }
  if (std::holds_alternative<Poll::AccessDenied>(polled.outcome)) {
    forget(poll_id);
    return json_reply(200, pending_reply("denied"));
  }
  if (const auto* failed = std::get_if<Poll::Error>(&polled.outcome)) {
    return json_reply(200, Json{{"error", failed->message}, {"status", "error"}});
  }
  return std::nullopt;
}

// The token into the vault, secrets.env and the environment, the catalog's sign-in states
// refreshed and the change audited; a failure to store it is the answer.
std::optional<Response> store_copilot_token(AppState& state, const std::string& token,
                                            const std::string& request_id) {
  auto core = state.kernel->core.lock();
  if (!core) {
    return api_error(500, request_id, std::string(kPollPath), "Failed to save token",
                     "Shutdown in progress",
                     "Check permissions on secrets.env under the config home directory.");
  }
  // A missing or locked vault does not stop the login: secrets.env holds the token too.
  core->store_credential(std::string(kTokenVariable), token);
  if (auto written = secrets::write_secret_env(core->config().home_dir / "secrets.env",
                                               std::string(kTokenVariable), token);
      !written) {
    return api_error(500, request_id, std::string(kPollPath), "Failed to save token",
                     written.error().message,
                     "Check permissions on secrets.env under the config home directory.");
  }
  base::process_env().set(std::string(kTokenVariable), token);
  core->agents().write_model_catalog([](runtime::ModelCatalog* catalog) {
    if (catalog) runtime::refresh_provider_auth_status(*catalog);
  });
  // The trail logs an entry it cannot store; the entry's hash is not needed here.
  (void)core->audit_log()->append(
      "system", types::AuditAction::CredentialChange,
      "github_copilot:oauth:device_flow key=GITHUB_TOKEN stored request_id=" + request_id, "ok");
  return std::nullopt;
}

}  // namespace

Response get_api_providers_github_copilot_oauth_poll_poll_id(const std::shared_ptr<AppState>& state,
                                                             Request& request) {
  const std::string request_id = secrets::request_id_or_unknown(request);
  const std::string poll_id = request.path_params["poll_id"];
  auto device_code = pending_device_code(poll_id, request_id);
  if (!device_code) return std::move(device_code.error());
  auto polled = runtime::poll_device_flow(state->github_web_base,
                                          runtime::copilot_oauth_client_id(), *device_code);
  if (auto reply = unfinished_poll_reply(polled, poll_id)) return std::move(*reply);
  std::string& token = std::get<runtime::DeviceFlowPoll::Complete>(polled.outcome).access_token;
  struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { extensions::wipe_text(text); }
  } wipe{token};
  if (auto failed = store_copilot_token(*state, token, request_id)) return std::move(*failed);
  forget(poll_id);
  return json_reply(200, pending_reply("complete"));
}

}  // namespace velmiros::api
