// The served MCP endpoint's and the webhook routes' handlers: one JSON-RPC message per request,
// the wake event and the agent turn, each behind the bearer token.
#include "velmiros/api/routes/hooks/hook_routes.hpp"

#include <nlohmann/json.hpp>

#include "routes/agent_request_records.hpp"
#include "routes/agent_route_helpers.hpp"
#include "routes/kernel_error_replies.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/auth/token_checks.hpp"
#include "velmiros/api/routes/api_records.hpp"
#include "velmiros/api/routes/request_checks.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/turns/turn_answer.hpp"
#include "velmiros/runtime/mcp/mcp_server.hpp"
#include "velmiros/runtime/tool_runner/tool_catalogue.hpp"
#include "velmiros/types/events/webhook.hpp"

namespace velmiros::api {
namespace {

// The instance is a function-local static, so it is built on the first call and shared by later
// ones; C++ makes that first construction happen once even when requests race.
const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::routes");
  return instance;
}

using Json = nlohmann::json;

constexpr std::string_view kWakePath = "/hooks/wake";
constexpr std::string_view kAgentPath = "/hooks/agent";

// A JSON-RPC notification: a method and no id. It gets no reply body.
bool is_notification(const Json& body) {
  // An `id` of any value, null included, makes the message a request that is owed a reply. So
  // `{"method":"notifications/initialized"}` is a notification, but the same object with `"id":
  // null` is not.
  if (!body.is_object() || body.contains("id")) return false;
  auto method = body.find("method");
  return method != body.end() && method->is_string() &&
         method->get<std::string>().starts_with("notifications/");
}

// The first two checks of both webhooks: the section switched on, then the token.
std::optional<Response> hook_gate(const kernel::Kernel& core, const Request& request,
                                  std::string_view path) {
  // Returns the refusal to send, or nullopt to let the handler go on. The enabled check comes
  // first, so a switched-off section answers 404 whatever token was sent. The caller must hold the
  // kernel, since both checks read its config.
  const auto& hooks = core.config().webhook_triggers;
  if (!hooks || !hooks->enabled) {
    return api_error(404, request, std::string(path), "Webhook triggers not enabled",
                     "Enable webhook_triggers in config and restart.");
  }
  if (!check_hook_token(request.headers, hooks->token_env)) {
    return api_error(401, request, std::string(path), "Invalid or missing token",
                     "Provide Authorization: Bearer <token> matching the configured env.");
  }
  return std::nullopt;
}

}  // namespace

Response post_mcp(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = json_body_value(request);
  if (!body) return body.error();
  auto core = routes::kernel_of(state);
  if (!core) {
    return routes::kernel_gone_response(request, "/mcp");
  }
  const auto tools = core->served_tool_definitions();
  // This comes after the kernel check, so a notification sent while the kernel is gone gets that
  // error and not the empty 202.
  if (is_notification(*body)) return Response::text(202, "");
  // A missing or non-string method becomes an empty string and falls through to answer_mcp_request
  // below, which then words the reply. The type checks come first because indexing a JSON array or
  // scalar by key throws.
  const auto method = body->is_object() && body->contains("method") && (*body)["method"].is_string()
                          ? (*body)["method"].get<std::string>()
                          : std::string();
  Json reply;
  const auto* params = body->is_object() && body->contains("params") ? &(*body)["params"] : nullptr;
  const std::string called =
      params && params->is_object() && params->contains("name") && (*params)["name"].is_string()
          ? (*params)["name"].get<std::string>()
          : std::string();
  // True only for a named tool that belongs to a known family and cannot run outside an agent's
  // turn. An unknown name has no family, so it is left for mcp_tool_call_reply to answer.
  const bool turn_only = !called.empty() && !runtime::tool_family(called).empty() &&
                         !runtime::builtin_tool_runs_outside_turn(called);
  if (method == "tools/call" && turn_only) {
    // A tool error, as a client shows it to its model: what the tool needs, not a fault of the
    // protocol.
    std::optional<Json> id;
    // An absent id stays nullopt, which keeps it apart from an id that was sent as null.
    if (body->contains("id")) id = (*body)["id"];
    reply = runtime::rpc_result_reply(
        std::move(id),
        {{"content",
          Json::array({{{"type", "text"}, {"text", runtime::turn_only_tool_refusal(called)}}})},
         {"isError", true}});
  } else if (method == "tools/call") {
    // The callback borrows the local `core` by reference, so it may be used only while this call
    // runs and must not be stored.
    reply = runtime::mcp_tool_call_reply(*body, tools,
                                         [&core](const std::string& name, const Json& arguments) {
                                           return core->run_served_tool(name, arguments);
                                         });
  } else {
    reply = runtime::answer_mcp_request(*body, tools);
  }
  return Response::json(200, reply.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Response post_hooks_wake(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = routes::read_body<WakePayload>(request);
  // The body is parsed first, then the kernel is fetched, because hook_gate needs the kernel's
  // config. Text validation and publishing follow only once the gate has passed.
  if (!body) return std::move(body.error());
  const std::string mode = body->mode == WakeMode::Now ? "now" : "next_heartbeat";
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, kWakePath);
  if (auto refused = hook_gate(*core, request, kWakePath)) return *refused;
  const std::string wake_text = std::move(body->text);
  // Despite its name, `invalid` holds a result that is false when the text was refused; its error
  // carries the reason sent back.
  if (auto invalid = types::validate_webhook_text(wake_text); !invalid) {
    return api_error(400, request, std::string(kWakePath), "Invalid payload",
                     invalid.error().message);
  }
  auto handle = core->agents().handle_for(std::nullopt);
  auto published = handle->publish_event(
      "webhook.wake", Json{{"mode", mode}, {"source", "webhook"}, {"text", wake_text}});
  if (!published) {
    logger().warn("Webhook wake event publish failed: " + published.error().text());
    return api_error(500, request, std::string(kWakePath), "Event publish failed",
                     published.error().text());
  }
  return Response::json(200, Json{{"mode", mode}, {"status", "accepted"}}.dump());
}

Response post_hooks_agent(const std::shared_ptr<AppState>& state, Request& request) {
  auto payload = routes::read_body<types::AgentHookPayload>(request);
  if (!payload) return std::move(payload.error());
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, kAgentPath);
  if (auto refused = hook_gate(*core, request, kAgentPath)) return *refused;
  // Here a set value means refusal, the opposite sense of the text check in the wake handler.
  if (auto invalid = validate_hook_agent_payload(*payload)) {
    return api_error(400, request, std::string(kAgentPath), "Invalid payload", *invalid);
  }
  // The agent is chosen in a fixed order: no agent given takes the first in the registry's
  // summaries, text that parses as a UUID is taken as an id, and other text is looked up as a
  // name. An id is not looked up here, so an unknown one is met only when the message is
  // submitted.
  kernel::AgentId agent;
  if (!payload->agent) {
    auto agents = core->agents().registry().summaries();
    if (agents->empty()) {
      return api_error(404, request, std::string(kAgentPath), "No agents available",
                       "Spawn an agent before calling this webhook.");
    }
    agent = agents->front().id;
  } else if (auto id = base::parse_uuid(*payload->agent)) {
    agent = *id;
  } else if (auto entry = core->agents().registry().find_agent_entry_by_name(*payload->agent)) {
    agent = entry->id;
  } else {
    return api_error(404, request, std::string(kAgentPath), "Agent not found",
                     "No agent matches `" + *payload->agent + "`.",
                     "Use GET /api/agents to list agents.");
  }
  kernel::MessageRequest turn;
  turn.message = payload->message;
  // The id is copied because the reply is produced later, when the request may no longer exist.
  const std::string request_id = request.request_id.value_or("unknown");
  // A weak pointer keeps a pending reply from holding the kernel alive through shutdown; it is
  // locked again when the callback runs.
  std::weak_ptr<kernel::Kernel> weak_core = core;
  // The callback is mutable because it moves `turn` out when submitting, so it can start the turn
  // only once.
  return Response::later([weak_core, agent, turn = std::move(turn),
                          request_id](ReplySink sink) mutable {
    // Every outcome goes through this one function: a finished turn, a failed one, a kernel that
    // is shutting down and a turn that could not be filed. It captures by value because a copy
    // lives on in the completion callback after this lambda has returned.
    auto finish = [agent, request_id, sink](const kernel::KernelOpResult<kernel::TurnReport>& r) {
      if (!r) {
        return sink(api_error(500, request_id, std::string(kAgentPath), "Agent execution failed",
                              r.error().text()));
      }
      const auto& result = r->result;
      // The reply text may hold bytes that are not valid UTF-8. With the `replace` handler dump
      // substitutes them, where the default handler would throw and no reply would reach the sink.
      sink(Response::json(200, Json{{"agent_id", base::to_string(agent)},
                                    {"response", result.response},
                                    {"status", "completed"},
                                    {"turn_outcome", std::string(kernel::classify_placeholder_reply(
                                                         result.response, result.silent))},
                                    {"usage",
                                     {{"input_tokens", result.total_usage.input_tokens},
                                      {"output_tokens", result.total_usage.output_tokens}}}}
                                   .dump(-1, ' ', false, Json::error_handler_t::replace)));
    };
    auto core = weak_core.lock();
    if (!core) {
      return finish(std::unexpected(kernel::KernelOpError(
          kernel::KernelError::of(kernel::KernelErrorKind::ShuttingDown, "Shutdown in progress"))));
    }
    // Filing only starts the turn; the reply is sent when the completion callback runs. If filing
    // is refused, the branch below answers instead, so the sink must not also be called by the
    // refused submission.
    auto filed = core->submit_agent_message(
        agent, std::move(turn),
        [finish](kernel::KernelOpResult<kernel::TurnReport> report) { finish(report); });
    if (!filed) {
      finish(std::unexpected(kernel::KernelOpError(
          kernel::KernelError::internal("the agent's turn could not be started"))));
    }
  });
}

}  // namespace velmiros::api
