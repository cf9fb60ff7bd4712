// POST /api/agents/{id}/message/stream: one user turn whose reply, tool calls, phases and usage
// reach the client as server-sent events while the turn runs. A client that hangs up stops the
// turn: it gives up on the reply, so nothing the turn would do next runs unseen.
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "routes/agent_route_helpers.hpp"
#include "velmiros/api/agent_manage_routes.hpp"
#include "velmiros/api/agent_routes.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/base/log.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/turns/chat_message.hpp"
#include "velmiros/runtime/llm/stream_event.hpp"

namespace velmiros::api {

namespace {

namespace ev = runtime::stream_events;

// One stream event as its server-sent event, or the ": skip" comment for kinds not sent.
std::string message_stream_sse_event(const runtime::StreamEvent& event) {
  const auto named = [](std::string_view name, const nlohmann::json& data) {
    std::string text;
    try {
      text = data.dump();
    } catch (const nlohmann::json::exception&) {
      return std::string("data: error\n\n");
    }
    return "event: " + std::string(name) + "\ndata: " + text + "\n\n";
  };
  static const std::string kSkip = ": skip\n\n";
  return std::visit(
      [&](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::TextDelta>) {
          return named("chunk", {{"content", e.text}, {"done", false}});
        } else if constexpr (std::is_same_v<E, ev::ToolUseStart>) {
          return named("tool_use", {{"id", e.id}, {"tool", e.name}});
        } else if constexpr (std::is_same_v<E, ev::ToolInputDelta>) {
          return e.text.empty() ? kSkip : named("tool_input_delta", {{"delta", e.text}});
        } else if constexpr (std::is_same_v<E, ev::ToolUseEnd>) {
          return named(
              "tool_input",
              {{"id", e.id}, {"input", clone_json_depth_limited(e.input)}, {"tool", e.name}});
        } else if constexpr (std::is_same_v<E, ev::ContentComplete>) {
          nlohmann::json usage = nlohmann::json::object();
          usage["input_tokens"] = e.usage.input_tokens;
          usage["output_tokens"] = e.usage.output_tokens;
          return named("done", {{"done", true}, {"usage", usage}});
        } else if constexpr (std::is_same_v<E, ev::PhaseChange>) {
          return named("phase", {{"detail", e.detail ? nlohmann::json(*e.detail) : nullptr},
                                 {"phase", e.phase}});
        } else if constexpr (std::is_same_v<E, ev::ToolResultReady>) {
          return named(
              "tool_result",
              {{"id", e.id}, {"is_error", e.is_error}, {"result", e.content}, {"tool", e.name}});
        } else if constexpr (std::is_same_v<E, ev::VeskRuntimeTelemetry>) {
          return named("vesk_runtime_telemetry", clone_json_depth_limited(e.telemetry));
        } else {
          return kSkip;
        }
      },
      event);
}

constexpr std::string_view kStreamPath = "/api/agents/:id/message/stream";
constexpr auto kKeepAlive = std::chrono::seconds(15);
// How often a quiet stream looks whether its client is still there.
constexpr auto kClientCheckEvery = std::chrono::milliseconds(250);
const base::Logger kLog{"velmiros_api::routes"};

// The turn on a thread of its own. Dropped unstreamed, it gives up on the turn before it waits.
struct RunningTurn {
  std::stop_source give_up;  // the client went away
  std::jthread thread;
  ~RunningTurn() {
    give_up.request_stop();
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

Response post_api_agents_id_message_stream(const std::shared_ptr<AppState>& state,
                                           Request& request) {
  auto body = read_message_body(request);
  if (!body) return std::move(body.error());
  const std::string& id_text = routes::id_param(request);
  auto id = base::parse_uuid_any_form(id_text);
  if (!id) return routes::invalid_agent_id(request, kStreamPath);
  if (body->message.size() > kMaxMessageBytes) {
    return api_error(413, request, std::string(kStreamPath), "Message too large",
                     "Message exceeds 65536 bytes (64KB).",
                     "Shorten the prompt or split it across multiple messages.");
  }
  auto core = routes::kernel_of(state);
  auto entry = core ? core->agents().registry().agent_entry_snapshot(*id) : std::nullopt;
  if (!entry) {
    return routes::agent_not_registered(
        request, kStreamPath,
        std::string("Spawn an agent or pick a valid id from GET /api/agents."));
  }
  kernel::MessageRequest turn =
      kernel::prepare_chat_turn(state->uploads.get(), entry->manifest.workspace, *body);
  if (turn.message.size() > kMaxMessageBytes) {
    return api_error(413, request, std::string(kStreamPath), "Message too large",
                     "Message exceeds 65536 bytes.",
                     "Shorten the prompt or split attachments across turns.");
  }

  auto channel = runtime::StreamChannel::make(64);
  auto running = std::make_shared<RunningTurn>();
  turn.stop = running->give_up.get_token();
  std::promise<std::optional<std::string>> finished;  // the error text, if any
  auto outcome = finished.get_future();
  running->thread =
      std::jthread([core, agent = *id, turn = std::move(turn), events = std::move(channel.sender),
                    finished = std::move(finished)]() mutable {
        std::optional<std::string> error;
        try {
          auto report = core->send_message_streaming(agent, std::move(turn), std::move(events));
          if (!report) error = report.error().text();
        } catch (const std::exception& e) {
          error = e.what();
        }
        finished.set_value(std::move(error));
      });

  // The reply starts once the kernel took the turn: its first event, or its refusal. A turn
  // still queued behind another after the keep-alive interval starts its stream empty.
  auto receiver = std::make_shared<runtime::StreamEventReceiver>(std::move(channel.receiver));
  auto first = receiver->recv(std::chrono::duration_cast<std::chrono::milliseconds>(kKeepAlive));
  if (!first && first.error() == base::WaitError::closed) {
    auto error = outcome.get();
    running->thread.join();
    if (error) {
      kLog.warn("Streaming message failed for agent " + id_text + ": " + *error);
      return api_error(500, request, std::string(kStreamPath), "Streaming message failed", *error,
                       "Check agent logs and LLM provider configuration.");
    }
  }

  Response reply;
  reply.status = 200;
  reply.headers.set("content-type", "text/event-stream");
  reply.headers.set("cache-control", "no-cache");
  auto pending = first ? std::optional<runtime::StreamEvent>(std::move(*first)) : std::nullopt;
  reply.stream = [receiver, running, pending = std::move(pending)](
                     BodyStream& out, std::stop_token server_stop) mutable {
    // `gone`: the client hung up or stopped reading; the turn is stopped then, so no tool
    // runs unseen after it.
    bool gone = pending && !out.write(message_stream_sse_event(*pending));
    auto last_write = std::chrono::steady_clock::now();
    while (!gone) {
      auto next = receiver->recv(kClientCheckEvery, server_stop);
      if (next) {
        gone = !out.write(message_stream_sse_event(*next));
        last_write = std::chrono::steady_clock::now();
      } else if (next.error() == base::WaitError::timed_out) {
        gone = out.client_gone();
        if (!gone && std::chrono::steady_clock::now() - last_write >= kKeepAlive) {
          gone = !out.write(":\n\n");
          last_write = std::chrono::steady_clock::now();
        }
      } else {
        // Closed: the turn ended and every event went out. Stopped: the server shuts down.
        gone = next.error() == base::WaitError::stopped;
        break;
      }
    }
    if (gone) running->give_up.request_stop();
    *receiver = {};  // a turn still sending finds the channel closed
    if (running->thread.joinable()) running->thread.join();
  };
  return reply;
}

}  // namespace velmiros::api
