// Health, agent list and resource snapshot routes.
#include "velmiros/api/routes/system/system_routes.hpp"

#include <future>
#include <nlohmann/json.hpp>

#include "velmiros/api/auth/auth.hpp"
#include "velmiros/api/routes/agents/agent_routes.hpp"
#include "velmiros/api/routes/system/resource_samplers.hpp"
#include "velmiros/api/server/json_large_stack.hpp"
#include "velmiros/base/concurrency/blocking_pool.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/agents/agent_table.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/types/config/kernel_config.hpp"

namespace velmiros::api {

namespace {

const base::Logger& route_logger() {
  static const base::Logger instance("velmiros_api::routes");
  return instance;
}

// Runs `job` on the blocking pool and waits for its bytes. A task that cannot be started, or
// that fails, leaves the agent list empty: the dashboard loads it first, so it never gets an
// error status.
std::string agent_list_off_the_worker(std::function<std::string()> job) {
  auto task = std::make_shared<std::packaged_task<std::string()>>(std::move(job));
  std::future<std::string> body = task->get_future();
  try {
    base::BlockingPool::shared().run([task] { (*task)(); });
    return body.get();
  } catch (const std::exception& e) {
    route_logger().warn("list_agents: spawn_blocking failed", {{"error", e.what()}});
    return "[]";
  }
}

}  // namespace

Response get_api_health(const std::shared_ptr<AppState>& state, Request&) {
  bool ok = false;
  if (state->kernel->database_ping) {
    try {
      ok = state->kernel->database_ping();
    } catch (const std::exception&) {
      ok = false;
    }
  }
  // Two possible bodies, each made once.
  static const std::string kOk = nlohmann::json{{"status", "ok"}, {"version", kApiVersion}}.dump();
  static const std::string kDegraded =
      nlohmann::json{{"status", "degraded"}, {"version", kApiVersion}}.dump();
  return Response::json(200, ok ? kOk : kDegraded);
}

Response get_api_agents(const std::shared_ptr<AppState>& state, Request& request) {
  if (auto core = state->kernel->core.lock()) {
    // The list is public; agents' system prompts go only to callers with credentials.
    const bool credentialed = state->auth && presents_credentials(*state->auth, request);
    // Written on a thread of its own, whose heap every call takes up again: written on the
    // worker that took the request, each worker's heap kept a freed body of its own (about
    // 2 MiB more resident memory with 1,000 agents). A text that is not UTF-8 leaves the list
    // empty, as the JSON writer's refusal did.
    return Response::json(
        200, agent_list_off_the_worker([core, credentialed] {
          return write_text_large_stack(
              [core, credentialed] { return agent_list_text(*core, credentialed); }, "[]");
        }));
  }
  std::string body = agent_list_off_the_worker([state] {
    return serialize_json_large_stack(
        [state]() {
          nlohmann::json agents = nlohmann::json::array();
          if (state->kernel->agents) {
            for (const auto& agent : state->kernel->agents->list_agents()) {
              agents.push_back({{"id", agent.id}, {"name", agent.name}});
            }
          }
          return agents;
        },
        "[]");
  });
  return Response::json(200, std::move(body));
}

Response get_api_system_daemon_resources(const std::shared_ptr<AppState>& state, Request&) {
  return Response::json(200, to_json_text(state->daemon_resources->read()));
}

Response get_api_system_agent_host_resources(const std::shared_ptr<AppState>& state, Request&) {
  return Response::json(200, to_json_text(state->agent_host_resources->read()));
}

namespace {

// The processes of one agent that a reply lists at most.
constexpr std::size_t kAgentProcessesShown = 200;

}  // namespace

Response get_api_agents_id_host_resources(const std::shared_ptr<AppState>& state,
                                          Request& request) {
  const std::string ref = request.path_params["id"];
  // A UUID is the agent's id whether or not such an agent runs; other text is a name.
  std::optional<base::Uuid> id = base::parse_uuid_any_form(ref);
  if (auto core = state->kernel->core.lock()) {
    auto resolved = core->agents().resolve_agent(ref);
    if (!resolved) {
      return Response::json(400, nlohmann::json{{"error", resolved.error().text()}}.dump());
    }
    id = *resolved;
  }
  if (!id) {
    return Response::json(400, nlohmann::json{{"error", "Agent not found: " + ref}}.dump());
  }
  const std::string agent_id = base::to_string(*id);
  const AgentHostResourcesSnapshot snapshot = state->agent_host_resources->read();
  nlohmann::json processes = nlohmann::json::array();
  for (const auto& process : snapshot.processes) {
    if (processes.size() == kAgentProcessesShown) break;
    if (process.agent_id == agent_id) processes.push_back(nlohmann::json(to_ordered_json(process)));
  }
  nlohmann::json rollup = nullptr;
  for (const auto& row : snapshot.agents) {
    if (row.agent_id == agent_id) {
      rollup = nlohmann::json(to_ordered_json(row));
      break;
    }
  }
  nlohmann::json body = {{"agent_id", agent_id},
                         {"logical_cpus", snapshot.logical_cpus},
                         {"memory_total_bytes", snapshot.memory_total_bytes},
                         {"processes", std::move(processes)},
                         {"rollup", std::move(rollup)},
                         {"sampled_at_ms", snapshot.sampled_at_ms},
                         {"snapshot_supported", snapshot.supported}};
  return Response::json(200, body.dump());
}

}  // namespace velmiros::api
