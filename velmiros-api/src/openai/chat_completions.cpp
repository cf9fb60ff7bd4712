// POST /v1/chat/completions and GET /v1/models. The endpoint keeps no conversation of its own:
// the last user message's text is one turn of the agent, whose own session is the history.
#include "velmiros/api/openai/chat_completions.hpp"

#include <chrono>
#include <future>
#include <thread>

#include "routes/kernel_error_replies.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/turn_state/message_dispatch.hpp"
#include "velmiros/kernel/turns/turn_answer.hpp"

namespace velmiros::api::openai {
namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::openai_compat");
  return instance;
}

constexpr std::string_view kModelPrefix = "marlquin:";
using routes::kAgentFailed;
// A comment line keeps an idle stream open through proxies and client time-outs.
constexpr std::string_view kKeepAlive = ":\n\n";
constexpr auto kKeepAliveEvery = std::chrono::seconds(15);
// How often a waiting stream looks whether its client is still there.
constexpr auto kClientCheckEvery = std::chrono::milliseconds(250);

// Whole seconds since the epoch; 0 for a clock that reads earlier.
std::uint64_t unix_seconds_now() {
  const std::int64_t now = base::now_unix_seconds();
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

Response oai_error(unsigned status, std::string_view message, std::string_view type,
                   std::optional<std::string> code = std::nullopt) {
  return Response::json(status, oai_error_json(message, type, code));
}

void log_agent_error(const std::string& error) {
  logger().warn("OpenAI compat: agent error: " + error);
}

// A streamed answer's turn, filed on the agent's lane before the stream starts. The turn does
// not depend on its client: one that goes away misses the rest of the answer, and the turn
// still finishes and is stored. Only a server that shuts down stops it.
struct StreamedTurn {
  std::stop_source stop;
  runtime::StreamEventReceiver receiver;
  std::promise<std::optional<std::string>> ended;  // the kernel error's text, if any
  std::future<std::optional<std::string>> outcome = ended.get_future();
};

// The body of one streamed answer: each event of the turn becomes a chunk. A turn that fails
// ends the stream with an error event in place of the "stop" chunk, so that a client never
// takes a fragment for a whole answer, and then with the end marker.
void forward_completion_stream(StreamedTurn& turn, const std::string& model,
                               const std::string& completion_id, std::uint64_t created,
                               BodyStream& out, std::stop_token server_stop) {
  auto chunk = [&](const ChatCompletionDelta& delta, std::optional<std::string> finish) {
    return sse_event(chunk_json(completion_id, created, model, delta, finish));
  };
  ChatCompletionDelta role;
  role.role = "assistant";
  bool gone = !out.write(chunk(role, std::nullopt));
  CompletionChunker chunker;
  auto last_write = std::chrono::steady_clock::now();
  while (!gone) {
    auto event = turn.receiver.recv(
        std::chrono::duration_cast<std::chrono::milliseconds>(kClientCheckEvery), server_stop);
    if (!event) {
      if (event.error() == base::WaitError::closed) break;
      if (event.error() == base::WaitError::stopped) {
        turn.stop.request_stop();
        return;
      }
      if (out.client_gone()) {
        gone = true;
        break;
      }
      if (std::chrono::steady_clock::now() - last_write >= kKeepAliveEvery) {
        gone = !out.write(kKeepAlive);
        last_write = std::chrono::steady_clock::now();
      }
      continue;
    }
    if (auto delta = chunker.delta_for(*event)) {
      gone = !out.write(chunk(*delta, std::nullopt));
      last_write = std::chrono::steady_clock::now();
    }
  }
  // Nobody reads the answer any more; the turn goes on without its client.
  if (gone) return;
  // The channel closed: the turn has ended and its outcome follows at once.
  const std::optional<std::string> error = turn.outcome.get();
  if (error) {
    log_agent_error(*error);
    out.write(sse_event(oai_error_json(kAgentFailed, "server_error")));
  } else {
    out.write(chunk(ChatCompletionDelta{}, "stop"));
  }
  out.write(sse_event("[DONE]"));
}

std::optional<ResolvedAgent> entry_agent(const std::optional<kernel::AgentEntry>& entry) {
  if (!entry) return std::nullopt;
  return ResolvedAgent{entry->id, entry->name};
}

}  // namespace

std::optional<ResolvedAgent> resolve_agent_for_model(const kernel::Kernel& kernel,
                                                     std::string_view model) {
  const auto& registry = kernel.agents().registry();
  if (model.starts_with(kModelPrefix)) {
    if (auto found =
            entry_agent(registry.find_agent_entry_by_name(model.substr(kModelPrefix.size()))))
      return found;
  }
  if (auto id = base::parse_uuid_any_form(model)) {
    if (auto found = entry_agent(registry.agent_entry_snapshot(*id))) return found;
  }
  return entry_agent(registry.find_agent_entry_by_name(model));
}

std::optional<types::ContentBlock> convert_content_part(const OaiContentPart& part) {
  if (const auto* text = std::get_if<OaiContentPart::Text>(&part.value)) {
    return types::ContentBlock{types::ContentBlock::Text{text->text, std::nullopt}};
  }
  const auto& url = std::get<OaiContentPart::ImageUrl>(part.value).image_url.url;
  std::string_view rest = url;
  if (!rest.starts_with("data:")) return std::nullopt;
  rest.remove_prefix(5);
  auto comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view media_type = rest.substr(0, comma);
  if (media_type.ends_with(";base64")) media_type.remove_suffix(7);
  return types::ContentBlock{
      types::ContentBlock::Image{std::string(media_type), std::string(rest.substr(comma + 1))}};
}

std::optional<types::Message> convert_oai_message(const OaiMessage& message) {
  types::Message out;
  out.role = message.role == "system"      ? types::Role::system
             : message.role == "assistant" ? types::Role::assistant
                                           : types::Role::user;
  if (const auto* text = std::get_if<std::string>(&message.content)) {
    out.content = *text;
    return out;
  }
  const auto* parts = std::get_if<std::vector<OaiContentPart>>(&message.content);
  if (!parts) return std::nullopt;
  std::vector<types::ContentBlock> blocks;
  for (const auto& part : *parts) {
    if (auto block = convert_content_part(part)) blocks.push_back(std::move(*block));
  }
  if (blocks.empty()) return std::nullopt;
  out.content = std::move(blocks);
  return out;
}

std::string message_content_text(const types::MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return *text;
  std::string out;
  for (const auto& block : std::get<std::vector<types::ContentBlock>>(content)) {
    if (const auto* text = std::get_if<types::ContentBlock::Text>(&block.value)) out += text->text;
  }
  return out;
}

std::optional<ChatCompletionDelta> CompletionChunker::delta_for(const runtime::StreamEvent& event) {
  namespace ev = runtime::stream_events;
  ChatCompletionDelta delta;
  if (const auto* text = std::get_if<ev::TextDelta>(&event)) {
    delta.content = text->text;
    return delta;
  }
  if (const auto* start = std::get_if<ev::ToolUseStart>(&event)) {
    ToolCallDelta call;
    call.index = tool_call_index_++;
    call.id = start->id;
    call.type = "function";
    call.function.name = start->name;
    call.function.arguments = "";
    delta.tool_calls = std::vector<ToolCallDelta>{std::move(call)};
    return delta;
  }
  if (const auto* input = std::get_if<ev::ToolInputDelta>(&event)) {
    ToolCallDelta call;
    call.index = tool_call_index_ == 0 ? 0 : tool_call_index_ - 1;
    call.function.arguments = input->text;
    delta.tool_calls = std::vector<ToolCallDelta>{std::move(call)};
    return delta;
  }
  if (const auto* complete = std::get_if<ev::ContentComplete>(&event)) {
    if (complete->stop_reason == runtime::StopReason::ToolUse) tool_call_index_ = 0;
  }
  return std::nullopt;
}

std::string sse_event(std::string_view data) {
  std::string out = "data: ";
  out += data;
  out += "\n\n";
  return out;
}

Response post_v1_chat_completions(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = read_chat_completion_request(request.headers.first("content-type"), request.body);
  if (!body) return Response::text(body.error().status, body.error().text);
  auto core = state->kernel->core.lock();
  std::optional<ResolvedAgent> agent;
  if (core) agent = resolve_agent_for_model(*core, body->model);
  if (!agent) {
    return oai_error(404, "No agent found for model '" + body->model + "'", "invalid_request_error",
                     "model_not_found");
  }
  std::optional<types::Message> last_user;
  std::vector<types::Message> messages;
  for (const auto& message : body->messages) {
    if (auto converted = convert_oai_message(message)) messages.push_back(std::move(*converted));
  }
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == types::Role::user) {
      last_user = *it;
      break;
    }
  }
  std::string user_text = last_user ? message_content_text(last_user->content) : std::string();
  if (user_text.empty()) {
    return oai_error(400, "No user message found in request", "invalid_request_error",
                     "missing_message");
  }
  const std::string completion_id = "chatcmpl-" + base::to_string(base::new_uuid_v4());
  const std::uint64_t created = unix_seconds_now();

  if (body->stream) {
    // The kernel refuses a turn of an agent that has left the registry before anything runs.
    if (!core->agents().registry().agent_entry_snapshot(agent->id)) {
      return oai_error(500,
                       "Streaming setup failed: " +
                           kernel::KernelError::agent_not_found(base::to_string(agent->id)).text(),
                       "server_error");
    }
    auto turn = std::make_shared<StreamedTurn>();
    auto channel = runtime::StreamChannel::make(64);
    turn->receiver = std::move(channel.receiver);
    kernel::MessageRequest turn_request;
    turn_request.message = user_text;
    turn_request.stop = turn->stop.get_token();
    auto filed = core->submit_agent_message_streaming(
        agent->id, std::move(turn_request), std::move(channel.sender),
        [weak = std::weak_ptr(turn)](kernel::KernelOpResult<kernel::TurnReport> report) {
          std::optional<std::string> error;
          if (!report) error = report.error().text();
          // The stream holds the turn while it waits for this outcome.
          if (auto held = weak.lock()) held->ended.set_value(std::move(error));
        });
    if (!filed) {
      if (filed.error() == kernel::TurnRefusal::queue_full) {
        return oai_error(429, "Agent busy", "rate_limit_error");
      }
      return oai_error(503, "Daemon shutting down", "server_error");
    }
    Response response;
    response.status = 200;
    response.headers.set("Content-Type", "text/event-stream");
    response.headers.set("Cache-Control", "no-cache");
    response.stream = [turn, model = agent->name, completion_id, created](BodyStream& out,
                                                                          std::stop_token stop) {
      forward_completion_stream(*turn, model, completion_id, created, out, std::move(stop));
    };
    return response;
  }

  // The turn runs on the kernel's turn executor; this worker returns at once and the answer
  // is written when the turn ends.
  // As with a streamed answer, the turn does not depend on its client: one that leaves misses
  // the answer, and the turn still finishes and is stored.
  kernel::MessageRequest turn;
  turn.message = user_text;
  std::weak_ptr<kernel::Kernel> weak_core = core;
  return Response::later([weak_core, id = agent->id, model = agent->name, completion_id, created,
                          turn = std::move(turn)](ReplySink sink) mutable {
    auto core = weak_core.lock();
    if (!core) return sink(oai_error(503, "Daemon shutting down", "server_error"));
    auto filed = core->submit_agent_message(
        id, std::move(turn),
        [sink, model, completion_id, created](kernel::KernelOpResult<kernel::TurnReport> report) {
          if (!report) {
            log_agent_error(report.error().text());
            const auto& row = routes::kernel_error_reply(routes::kCompletionsPath, report.error());
            return sink(oai_error(row.status, row.error, "server_error"));
          }
          const auto& result = report->result;
          ChatCompletionResponse answer;
          answer.id = completion_id;
          answer.created = created;
          answer.model = model;
          answer.content = kernel::strip_think_tags(result.response);
          answer.usage.prompt_tokens = result.total_usage.input_tokens;
          answer.usage.completion_tokens = result.total_usage.output_tokens;
          answer.usage.total_tokens = answer.usage.prompt_tokens + answer.usage.completion_tokens;
          sink(Response::json(200, chat_completion_json(answer)));
        });
    if (!filed) {
      if (filed.error() == kernel::TurnRefusal::queue_full) {
        return sink(oai_error(429, "Agent busy", "rate_limit_error"));
      }
      sink(oai_error(503, "Daemon shutting down", "server_error"));
    }
  });
}

Response get_v1_models(const std::shared_ptr<AppState>& state, Request&) {
  std::vector<ModelInfo> models;
  if (auto core = state->kernel->core.lock()) {
    const auto entries = core->agents().registry().summaries();
    const std::uint64_t created = unix_seconds_now();
    for (const auto& entry : *entries) {
      models.push_back({std::string(kModelPrefix) + entry.name, created, "marlquin"});
    }
  }
  return Response::json(200, model_list_json(models));
}

}  // namespace velmiros::api::openai
