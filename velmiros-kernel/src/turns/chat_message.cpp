// Chat messages: the turn made from the message and its uploads, filed on the agent's lane,
// and the steps after the turn (answer, [learn] capture, spoken reply).
#include "velmiros/kernel/turns/chat_message.hpp"

#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/learning/learn_capture.hpp"
#include "velmiros/kernel/turns/turn_answer.hpp"
#include "velmiros/kernel/uploads/upload_transcription.hpp"

namespace velmiros::kernel {
namespace {

ChatRefusal refusal_of(TurnRefusal refusal) {
  return refusal == TurnRefusal::queue_full ? ChatRefusal::queue_full : ChatRefusal::shutting_down;
}

// What the steps after the turn need of the message.
struct AfterTurn {
  std::weak_ptr<Kernel> kernel;
  std::shared_ptr<UploadRegistry> uploads;
  std::string id_text;
  std::string user_text;
  bool voice_reply = false;
};

// The reply is made in the result it is handed back in, and the report is taken from the
// completion's own: a report holds the whole turn result, moved once here rather than at each
// step.
KernelOpResult<ChatReply> finish_chat_turn(const AfterTurn& after,
                                           KernelOpResult<TurnReport>&& report) {
  KernelOpResult<ChatReply> out{std::in_place};
  if (!report) {
    out = std::unexpected(std::move(report.error()));
    return out;
  }
  auto core = after.kernel.lock();
  if (!core) {
    out = std::unexpected(KernelError::of(KernelErrorKind::ShuttingDown));
    return out;
  }
  ChatReply& reply = *out;
  const auto& result = report->result;
  reply.answer = answer_text(result.response, result.silent, result.total_usage.input_tokens,
                             result.total_usage.output_tokens, result.iterations);
  // A "[learn]" request has the exchange staged as a skill draft; a draft that cannot be
  // written is logged and leaves the reply as it is.
  reply.skill_draft_path =
      capture_learn_skill_draft(core->config().home_dir, after.user_text, reply.answer,
                                after.id_text, result.silent, LearnCaptureSource::message_route);
  if (after.voice_reply && has_visible_text(reply.answer)) {
    reply.voice = spoken_reply_fields(after.uploads.get(), reply.answer, core->local_voice_config(),
                                      SpokenReplySource::message_route);
  }
  reply.report = std::move(*report);
  return out;
}

}  // namespace

bool is_empty_turn(const MessageRequest& turn) {
  return !has_visible_text(turn.message) && (!turn.content_blocks || turn.content_blocks->empty());
}

MessageRequest prepare_chat_turn(UploadRegistry* uploads,
                                 const std::optional<std::filesystem::path>& workspace,
                                 ChatMessage& message, const Transcriber& transcribe) {
  MessageRequest turn;
  if (uploads) {
    // An audio file that cannot be heard is left to the agent through the voice notes.
    turn = prepare_attached_turn(*uploads, message.message, message.attachments, workspace,
                                 transcribe);
    const VoiceTurnMode mode =
        voice_transcript_mode(*uploads, message.visibility, message.attachments);
    turn.visibility = mode.visibility;
    turn.voice_turn = mode.voice_transcribed.value_or(false);
  } else {
    turn.message = message.message;
  }
  turn.sender_id = std::move(message.sender_id);
  turn.sender_name = std::move(message.sender_name);
  return turn;
}

std::expected<void, ChatRefusal> submit_chat_message(const std::shared_ptr<Kernel>& kernel,
                                                     const AgentId& id, ChatMessage message,
                                                     std::shared_ptr<UploadRegistry> uploads,
                                                     ChatCompletion done) {
  // Whether the agent is live and, for a message with attachments, its workspace: read in place
  // rather than from a copy of the whole entry.
  std::optional<std::filesystem::path> workspace;
  const bool live = kernel->agents().registry().read_agent_entry(
      id, [&message, &workspace](const AgentEntry& entry) {
        if (!message.attachments.empty()) workspace = entry.manifest.workspace;
      });
  if (!live) return std::unexpected(ChatRefusal::agent_not_found);
  MessageRequest turn = prepare_chat_turn(uploads.get(), workspace, message,
                                          media_transcriber(kernel->media_engine()));
  if (turn.message.size() > kMaxChatMessageBytes) return std::unexpected(ChatRefusal::too_large);
  if (is_empty_turn(turn)) return std::unexpected(ChatRefusal::empty);
  AfterTurn after{.kernel = kernel,
                  .uploads = std::move(uploads),
                  .id_text = base::to_string(id),
                  .user_text = std::move(message.message),
                  .voice_reply = message.voice_reply};
  auto filed = kernel->submit_agent_message(
      id, std::move(turn),
      [after = std::move(after), done = std::move(done)](KernelOpResult<TurnReport>&& report) {
        done(finish_chat_turn(after, std::move(report)));
      });
  if (!filed) return std::unexpected(refusal_of(filed.error()));
  return {};
}

}  // namespace velmiros::kernel
