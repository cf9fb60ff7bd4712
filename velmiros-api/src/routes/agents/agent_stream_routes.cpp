// POST /api/agents/{id}/message/stream: one user turn whose reply, tool calls, phases and usage
// reach the client as server-sent events while the turn runs. The turn does not depend on the
// client: one that hangs up misses the rest of the stream, and the turn still finishes and is
// stored, as the plain message route's would be.
#include <atomic>

#include <nlohmann/json.hpp>

#include "routes/agent_route_helpers.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/routes/agents/agent_manage_routes.hpp"
#include "velmiros/api/routes/agents/agent_routes.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/turns/chat_message.hpp"
#include "velmiros/kernel/uploads/upload_transcription.hpp"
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
const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::routes");
  return instance;
}

// The reply of one streamed message. It starts when the turn first has something to say, so
// that a turn that fails before that, or is refused at shutdown, is answered with its error;
// the turn waits on the agent's lane without holding an HTTP worker.
class StreamStart : public std::enable_shared_from_this<StreamStart> {
 public:
  StreamStart(ReplySink sink, std::string request_id, std::string id_text)
      : sink_(std::move(sink)), request_id_(std::move(request_id)), id_text_(std::move(id_text)) {}

  // The turn's stop: the server shuts down while it streams.
  std::stop_token turn_stop() { return give_up_.get_token(); }
  void take_receiver(runtime::StreamEventReceiver receiver) {
    receiver_ = std::make_shared<runtime::StreamEventReceiver>(std::move(receiver));
  }

  void begin_stream() {
    if (!answered_.exchange(true)) stream_reply();
  }

  void end(const kernel::KernelOpResult<kernel::TurnReport>& outcome) {
    if (answered_.exchange(true)) return;
    if (!outcome && outcome.error().error.kind == kernel::KernelErrorKind::ShuttingDown &&
        !outcome.error().boot_failed) {
      return sink_(routes::turn_refusal(kernel::TurnRefusal::shutting_down, request_id_,
                                        kStreamPath, id_text_));
    }
    if (!outcome) {
      logger().warn("Streaming message failed for agent " + id_text_ + ": " +
                    outcome.error().text());
      return sink_(api_error(500, request_id_, std::string(kStreamPath), "Streaming message failed",
                             outcome.error().text(),
                             "Check agent logs and LLM provider configuration."));
    }
    stream_reply();  // a turn that ended without a single event: its stream is empty
  }

  void refuse(kernel::TurnRefusal why) {
    if (answered_.exchange(true)) return;
    sink_(routes::turn_refusal(why, request_id_, kStreamPath, id_text_));
  }

 private:
  void stream_reply() {
    Response reply;
    reply.status = 200;
    reply.headers.set("content-type", "text/event-stream");
    reply.headers.set("cache-control", "no-cache");
    reply.stream = [receiver = receiver_, self = shared_from_this()](BodyStream& out,
                                                                     std::stop_token server_stop) {
      self->forward(*receiver, out, std::move(server_stop));
    };
    sink_(std::move(reply));
  }

  // Ends when the turn has sent its last event, the client hung up or stopped reading, or the
  // server shuts down; only the last stops the turn (the kernel stops its turns then as well).
  void forward(runtime::StreamEventReceiver& receiver, BodyStream& out,
               std::stop_token server_stop) {
    bool gone = false;
    auto last_write = std::chrono::steady_clock::now();
    while (!gone) {
      auto next = receiver.recv(kClientCheckEvery, server_stop);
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
        if (next.error() == base::WaitError::stopped) give_up_.request_stop();
        break;
      }
    }
    // A turn still sending finds the channel closed and goes on without its client.
    receiver = {};
  }

  ReplySink sink_;
  std::string request_id_;
  std::string id_text_;
  std::atomic<bool> answered_{false};
  std::stop_source give_up_;
  std::shared_ptr<runtime::StreamEventReceiver> receiver_;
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
      kernel::prepare_chat_turn(state->uploads.get(), entry->manifest.workspace, *body,
                                kernel::media_transcriber(core->media_engine()));
  if (turn.message.size() > kMaxMessageBytes) {
    return api_error(413, request, std::string(kStreamPath), "Message too large",
                     "Message exceeds 65536 bytes.",
                     "Shorten the prompt or split attachments across turns.");
  }

  if (kernel::is_empty_turn(turn)) {
    return routes::empty_message(request.request_id.value_or("unknown"), kStreamPath);
  }

  std::weak_ptr<kernel::Kernel> weak_core = core;
  return Response::later([weak_core, agent = *id, turn = std::move(turn),
                          request_id = request.request_id.value_or("unknown"),
                          id_text](ReplySink sink) mutable {
    auto start = std::make_shared<StreamStart>(std::move(sink), request_id, id_text);
    auto core = weak_core.lock();
    if (!core) return start->refuse(kernel::TurnRefusal::shutting_down);
    turn.stop = start->turn_stop();
    // Weak: the sender holds this callback, and the reply's stream holds the receiver.
    auto channel = runtime::StreamChannel::make(64, [weak = std::weak_ptr(start)] {
      if (auto held = weak.lock()) held->begin_stream();
    });
    start->take_receiver(std::move(channel.receiver));
    auto filed = core->submit_agent_message_streaming(
        agent, std::move(turn), std::move(channel.sender),
        [start](kernel::KernelOpResult<kernel::TurnReport> outcome) { start->end(outcome); });
    if (!filed) start->refuse(filed.error());
  });
}

}  // namespace velmiros::api
