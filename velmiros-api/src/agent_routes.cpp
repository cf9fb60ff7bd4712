// POST /api/agents/{id}/message: checks the agent id and the size of the text, hands the turn
// to the kernel and shapes the turn's result into the reply.
#include "velmiros/api/agent_routes.hpp"

#include <nlohmann/json.hpp>

#include "routes/agent_route_helpers.hpp"
#include "routes/kernel_error_replies.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/local_voice.hpp"
#include "velmiros/api/uploads.hpp"
#include "velmiros/api/ws/learn_capture.hpp"
#include "velmiros/base/log.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/turns/message_dispatch.hpp"
#include "velmiros/types/content_block.hpp"
#include "velmiros/types/json_body.hpp"

namespace velmiros::api {
namespace {

// Takes a posted message from raw body to JSON reply in two halves. The handler parses and checks
// the request, builds a kernel turn and returns a deferred reply; the kernel's callback later
// passes the turn's report to message_reply, which builds the answer or an error.
// MessageReplyContext carries what the second half needs across that gap. The kernel is held only
// weakly in between, so each later step locks it again and answers "shutting down" when it is
// gone.
constexpr std::string_view kLogTarget = "velmiros_api::routes";
constexpr std::string_view kTooLargeHint = "Shorten the prompt or split attachments across turns.";

// A body member of the wrong JSON type, as the JSON extractor reports it.
types::JsonBodyRejection wrong_type(std::string key, std::string_view expected) {
  document::ReadError error;
  error.message = "invalid type, expected " + std::string(expected);
  error.key_path = {std::move(key)};
  return types::json_data_rejection(std::move(error));
}

// An absent key and an explicit null both give nullopt; a value of any other non-string type is an
// error. So "sender_id": null is accepted and "sender_id": 5 is rejected.
std::expected<std::optional<std::string>, types::JsonBodyRejection> optional_text(
    const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(wrong_type(key, "a string"));
  return it->get<std::string>();
}

// The framework's JSON extraction of the body: a body that is no readable `MessageRequest`
// never reaches the handler's checks.
std::expected<MessageRequest, types::JsonBodyRejection> read_message_request(
    const Request& request) {
  // The content type is judged before the body is parsed, so a request with the wrong type gets
  // that rejection even when its body is broken JSON too.
  auto content_type = request.headers.first("content-type");
  if (!content_type || !types::is_json_content_type(*content_type)) {
    return std::unexpected(types::json_content_type_rejection());
  }
  auto doc = document::parse_json(request.body);
  if (!doc) return std::unexpected(types::json_syntax_rejection(doc.error()));
  nlohmann::json body = document::to_json(*doc);
  // Without this check a body such as [1] would be reported as lacking `message`, because find on
  // a non-object returns end().
  if (!body.is_object()) return std::unexpected(wrong_type({}, "struct MessageRequest"));
  MessageRequest out;
  auto message = body.find("message");
  // The one required member. Unlike the optional ones, a null here is not treated as absent: it
  // fails the string check below.
  if (message == body.end()) {
    document::ReadError error;
    error.message = "missing field `message`";
    return std::unexpected(types::json_data_rejection(std::move(error)));
  }
  if (!message->is_string()) return std::unexpected(wrong_type("message", "a string"));
  out.message = message->get<std::string>();
  if (auto it = body.find("attachments"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(wrong_type("attachments", "a sequence"));
    for (const auto& item : *it) {
      // contains must come before the index: operator[] on a const object has no defined result
      // for a missing key.
      if (!item.is_object() || !item.contains("file_id") || !item["file_id"].is_string()) {
        return std::unexpected(wrong_type("attachments", "struct AttachmentRef"));
      }
      AttachmentRef ref;
      ref.file_id = item["file_id"].get<std::string>();
      // The pointers aim into this round's ref, so both fields have to be filled before ref is
      // moved into the list.
      for (auto [key, field] :
           {std::pair{"filename", &ref.filename}, std::pair{"content_type", &ref.content_type}}) {
        if (auto f = item.find(key); f != item.end() && !f->is_null()) {
          if (!f->is_string()) return std::unexpected(wrong_type("attachments", "a string"));
          *field = f->get<std::string>();
        }
      }
      out.attachments.push_back(std::move(ref));
    }
  }
  if (auto it = body.find("voice_reply"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::unexpected(wrong_type("voice_reply", "a boolean"));
    out.voice_reply = it->get<bool>();
  }
  for (auto [key, field] :
       {std::pair{"sender_id", &out.sender_id}, std::pair{"sender_name", &out.sender_name},
        std::pair{"visibility", &out.visibility}}) {
    auto value = optional_text(body, key);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  return out;
}

}  // namespace

// Offers the same parse outside this file's unnamed namespace. A rejection goes out as plain text
// with the extractor's own status, not through api_error as the handler's later checks do.
std::expected<MessageRequest, Response> read_message_body(const Request& request) {
  auto body = read_message_request(request);
  if (!body) return std::unexpected(Response::text(body.error().status, body.error().text));
  return std::move(*body);
}

namespace {

Response too_large(const Request& request, std::string detail) {
  return api_error(413, request, std::string(routes::kMessagePath), "Message too large",
                   std::move(detail), std::string(kTooLargeHint));
}

// Works on bytes and knows ASCII white space only, so a no-break space counts as visible text.
bool has_visible_text(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") != std::string_view::npos;
}

// What the reply of a message needs once its turn has ended.
struct MessageReplyContext {
  std::shared_ptr<AppState> state;
  // Weak because the callback handed to the kernel owns this context; a strong pointer would keep
  // the kernel alive for as long as a turn is pending.
  std::weak_ptr<kernel::Kernel> kernel;
  std::string request_id;
  std::string id_text;
  MessageRequest body;
};

// Shared by the paths that find the kernel gone and the one where the turn itself reports
// ShuttingDown, so the client sees the same refusal for each.
Response shutting_down_reply(const MessageReplyContext& reply) {
  return routes::turn_refusal(kernel::TurnRefusal::shutting_down, reply.request_id,
                              routes::kMessagePath, reply.id_text);
}

Response message_reply(const MessageReplyContext& context,
                       const kernel::KernelOpResult<kernel::TurnReport>& report) {
  const std::string& id_text = context.id_text;
  const MessageRequest* body = &context.body;
  if (!report) {
    // A failure marked boot_failed takes the general path below, with its log line, even if its
    // kind is ShuttingDown.
    if (!report.error().boot_failed &&
        report.error().error.kind == kernel::KernelErrorKind::ShuttingDown) {
      return shutting_down_reply(context);
    }
    base::log(base::LogLevel::warn, kLogTarget,
              "send_message failed for agent " + id_text + ": " + report.error().text());
    return routes::kernel_error_response(context.request_id, routes::kMessagePath, report.error());
  }
  // The lock is held to the end of the function because the config read below belongs to the
  // kernel. A turn that finished after the kernel went away is answered as shutting down.
  auto core = context.kernel.lock();
  if (!core) return shutting_down_reply(context);
  const auto& state = context.state;
  const auto& result = report->result;
  std::string answer = answer_text(result.response, result.silent, result.total_usage.input_tokens,
                                   result.total_usage.output_tokens, result.iterations);
  // The outcome is classified from the final answer, not from the raw response, because
  // answer_text is what puts the placeholder sentences in. An empty response with 120 input tokens
  // becomes the "returned no text response" sentence and so "empty_model".
  nlohmann::json reply = {{"response", answer},
                          {"turn_outcome", classify_placeholder_reply(answer, result.silent)},
                          {"input_tokens", result.total_usage.input_tokens},
                          {"output_tokens", result.total_usage.output_tokens},
                          {"iterations", result.iterations},
                          {"latency_ms", result.latency_ms}};
  // A "[learn]" request has the exchange staged as a skill draft; a draft that cannot be
  // written is logged and leaves the reply as it is.
  if (auto draft =
          capture_learn_skill_draft(core->config().home_dir, body->message, answer, id_text,
                                    result.silent, LearnCaptureSource::message_route)) {
    reply["skill_draft_path"] = *draft;
  }
  // A silent turn has an empty answer, so no speech is made for it even when a voice reply was
  // asked for.
  if (body->voice_reply && has_visible_text(answer)) {
    auto voice = spoken_reply_fields(state->uploads.get(), answer, core->config().local_voice,
                                     SpokenReplySource::message_route);
    if (voice.audio_url) reply["voice_reply_audio_url"] = *voice.audio_url;
    if (voice.provider) reply["voice_reply_provider"] = *voice.provider;
    // A speech failure becomes one more field; the text answer still goes out with status 200.
    if (voice.error) reply["voice_reply_error"] = *voice.error;
  }
  // Values the turn did not set are left out rather than written as null, so a client has to test
  // for their presence.
  if (result.cost_usd) reply["cost_usd"] = *result.cost_usd;
  if (result.llm_fallback_note) reply["llm_fallback_note"] = *result.llm_fallback_note;
  if (result.compressed_input) reply["compressed_input"] = *result.compressed_input;
  // This one is a plain number, not an optional, so zero stands for "nothing to report".
  if (result.compression_savings_pct != 0) {
    reply["compression_savings_pct"] = result.compression_savings_pct;
  }
  if (result.compression_semantic_score) {
    reply["compression_semantic_score"] = *result.compression_semantic_score;
  }
  if (result.adaptive_confidence) reply["adaptive_confidence"] = *result.adaptive_confidence;
  if (result.adaptive_eco_effective_mode) {
    reply["adaptive_eco_effective_mode"] = *result.adaptive_eco_effective_mode;
  }
  if (result.adaptive_eco_recommended_mode) {
    reply["adaptive_eco_recommended_mode"] = *result.adaptive_eco_recommended_mode;
  }
  if (result.adaptive_eco_reason_codes) {
    reply["adaptive_eco_reason_codes"] = *result.adaptive_eco_reason_codes;
  }
  // dump throws when a string is not valid UTF-8; the catch around message_reply turns that into a
  // 500.
  return Response::json(200, reply.dump());
}

}  // namespace

// Copies the text between blocks and skips each block up to the first closing tag. In
// "A<think>x</think>B" the block opens at 1 and closes at 9, so copying resumes at 17 and gives
// "AB". Tags must match exactly, a nested block ends at the inner closing tag, and a stray closing
// tag is kept.
std::string strip_think_tags(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto open = text.find("<think>", at);
    if (open == std::string_view::npos) break;
    out.append(text.substr(at, open - at));
    auto close = text.find("</think>", open);
    // An unclosed block is reasoning to the end of the text.
    if (close == std::string_view::npos) return out;
    at = close + std::string_view("</think>").size();
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

// Silence is tested first because a silent turn's answer is empty and would otherwise fall through
// to "completed".
std::string_view classify_placeholder_reply(std::string_view answer, bool silent) {
  if (silent) return "user_silent";
  // Searched for anywhere in the answer, since answer_text puts a bracket before "No assistant
  // text (0 tokens)". That wording must stay the same in both places, or such a turn is classified
  // as "completed".
  static constexpr std::string_view kProviderFailures[] = {
      "inference backend returned empty responses repeatedly", "No assistant text (0 tokens)",
      "model call did not complete"};
  for (auto phrase : kProviderFailures) {
    if (answer.find(phrase) != std::string_view::npos) return "provider_error";
  }
  // Matched only at the start, so an answer that quotes one of these further on stays "completed".
  // The last opening stops before the token counts, which differ from turn to turn.
  static constexpr std::string_view kEmptyModelOpenings[] = {
      "[Task completed — the agent executed tools but did not produce a text summary.]",
      "[The model returned an empty response.",
      "[Partial response — token limit reached with no text output.]",
      "[The agent completed processing but returned no text response."};
  for (auto opening : kEmptyModelOpenings) {
    if (answer.starts_with(opening)) return "empty_model";
  }
  return "completed";
}

// Never returns blank text for a turn that was not silent. Visible text is returned with its own
// surrounding white space, untrimmed.
std::string answer_text(std::string_view reply, bool silent, std::uint64_t input_tokens,
                        std::uint64_t output_tokens, std::uint32_t iterations) {
  if (silent) return {};
  std::string stripped = strip_think_tags(reply);
  if (has_visible_text(stripped)) return stripped;
  // Any token use shows that the model was reached, so the sentence reports the figures, such as
  // "(120 in / 0 out | 2 iter)", instead of pointing at the API key.
  if (input_tokens != 0 || output_tokens != 0) {
    return "[The agent completed processing but returned no text response. (" +
           std::to_string(input_tokens) + " in / " + std::to_string(output_tokens) + " out | " +
           std::to_string(iterations) + " iter)]";
  }
  return "[No assistant text (0 tokens). The model call did not complete — usually a missing or "
         "invalid provider API key. For OpenRouter: Settings → Providers, or set "
         "OPENROUTER_API_KEY for the daemon. If an error line appears below, that is the real "
         "cause.]";
}

Response post_api_agent_message(const std::shared_ptr<AppState>& state, Request& request) {
  auto body = read_message_request(request);
  if (!body) return Response::text(body.error().status, body.error().text);
  // Copied because the later reply needs it after this function has returned. It is the id as the
  // client wrote it, used in messages; lookups use the parsed one.
  const std::string id_text = request.path_params["id"];
  auto id = base::parse_uuid_any_form(id_text);
  if (!id) {
    return api_error(400, request, std::string(routes::kMessagePath), "Invalid agent ID",
                     "Agent id must be a valid UUID.",
                     "Use the id from GET /api/agents or the dashboard agent list.");
  }
  // Counts bytes, not characters, and a message of exactly the limit passes. The reply spells the
  // limit out, so the constant and the text have to change together.
  if (body->message.size() > kMaxMessageBytes) {
    return too_large(request, "Message exceeds 65536 bytes.");
  }
  auto core = state->kernel->core.lock();
  if (!core || !core->agents().registry().agent_entry_snapshot(*id)) {
    return api_error(404, request, std::string(routes::kMessagePath), "Agent not found",
                     "No agent registered for id " + id_text + ".",
                     "Spawn an agent or pick a valid id from GET /api/agents.");
  }
  kernel::MessageRequest turn;
  if (state->uploads) {
    UploadRegistry& uploads = *state->uploads;
    std::optional<std::filesystem::path> workspace;
    if (!body->attachments.empty()) {
      // Looked up afresh, as the agent may have been removed since the check above; the workspace
      // then stays unset.
      auto entry = core->agents().registry().agent_entry_snapshot(*id);
      if (entry) workspace = entry->manifest.workspace;
    }
    // No speech-to-text service is wired into this build: stored transcripts are used, and an
    // audio file without one is left to the agent through the voice notes.
    turn =
        prepare_attached_turn(uploads, body->message, body->attachments, workspace, Transcriber{});
    turn.visibility =
        voice_transcript_mode(uploads, body->visibility, body->attachments).visibility;
  } else {
    turn.message = body->message;
  }
  // Measured again because attachments can add text: 65,000 bytes pass the first check, but 600
  // more make 65,600, over the limit.
  if (turn.message.size() > kMaxMessageBytes) {
    return too_large(request, "Message exceeds 65536 bytes after attachments.");
  }
  // Must follow the attachment step, since content blocks alone are enough for a turn without any
  // text.
  if (!has_visible_text(turn.message) && (!turn.content_blocks || turn.content_blocks->empty())) {
    // An empty turn would only make the model answer the conversation so far again.
    return api_error(400, request, std::string(routes::kMessagePath), "Empty message",
                     "Message must not be empty.",
                     "Type a message, or attach a file or a voice recording.");
  }
  // Moved out before the body itself goes into the reply context. message_reply reads only the
  // message and the voice flag from it, so those two must stay intact.
  turn.sender_id = std::move(body->sender_id);
  turn.sender_name = std::move(body->sender_name);

  // The turn runs on the kernel's turn executor; this worker returns at once and the reply
  // is written when the turn ends.
  auto reply = std::make_shared<MessageReplyContext>(MessageReplyContext{
      .state = state,
      .kernel = core,
      .request_id = request.request_id.value_or("unknown"),
      .id_text = id_text,
      .body = std::move(*body),
  });
  std::weak_ptr<kernel::Kernel> weak_core = core;
  // The lambda is mutable so that the turn can be moved into the kernel, which means it can submit
  // only once.
  return Response::later(
      [reply, weak_core, id = *id, turn = std::move(turn)](ReplySink sink) mutable {
        auto core = weak_core.lock();
        if (!core) return sink(shutting_down_reply(*reply));
        auto filed = core->submit_agent_message(
            id, std::move(turn), [reply, sink](kernel::KernelOpResult<kernel::TurnReport> report) {
              // Without this catch an exception while shaping the reply would leave the client
              // with no answer.
              try {
                sink(message_reply(*reply, report));
              } catch (const std::exception& e) {
                base::log(base::LogLevel::error, kLogTarget, "message reply failed",
                          {{"error", e.what()}});
                sink(Response::text(500, "Internal Server Error"));
              }
            });
        // A refused turn is answered here, a filed one by the callback; both hold their own copy
        // of the sink.
        if (!filed) {
          sink(routes::turn_refusal(filed.error(), reply->request_id, routes::kMessagePath,
                                    reply->id_text));
        }
      });
}

}  // namespace velmiros::api
