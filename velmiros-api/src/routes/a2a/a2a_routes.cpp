// The agent-to-agent server and client routes.
#include "velmiros/api/routes/a2a/a2a_routes.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

#include "velmiros/api/api_error.hpp"
#include "velmiros/api/auth/auth.hpp"
#include "velmiros/api/routes/agents/agent_routes.hpp"
#include "velmiros/api/routes/route_queries.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/env/env_switch.hpp"
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/kernel/background/external_a2a_agents.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/runtime/a2a/a2a_client.hpp"
#include "velmiros/runtime/web/url_safety.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/types/config/kernel_config.hpp"

namespace velmiros::api {

namespace a2a = runtime::a2a;

// The tasks external agents sent: at most about 1000, a final-state one making room for a new
// one; never written to disk.
class A2aTaskStore {
 public:
  void insert(a2a::A2aTask task) {
    std::lock_guard lock(mutex_);
    if (tasks_.size() >= kCapacity) {
      for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
        const auto state = it->second.status.state;
        if (state == a2a::A2aTaskStatus::Completed || state == a2a::A2aTaskStatus::Cancelled ||
            state == a2a::A2aTaskStatus::Failed) {
          tasks_.erase(it);
          break;
        }
      }
    }
    tasks_[task.id] = std::move(task);
  }
  std::optional<a2a::A2aTask> get(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto found = tasks_.find(id);
    if (found == tasks_.end()) return std::nullopt;
    return found->second;
  }
  // Appends the agent's message and sets the state; false when the task is gone.
  bool finish(const std::string& id, a2a::A2aTaskStatus state, std::string text) {
    std::lock_guard lock(mutex_);
    auto found = tasks_.find(id);
    if (found == tasks_.end()) return false;
    found->second.messages.push_back({"agent", {a2a::TextPart{std::move(text)}}});
    found->second.status = {state, false, std::nullopt};
    return true;
  }
  bool set_state(const std::string& id, a2a::A2aTaskStatus state) {
    std::lock_guard lock(mutex_);
    auto found = tasks_.find(id);
    if (found == tasks_.end()) return false;
    found->second.status = {state, false, std::nullopt};
    return true;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }

 private:
  static constexpr std::size_t kCapacity = 1000;
  mutable std::mutex mutex_;
  std::map<std::string, a2a::A2aTask> tasks_;
};

std::shared_ptr<A2aTaskStore> make_a2a_task_store() {
  return std::make_shared<A2aTaskStore>();
}

namespace {

constexpr std::string_view kSendPath = "/a2a/tasks/send";

// Objects of these routes list their keys in ascending order.
Response json_reply(unsigned status, const nlohmann::ordered_json& value) {
  const nlohmann::json sorted = nlohmann::json::parse(
      value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  return Response::json(status,
                        sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string base_url(const AppState& state) {
  const std::string listen =
      state.kernel && state.kernel->config ? state.kernel->config->api_listen : std::string();
  return "http://" + listen;
}

a2a::AgentCard card_of(const kernel::AgentEntry& entry, const std::string& base) {
  a2a::AgentCard card;
  card.name = entry.manifest.name;
  card.description = entry.manifest.description;
  card.url = base + "/a2a";
  card.version = "0.1.0";
  card.capabilities = {true, false, true};
  for (const auto& tool : entry.manifest.capabilities.tools) {
    std::string name = tool;
    for (char& c : name) {
      if (c == '_') c = ' ';
    }
    card.skills.push_back({tool, name, "Can use the " + tool + " tool", {"tool"}, {}});
  }
  card.defaultInputModes = {"text"};
  card.defaultOutputModes = {"text"};
  return card;
}

// The cards of the local agents in the listing order, the first `limit` of them; each entry is
// read in place, as a copy of every entry with its manifest cost more than its card.
std::vector<a2a::AgentCard> local_cards(const AppState& state, const std::string& base,
                                        std::size_t limit = SIZE_MAX) {
  std::vector<a2a::AgentCard> cards;
  if (!state.kernel) return cards;
  auto core = state.kernel->core.lock();
  if (!core) return cards;
  const auto& registry = core->agents().registry();
  const auto listed = registry.summaries();
  for (const auto& summary : *listed) {
    if (cards.size() >= limit) break;
    registry.read_agent_entry(summary.id, [&](const kernel::AgentEntry& entry) {
      cards.push_back(card_of(entry, base));
    });
  }
  return cards;
}

// The allow list the operator set for outbound requests; the client routes use it too.
std::vector<std::string> allowed_hosts(const AppState& state) {
  if (!state.kernel || !state.kernel->config) return {};
  return state.kernel->config->web.fetch.ssrf_allowed_hosts;
}

std::optional<std::string> string_field(const nlohmann::json& body, const char* name) {
  if (!body.is_object()) return std::nullopt;
  auto found = body.find(name);
  if (found == body.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A turn may run for an external caller only with the API key, or when the operator opened it.
bool may_send_task(const AppState& state, const Request& request) {
  if (auto value = base::process_env().get(std::string(kA2aOpenTaskSendSwitch));
      value && base::is_switch_on(*value)) {
    return true;
  }
  if (!state.kernel || !state.kernel->config) return false;
  const std::string_view key = text::trim_ascii_blanks(state.kernel->config->api_key);
  return !key.empty() && presents_api_key(request, key);
}

std::shared_ptr<kernel::Kernel> core_of(const AppState& state) {
  return state.kernel ? state.kernel->core.lock() : nullptr;
}

// The HTTP client's one-line account of a request that got no answer: "builder error" for an
// address it cannot make a request of, else for which address the request failed.
std::string request_failure_text(const base::HttpError& error, std::string_view url) {
  if (error.kind == base::HttpErrorKind::invalid_request) return "builder error";
  return "error sending request for url (" + base::url_for_log(url) + ")";
}

Response task_reply(unsigned status, const a2a::A2aTask& task) {
  return json_reply(status, a2a::a2a_task_to_json(task));
}

}  // namespace

Response get_well_known_agent_json(const std::shared_ptr<AppState>& state, Request&) {
  const std::string base = base_url(*state);
  const auto first = local_cards(*state, base, 1);
  if (!first.empty()) return json_reply(200, a2a::agent_card_to_json(first.front()));
  nlohmann::json placeholder = {{"name", "marlquin"},
                                {"description", "VelmirOS Agent OS \u2014 no agents spawned yet"},
                                {"url", base + "/a2a"},
                                {"version", "0.1.0"},
                                {"capabilities", {{"streaming", true}}},
                                {"skills", nlohmann::json::array()},
                                {"defaultInputModes", {"text"}},
                                {"defaultOutputModes", {"text"}}};
  return Response::json(200,
                        placeholder.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Response get_a2a_agents(const std::shared_ptr<AppState>& state, Request&) {
  const std::string base = base_url(*state);
  const auto agents = local_cards(*state, base);
  nlohmann::ordered_json cards = nlohmann::ordered_json::array();
  for (const auto& card : agents) cards.push_back(a2a::agent_card_to_json(card));
  nlohmann::ordered_json body;
  body["agents"] = std::move(cards);
  body["total"] = agents.size();
  return json_reply(200, body);
}

namespace {

// The first text part of the task's message.
std::string task_text(const nlohmann::json* params) {
  std::string text = "No message provided";
  if (params && params->is_object() && params->contains("message")) {
    const auto& message = (*params)["message"];
    if (message.is_object() && message.contains("parts") && message["parts"].is_array()) {
      for (const auto& part : message["parts"]) {
        if (part.is_object() && part.value("type", nlohmann::json()) == "text" &&
            part.contains("text") && part["text"].is_string()) {
          text = part["text"].get<std::string>();
          break;
        }
      }
    }
  }
  return text;
}

}  // namespace

Response post_a2a_tasks_send(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = json_body_value(request);
  if (!body) return body.error();
  if (!may_send_task(*state, request)) {
    return api_error(401, request, std::string(kSendPath), "A2A task send not allowed",
                     "A task runs an agent turn: send the API key as a Bearer token.",
                     "Set api_key in config.toml and send it, or set " +
                         std::string(kA2aOpenTaskSendSwitch) +
                         "=1 to let any caller reach the first agent.");
  }
  const nlohmann::json* params =
      body->is_object() && body->contains("params") ? &(*body)["params"] : nullptr;
  const std::string text = task_text(params);
  std::optional<std::string> session;
  if (params && params->is_object()) session = string_field(*params, "sessionId");
  auto core = core_of(*state);
  const auto agents = core ? core->agents().registry().summaries()
                           : std::make_shared<const std::vector<kernel::AgentSummary>>();
  if (agents->empty()) {
    return api_error(404, request, std::string(kSendPath), "No agents available",
                     "Spawn at least one agent before using A2A task send.",
                     "POST /api/agents to spawn an agent.");
  }
  auto store = state->a2a_tasks;
  if (!store) store = state->a2a_tasks = make_a2a_task_store();
  a2a::A2aTask task;
  task.id = base::to_string(base::new_uuid_v4());
  task.sessionId = session;
  task.status = {a2a::A2aTaskStatus::Working, false, std::nullopt};
  task.messages.push_back({"user", {a2a::TextPart{text}}});
  store->insert(task);

  kernel::MessageRequest turn;
  turn.message = text;
  const std::string request_id = request.request_id.value_or("unknown");
  std::weak_ptr<kernel::Kernel> weak_core = core;
  return Response::later([store, weak_core, agent = agents->front().id, id = task.id,
                          turn = std::move(turn), request_id](ReplySink sink) mutable {
    auto finish = [store, id, request_id,
                   sink](const kernel::KernelOpResult<kernel::TurnReport>& report) {
      if (!report) {
        const std::string error = report.error().text();
        store->finish(id, a2a::A2aTaskStatus::Failed, "Error: " + error);
        if (auto stored = store->get(id)) return sink(task_reply(500, *stored));
        return sink(api_error(500, request_id, std::string(kSendPath), "Agent error", error,
                              "Check LLM provider, agent logs, and /api/budget."));
      }
      store->finish(id, a2a::A2aTaskStatus::Completed, report->result.response);
      if (auto stored = store->get(id)) return sink(task_reply(200, *stored));
      sink(api_error(500, request_id, std::string(kSendPath), "Task state lost",
                     "Task disappeared after completion.",
                     "This is an internal consistency error \u2014 retry the request."));
    };
    auto core = weak_core.lock();
    if (!core) {
      return finish(std::unexpected(kernel::KernelOpError(
          kernel::KernelError::of(kernel::KernelErrorKind::ShuttingDown, "Shutdown in progress"))));
    }
    auto filed = core->submit_agent_message(
        agent, std::move(turn),
        [finish](kernel::KernelOpResult<kernel::TurnReport> report) { finish(report); });
    if (!filed) {
      finish(std::unexpected(kernel::KernelOpError(
          kernel::KernelError::internal("the agent's turn could not be started"))));
    }
  });
}

Response get_a2a_tasks_id(const std::shared_ptr<AppState>& state, Request& request) {
  const std::string id = request.path_params["id"];
  auto task = state->a2a_tasks ? state->a2a_tasks->get(id) : std::nullopt;
  if (!task) {
    return api_error(404, request, "/a2a/tasks/:id", "Task not found",
                     "No task with id '" + id + "'.",
                     "Tasks are ephemeral \u2014 use the id returned from POST /a2a/tasks/send.");
  }
  return task_reply(200, *task);
}

Response post_a2a_tasks_id_cancel(const std::shared_ptr<AppState>& state, Request& request) {
  const std::string id = request.path_params["id"];
  if (!state->a2a_tasks || !state->a2a_tasks->set_state(id, a2a::A2aTaskStatus::Cancelled)) {
    return api_error(404, request, "/a2a/tasks/:id/cancel", "Task not found",
                     "No task with id '" + id + "'.");
  }
  auto task = state->a2a_tasks->get(id);
  if (!task) {
    return api_error(500, request, "/a2a/tasks/:id/cancel", "Task state lost",
                     "Task disappeared after cancellation.", "Retry or submit a new task.");
  }
  return task_reply(200, *task);
}

Response get_api_a2a_agents(const std::shared_ptr<AppState>& state, Request&) {
  auto core = core_of(*state);
  const auto agents =
      core ? core->external_a2a_agents().snapshot() : std::vector<kernel::ExternalA2aAgent>{};
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [key, card] : agents) {
    const auto written = a2a::agent_card_to_json(card);
    nlohmann::ordered_json summary;
    summary["name"] = card.name;
    summary["url"] = card.url;
    summary["description"] = card.description;
    summary["skills"] = written["skills"];
    summary["version"] = card.version;
    list.push_back(std::move(summary));
  }
  nlohmann::ordered_json body;
  body["agents"] = std::move(list);
  body["total"] = agents.size();
  return json_reply(200, body);
}

Response post_api_a2a_discover(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = json_body_value(request);
  if (!body) return body.error();
  auto url = string_field(*body, "url");
  if (!url) {
    return api_error(400, request, "/api/a2a/discover", "Missing url",
                     "JSON body must include string 'url'.",
                     "Pass the agent card base URL for discovery.");
  }
  a2a::A2aClientOptions options;
  options.allowed_hosts = allowed_hosts(*state);
  auto card = a2a::discover_a2a_agent(*url, options);
  if (!card) {
    return api_error(502, request, "/api/a2a/discover", "A2A discover failed", card.error().text(),
                     "Verify the URL serves a valid agent card.");
  }
  if (auto core = core_of(*state)) core->external_a2a_agents().upsert(*url, *card);
  nlohmann::ordered_json reply;
  reply["url"] = *url;
  reply["agent"] = a2a::agent_card_to_json(*card);
  return json_reply(200, reply);
}

Response post_api_a2a_send(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = json_body_value(request);
  if (!body) return body.error();
  auto url = string_field(*body, "url");
  if (!url) {
    return api_error(400, request, "/api/a2a/send", "Missing url",
                     "JSON body must include string 'url'.");
  }
  auto message = string_field(*body, "message");
  if (!message) {
    return api_error(400, request, "/api/a2a/send", "Missing message",
                     "JSON body must include string 'message'.");
  }
  a2a::A2aClientOptions options;
  options.allowed_hosts = allowed_hosts(*state);
  auto task = a2a::send_a2a_task(*url, *message, string_field(*body, "session_id"), options);
  if (!task) {
    return api_error(502, request, "/api/a2a/send", "A2A send failed", task.error().text(),
                     "Verify the remote agent URL and protocol compatibility.");
  }
  return task_reply(200, *task);
}

Response get_api_a2a_tasks_id_status(const std::shared_ptr<AppState>& state, Request& request) {
  constexpr std::string_view kPath = "/api/a2a/tasks/:id/status";
  auto url = query_param(request, "url");
  if (!url) {
    return api_error(400, request, std::string(kPath), "Missing url parameter",
                     "Query string must include 'url' for the remote agent.");
  }
  const auto fail = [&](std::string detail) {
    return api_error(502, request, std::string(kPath), "External task status failed",
                     std::move(detail), "Verify task_id and remote agent availability.");
  };
  auto checked = runtime::web::check_url_ssrf(*url, allowed_hosts(*state));
  if (!checked) return fail("A2A get_task failed: " + checked.error().text());
  const nlohmann::json rpc = {{"jsonrpc", "2.0"},
                              {"id", 1},
                              {"method", "tasks/get"},
                              {"params", {{"id", request.path_params["id"]}}}};
  base::HttpRequest call;
  call.method = "POST";
  call.url = checked->url;
  call.resolve = checked->resolve_entries();
  call.headers = {{"Content-Type", "application/json"}};
  call.body = rpc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  call.timeout = std::chrono::seconds(30);
  call.max_body_bytes = a2a::kA2aMaxBodyBytes;
  const std::string target = call.url;
  auto response = base::http_request(std::move(call));
  // Told as the other agent-to-agent requests tell a request that brought no answer.
  if (!response)
    return fail("A2A get_task failed: " + request_failure_text(response.error(), target));
  auto parsed = document::parse_json(response->body);
  if (!parsed) return fail("Invalid A2A response: " + parsed.error().json_text());
  const nlohmann::json answer = document::to_json(*parsed);
  if (!answer.is_object() || !answer.contains("result")) return fail("Empty A2A response");
  auto task = a2a::read_a2a_task(answer["result"]);
  if (!task) return fail("Invalid A2A task: " + task.error().text());
  return task_reply(200, *task);
}

}  // namespace velmiros::api
