// Turning a streamed turn's events into chat frames, and the turn's summary.
#include "velmiros/api/ws/stream_forwarder.hpp"

#include "velmiros/api/routes/agents/agent_routes.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/tools/media/canvas_html.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::api {

namespace {

namespace ev = runtime::stream_events;
using Clock = std::chrono::steady_clock;

std::string cut_chars(std::string_view text, std::size_t count) {
  return std::string(text::utf8_prefix(text, count));
}

std::string member_text(const nlohmann::json& input, const char* key, std::string fallback) {
  if (input.is_object()) {
    auto it = input.find(key);
    if (it != input.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

template <class T>
std::optional<T> optional_member(const nlohmann::json& fields, const char* key) {
  auto it = fields.find(key);
  if (it == fields.end() || it->is_null()) return std::nullopt;
  try {
    return it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// The stored metadata follows the last record, except that a compressed input stays until a
// record brings another one.
void take_metadata(WsTurnSummary& summary, const nlohmann::json& record) {
  const nlohmann::json& fields =
      record.contains("compression_stats") ? record["compression_stats"] : record;
  if (!fields.is_object()) return;
  auto savings = optional_member<std::uint64_t>(fields, "compression_savings_pct").value_or(0);
  summary.compression_savings_pct =
      static_cast<std::uint8_t>(std::min<std::uint64_t>(savings, 255));
  if (auto input = optional_member<std::string>(fields, "compressed_input");
      input && !input->empty()) {
    summary.compressed_input = std::move(input);
  }
  summary.compression_semantic_score =
      optional_member<double>(fields, "compression_semantic_score");
  summary.adaptive_confidence = optional_member<double>(fields, "adaptive_confidence");
  summary.eco_counterfactual = optional_member<nlohmann::json>(fields, "eco_counterfactual");
  summary.prompt_receipt = optional_member<nlohmann::json>(fields, "graph_memory_receipt");
  summary.adaptive_eco_effective_mode =
      optional_member<std::string>(fields, "adaptive_eco_effective_mode");
  summary.adaptive_eco_recommended_mode =
      optional_member<std::string>(fields, "adaptive_eco_recommended_mode");
  summary.adaptive_eco_reason_codes =
      optional_member<std::vector<std::string>>(fields, "adaptive_eco_reason_codes");
}

// A send fails only on a connection that is closing; the forwarder still drains the turn's
// events, so the sends of this file drop their result.
void flush_text_delta(const WsSender& sender, std::string& pending) {
  if (pending.empty()) return;
  // A send fails only on a closing connection, whose receive loop ends the session.
  (void)send_ws_json(sender, {{"type", "text_delta"}, {"content", pending}});
  pending.clear();  // sent or lost, it is not sent again
}

// The canvas as the browser may show it: only what the canvas checks pass, reduced to the
// allowed markup; nothing of a refused canvas.
std::string canvas_frame_html(const nlohmann::json& input) {
  const std::string html = member_text(input, "html", "");
  auto checked = runtime::tools::check_canvas_html(html, runtime::tools::kMaxCanvasHtmlBytes);
  return checked ? runtime::tools::sanitize_canvas_html(*checked) : std::string();
}

}  // namespace

std::optional<nlohmann::json> ws_stream_event_json(const runtime::StreamEvent& event,
                                                   std::uint8_t level) {
  return std::visit(
      [&](const auto& e) -> std::optional<nlohmann::json> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::ToolUseStart>) {
          return nlohmann::json{{"type", "tool_start"}, {"id", e.id}, {"tool", e.name}};
        } else if constexpr (std::is_same_v<E, ev::ToolInputDelta>) {
          if (e.text.empty()) return std::nullopt;
          return nlohmann::json{{"type", "tool_input_delta"}, {"delta", e.text}};
        } else if constexpr (std::is_same_v<E, ev::ToolUseEnd>) {
          if (e.name == "canvas_present") {
            return nlohmann::json{{"type", "canvas"},
                                  {"id", e.id},
                                  {"canvas_id", base::to_string(base::new_uuid_v4())},
                                  {"html", canvas_frame_html(e.input)},
                                  {"title", member_text(e.input, "title", "Canvas")}};
          }
          if (level == 0) return std::nullopt;
          std::string input = clone_json_depth_limited(e.input).dump(
              -1, ' ', false, nlohmann::json::error_handler_t::replace);
          return nlohmann::json{{"type", "tool_end"},
                                {"id", e.id},
                                {"tool", e.name},
                                {"input", cut_chars(input, level == 1 ? 100 : 500)}};
        } else if constexpr (std::is_same_v<E, ev::PhaseChange>) {
          nlohmann::json detail = nullptr;
          if (e.detail) detail = *e.detail;
          return nlohmann::json{{"type", "phase"}, {"phase", e.phase}, {"detail", detail}};
        } else if constexpr (std::is_same_v<E, ev::ToolResultReady>) {
          nlohmann::json frame{
              {"type", "tool_result"}, {"id", e.id}, {"tool", e.name}, {"is_error", e.is_error}};
          if (level == 0) {
            if (e.is_error) frame["result"] = cut_chars(e.content, 1024);
          } else if (level == 1) {
            frame["result"] = cut_chars(e.content, 200);
          } else {
            frame["result"] = e.content;
          }
          return frame;
        } else if constexpr (std::is_same_v<E, ev::VeskRuntimeTelemetry>) {
          return nlohmann::json{{"type", "vesk_runtime_telemetry"}, {"telemetry", e.telemetry}};
        } else {
          return std::nullopt;
        }
      },
      event);
}

WsTurnSummary ws_stream_forwarder(runtime::StreamEventReceiver& events, const WsSender& sender,
                                  const WsVerbosity& verbosity, std::stop_token stop) {
  WsTurnSummary summary;
  std::string pending;
  // No flush is due while none is scheduled: the wait then runs its idle length, and its end
  // flushes nothing, however long the turn has run.
  bool flush_due = false;
  Clock::time_point flush_at{};
  while (true) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        flush_due ? flush_at - Clock::now() : Clock::duration(kForwarderIdle));
    if (wait.count() < 0) wait = std::chrono::milliseconds(0);
    auto next = events.recv(wait, stop);
    if (!next) {
      if (next.error() == base::WaitError::timed_out) {
        if (flush_due && Clock::now() >= flush_at) {
          flush_text_delta(sender, pending);
          flush_due = false;
        }
        continue;
      }
      flush_text_delta(sender, pending);  // closed or stopped: the turn's stream is over
      return summary;
    }
    // Phase notices tell where a turn is, not what it produced: a turn that fails after only
    // those still failed before it streamed anything.
    if (!std::holds_alternative<ev::PhaseChange>(*next)) ++summary.events;
    const std::uint8_t level = verbosity->load();
    runtime::StreamEvent& event = *next;
    if (auto* text = std::get_if<ev::TextDelta>(&event)) {
      summary.reply_text += text->text;
      pending += text->text;
      if (pending.size() >= kTextFlushBytes) {
        flush_text_delta(sender, pending);
        flush_due = false;
      } else if (!flush_due) {
        flush_due = true;
        flush_at = Clock::now() + kTextFlushDelay;
      }
      continue;
    }
    if (auto* done = std::get_if<ev::ContentComplete>(&event)) {
      summary.input_tokens += done->usage.input_tokens;
      summary.output_tokens += done->usage.output_tokens;
      summary.cache_creation_input_tokens += done->usage.cache_creation_input_tokens;
      summary.cache_read_input_tokens += done->usage.cache_read_input_tokens;
      continue;
    }
    if (auto* metadata = std::get_if<ev::TurnMetadata>(&event)) {
      take_metadata(summary, metadata->fields);
      continue;
    }
    flush_text_delta(sender, pending);
    flush_due = false;
    if (auto* start = std::get_if<ev::ToolUseStart>(&event)) {
      // A send fails only on a closing connection, whose receive loop ends the session.
      (void)send_ws_json(sender, {{"type", "typing"}, {"state", "tool"}, {"tool", start->name}});
    }
    // As above: a failed send means the connection is closing.
    if (auto frame = ws_stream_event_json(event, level)) (void)send_ws_json(sender, *frame);
  }
}

}  // namespace velmiros::api
