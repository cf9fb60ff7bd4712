// Dispatching the chat WebSocket's client frames, and the chat turn: message preparation, the
// kernel's streamed turn relayed by the forwarder, and the summary frame.
#include "velmiros/api/ws/ws_dispatch.hpp"

#include <chrono>
#include <future>
#include <memory>

#include <nlohmann/json.hpp>

#include "velmiros/api/ws/chat_text.hpp"
#include "velmiros/api/ws/stream_forwarder.hpp"
#include "velmiros/api/ws/ws_commands.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/learning/learn_capture.hpp"
#include "velmiros/kernel/turn_state/message_dispatch.hpp"
#include "velmiros/kernel/turns/turn_answer.hpp"
#include "velmiros/kernel/uploads/attached_turn.hpp"
#include "velmiros/kernel/uploads/spoken_reply.hpp"
#include "velmiros/kernel/uploads/upload_transcription.hpp"
#include "velmiros/runtime/loop/reply_directives.hpp"
#include "velmiros/runtime/media/local_voice.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::api {

namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::ws");
  return instance;
}

constexpr double kPressureWindowTokens = 200'000.0;

constexpr std::string_view kNoAssistantText =
    "[No assistant text (0 tokens). The model call did not complete — usually a missing or "
    "invalid provider API key. For OpenRouter: Settings → Providers, or set OPENROUTER_API_KEY "
    "for the daemon. If an error line appears below, that is the real cause.]";

void send(const WsConnectionContext& c, const nlohmann::json& frame) {
  // A send fails only on a connection that is closing; its receive loop then ends the session.
  (void)send_ws_json(c.sender, frame);
}

void send_typing(const WsConnectionContext& c, std::string_view state) {
  send(c, {{"type", "typing"}, {"state", state}});
}

// The frame as an object: text that is no JSON is a message whose content is that text, and
// JSON that is no object has no fields.
nlohmann::json read_frame(std::string_view text) {
  auto parsed = base::parse_json_or_discarded(text);
  if (parsed.is_discarded()) return {{"type", "message"}, {"content", text}};
  if (!parsed.is_object()) return nlohmann::json::object();
  return parsed;
}

std::string frame_type(const nlohmann::json& frame) {
  auto it = frame.find("type");
  if (it != frame.end() && it->is_string()) return it->get<std::string>();
  return "message";
}

std::string text_member(const nlohmann::json& frame, const char* key) {
  auto it = frame.find(key);
  if (it != frame.end() && it->is_string()) return it->get<std::string>();
  return {};
}

bool is_silent_reply(const runtime::ReplyDirectives& directives) {
  std::string_view trimmed = text::trim_white_space(directives.text);
  return trimmed == "NO_REPLY" || text::iequals_ascii(trimmed, "[silent]") || directives.silent;
}

std::string lower_ascii(std::string_view text) {
  return text::to_ascii_lower(text);
}

// The model's image support by the catalog: yes, no, or not listed.
std::optional<bool> model_supports_vision(const kernel::Kernel& kernel, std::string_view model) {
  return kernel.agents().read_model_catalog(
      [&](const runtime::ModelCatalog* catalog) -> std::optional<bool> {
        if (!catalog) return std::nullopt;
        const auto* found = runtime::find_catalog_model(*catalog, model);
        if (!found) return std::nullopt;
        return found->supports_vision;
      });
}

void send_vision_refusal(const WsConnectionContext& c, const std::string& model) {
  send(c, {{"type", "command_result"},
           {"message", "**Vision not supported** — the current model `" + model +
                           "` cannot analyze images. Switch to a vision-capable model (e.g. "
                           "`gemini-2.5-flash`, `claude-sonnet-4-20250514`, `gpt-4o`) with "
                           "`/model <name>` for image analysis."}});
}

// The message and its attachments as the kernel's turn, prepared as the message route prepares
// them. Images for a model that cannot read them are refused: the refusal is sent and gives
// nothing.
std::optional<kernel::MessageRequest> prepare_message(
    const WsConnectionContext& c, kernel::Kernel& core, const std::string& text,
    const std::vector<kernel::AttachmentRef>& attachments) {
  if (attachments.empty()) {
    kernel::MessageRequest turn;
    turn.message = text;
    return turn;
  }
  if (!c.state->uploads) {
    // No upload store: no attachment can be read, and audio cannot be heard.
    for (const auto& a : attachments) {
      if (lower_ascii(a.content_type).starts_with("audio/")) {
        send(c, ws_error_frame(kVoiceInputUnavailable));
        return std::nullopt;
      }
    }
    kernel::MessageRequest turn;
    turn.message = text;
    return turn;
  }
  kernel::UploadRegistry& uploads = *c.state->uploads;
  auto entry = core.agents().registry().agent_entry_snapshot(c.agent);
  std::optional<std::filesystem::path> workspace;
  if (entry) workspace = entry->manifest.workspace;
  // Audio without a stored transcript is heard now; what still cannot be heard is left to the
  // agent's transcription tool through the voice notes.
  auto turn = kernel::prepare_attached_turn(uploads, text, attachments, workspace,
                                            kernel::media_transcriber(core.media_engine()));
  if (turn.content_blocks) {
    const std::string model = entry ? entry->manifest.model.model : std::string();
    if (model_supports_vision(core, model) != true) {
      send_vision_refusal(c, model);
      return std::nullopt;
    }
  }
  return turn;
}

void add_optional_fields(nlohmann::json& frame, const WsTurnSummary& s,
                         const std::optional<std::string>& skill_draft) {
  if (skill_draft) frame["skill_draft_path"] = *skill_draft;
  if (s.compression_savings_pct != 0) frame["compression_savings_pct"] = s.compression_savings_pct;
  if (s.compressed_input) frame["compressed_input"] = *s.compressed_input;
  // A NaN or infinite score is written as null.
  if (s.compression_semantic_score)
    frame["compression_semantic_score"] = *s.compression_semantic_score;
  if (s.adaptive_confidence) frame["adaptive_confidence"] = *s.adaptive_confidence;
  if (s.eco_counterfactual) frame["eco_counterfactual"] = *s.eco_counterfactual;
  if (s.prompt_receipt) frame["graph_memory_receipt"] = *s.prompt_receipt;
  if (s.adaptive_eco_effective_mode)
    frame["adaptive_eco_effective_mode"] = *s.adaptive_eco_effective_mode;
  if (s.adaptive_eco_recommended_mode) {
    frame["adaptive_eco_recommended_mode"] = *s.adaptive_eco_recommended_mode;
  }
  if (s.adaptive_eco_reason_codes)
    frame["adaptive_eco_reason_codes"] = *s.adaptive_eco_reason_codes;
}

struct KernelTurnResult {
  std::optional<kernel::KernelOpError> error;
  std::string error_text;  // the error's text (a throw in the turn is an internal error)
};

// The refusal of a message while the agent's lane is full.
std::string agent_busy_text() {
  return "Agent busy: " + std::to_string(kernel::kTurnQueueLimit) +
         " messages are already waiting or running for this agent. Wait for its replies, then "
         "send again.";
}

void run_chat_turn(const WsConnectionContext& c, const nlohmann::json& frame,
                   std::stop_token stop) {
  // 1-4: the content, checked and cleaned.
  auto content = frame.find("content");
  if (content == frame.end() || !content->is_string() ||
      text::trim_white_space(content->get_ref<const std::string&>()).empty()) {
    send(c, ws_error_frame("Missing or empty 'content' field"));
    return;
  }
  std::vector<kernel::AttachmentRef> attachments;
  if (auto it = frame.find("attachments"); it != frame.end())
    attachments = read_attachment_refs(*it);
  bool voice_reply = false;
  if (auto it = frame.find("voice_reply"); it != frame.end() && it->is_boolean()) {
    voice_reply = it->get<bool>();
  }
  std::string text = sanitize_ws_content(content->get_ref<const std::string&>());
  if (text.empty()) {
    send(c, ws_error_frame("Message content is empty after sanitization"));
    return;
  }
  auto core = c.state->kernel->core.lock();
  if (!core) {
    send(c, ws_error_frame(friendly_error_message(
                kernel::KernelError::of(kernel::KernelErrorKind::ShuttingDown))));
    return;
  }

  // 5: attachments.
  auto prepared = prepare_message(c, *core, text, attachments);
  if (!prepared) return;
  // The [learn] capture reads the user's own words, as the message route's does: the prepared
  // text may open with the voice context block, ahead of the directive.
  const std::string& user_text = text;

  // 6-9: the streamed turn, filed on the agent's lane: behind the agent's other turns, within
  // the lane's limit, refused at shutdown. It runs on the kernel's turn executor; this thread
  // relays its events.
  auto channel = runtime::StreamChannel::make(64);
  std::stop_source turn_stop;
  prepared->stop = turn_stop.get_token();
  auto finished = std::make_shared<std::promise<KernelTurnResult>>();
  auto outcome = finished->get_future();
  auto filed = core->submit_agent_message_streaming(
      c.agent, std::move(*prepared), std::move(channel.sender),
      [finished](kernel::KernelOpResult<kernel::TurnReport> report) {
        KernelTurnResult result;
        if (!report) {
          result.error_text = report.error().text();
          result.error = std::move(report.error());
        }
        finished->set_value(std::move(result));
      });
  if (!filed) {
    send(c, ws_error_frame(filed.error() == kernel::TurnRefusal::queue_full
                               ? agent_busy_text()
                               : friendly_error_message(kernel::KernelError::of(
                                     kernel::KernelErrorKind::ShuttingDown))));
    return;
  }
  send_typing(c, "start");
  const auto started = std::chrono::steady_clock::now();
  WsTurnSummary summary = ws_stream_forwarder(channel.receiver, c.sender, c.verbosity, stop);
  channel.receiver = {};  // a turn still sending finds the channel closed
  // The server is going away: the turn this connection started is stopped with it, also when
  // it was still waiting behind another turn of the agent and starts only now.
  while (stop.stop_requested() &&
         outcome.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    turn_stop.request_stop();
    core->agents().cancel_agent_run(c.agent);
  }
  const KernelTurnResult result = outcome.get();

  // 10: a failed turn is told as its error, also after it streamed part of a reply: what the
  // stream held is a fragment (a provider that cut its stream) or was not stored, and a reply
  // frame would pass it off as the agent's answer.
  if (result.error) {
    if (summary.events == 0) {
      logger().warn("Streaming setup failed: " + result.error_text);
    } else {
      logger().warn("Agent turn failed after it streamed", {{"error", result.error_text}});
    }
    send_typing(c, "stop");
    send(c, ws_error_frame(friendly_error_message(*result.error)));
    return;
  }

  // 11-12: the reply.
  send_typing(c, "stop");
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const std::uint64_t wall_ms =
      elapsed.count() < 0
          ? 0
          : static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  const auto home = core->config().home_dir;
  const std::string agent_text = base::to_string(c.agent);
  auto directives = runtime::apply_reply_directives(kernel::strip_think_tags(summary.reply_text));
  if (is_silent_reply(directives)) {
    auto draft = kernel::capture_learn_skill_draft(home, user_text, "", agent_text, true);
    nlohmann::json out = {{"type", "silent_complete"},
                          {"turn_outcome", "user_silent"},
                          {"input_tokens", summary.input_tokens},
                          {"output_tokens", summary.output_tokens},
                          {"turn_wall_ms", wall_ms}};
    add_optional_fields(out, summary, draft);
    send(c, out);
    return;
  }
  std::string reply = std::move(directives.text);
  if (text::trim_white_space(reply).empty()) {
    if (summary.input_tokens != 0 || summary.output_tokens != 0) {
      reply = "[The agent completed processing but returned no text response. (" +
              std::to_string(summary.input_tokens) + " in / " +
              std::to_string(summary.output_tokens) + " out)]";
    } else {
      reply = std::string(kNoAssistantText);
    }
  }
  const std::string outcome_name(kernel::classify_placeholder_reply(reply, false));
  auto draft = kernel::capture_learn_skill_draft(home, user_text, reply, agent_text, false);

  // 13-16: the summary frame.
  const double percent =
      std::min(static_cast<double>(summary.input_tokens) / kPressureWindowTokens * 100.0, 100.0);
  nlohmann::json out = {
      {"type", "response"},
      {"content", reply},
      {"turn_outcome", outcome_name},
      {"input_tokens", summary.input_tokens},
      {"output_tokens", summary.output_tokens},
      {"iterations", 0},
      {"cost_usd", nullptr},
      {"context_pressure", context_pressure_wire(context_pressure_level(percent))},
      {"turn_wall_ms", wall_ms}};
  add_optional_fields(out, summary, draft);
  if (voice_reply && !text::trim_white_space(reply).empty()) {
    auto voice =
        kernel::spoken_reply_fields(c.state->uploads.get(), reply, core->local_voice_config(),
                                    kernel::SpokenReplySource::chat_socket, stop);
    if (voice.audio_url) out["voice_reply_audio_url"] = *voice.audio_url;
    if (voice.provider) out["voice_reply_provider"] = *voice.provider;
    if (voice.error) out["voice_reply_error"] = *voice.error;
  }
  send(c, out);
}

}  // namespace

std::vector<kernel::AttachmentRef> read_attachment_refs(const nlohmann::json& attachments) {
  std::vector<kernel::AttachmentRef> out;
  if (!attachments.is_array()) return out;
  for (const auto& item : attachments) {
    if (item.is_object()) {
      auto f = item.find("file_id"), n = item.find("filename"), t = item.find("content_type");
      if (f == item.end() || n == item.end() || t == item.end() || !f->is_string() ||
          !n->is_string() || !t->is_string()) {
        continue;
      }
      out.push_back({f->get<std::string>(), n->get<std::string>(), t->get<std::string>()});
    } else if (item.is_array() && item.size() == 3 && item[0].is_string() && item[1].is_string() &&
               item[2].is_string()) {
      out.push_back(
          {item[0].get<std::string>(), item[1].get<std::string>(), item[2].get<std::string>()});
    }
  }
  return out;
}

std::string sanitize_ws_content(std::string_view content) {
  std::string source(content);
  if (content.starts_with("{")) {
    auto wrapped = base::parse_json_or_discarded(content);
    if (wrapped.is_object()) {
      auto inner = wrapped.find("content");
      if (inner != wrapped.end() && inner->is_string()) source = inner->get<std::string>();
    }
  }
  std::string kept;
  kept.reserve(source.size());
  for (std::size_t at = 0; at < source.size();) {
    const auto c = text::decode_utf8(source, at);
    const char32_t cp = c.code_point;
    const bool control = (cp < 0x20 && cp != '\t' && cp != '\n') || (cp >= 0x7F && cp <= 0x9F);
    if (!control) kept.append(source, at, c.length);
    at += c.length;
  }
  return std::string(text::trim_white_space(kept));
}

bool ws_frame_runs_long(std::string_view frame_text) {
  const nlohmann::json frame = read_frame(frame_text);
  const std::string type = frame_type(frame);
  if (type == "message") return true;
  if (type != "command") return false;
  const std::string command = text_member(frame, "command");
  return command == "compact" || command == "reset" || command == "new";
}

void handle_ws_message(const WsConnectionContext& c, std::string_view frame_text,
                       std::stop_token stop) {
  const nlohmann::json frame = read_frame(frame_text);
  const std::string type = frame_type(frame);
  if (type == "ping") {
    send(c, {{"type", "pong"}});
  } else if (type == "command") {
    send(c, handle_ws_command(c.state, c.agent, text_member(frame, "command"),
                              text_member(frame, "args"), c.verbosity));
  } else if (type == "message") {
    run_chat_turn(c, frame, stop);
  } else {
    logger().warn("Unknown WebSocket message type", {{"msg_type", type}});
    send(c, ws_error_frame("Unknown message type: " + type));
  }
}

}  // namespace velmiros::api
