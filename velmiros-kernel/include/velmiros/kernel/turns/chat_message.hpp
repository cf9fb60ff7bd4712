// A user's chat message as the chat routes hand it to the kernel: its uploaded attachments
// made into the turn, the turn filed on the agent's lane, and once it ends what the reply
// carries besides the loop's result (the answer shown, the skill draft of a "[learn]" message,
// the spoken reply).
//
//   auto filed = submit_chat_message(kernel, id, std::move(message), uploads,
//                                    [](KernelOpResult<ChatReply> reply) { ... });
//   if (!filed) { ... filed.error() says why the message was not taken ... }
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmiros/kernel/agents/agent_registry.hpp"
#include "velmiros/kernel/kernel_error.hpp"
#include "velmiros/kernel/turn_state/message_dispatch.hpp"
#include "velmiros/kernel/uploads/attached_turn.hpp"
#include "velmiros/kernel/uploads/spoken_reply.hpp"

namespace velmiros::kernel {

class Kernel;

// The most bytes of text one chat turn may carry, before and after its attachments are added.
inline constexpr std::size_t kMaxChatMessageBytes = 65536;

struct ChatMessage {
  std::string message;
  std::vector<AttachmentRef> attachments;
  // The answer is also spoken by the local voice engine and stored as an upload.
  bool voice_reply = false;
  std::optional<std::string> sender_id;
  std::optional<std::string> sender_name;
  // "both", "llm_only" or "user_only" (see `voice_transcript_mode`); read only with uploads.
  std::optional<std::string> visibility;
};

// The turn of a chat message: with an upload registry, its attachments prepared by
// `prepare_attached_turn` (workspace copies into `workspace`) and the visibility it asks
// for, its audio without a stored transcript heard by `transcribe`; without one, the message
// alone. The sender goes with it.
MessageRequest prepare_chat_turn(UploadRegistry* uploads,
                                 const std::optional<std::filesystem::path>& workspace,
                                 ChatMessage& message, const Transcriber& transcribe);

// True for a turn with neither visible text nor a content block: it would only have the model
// answer the conversation so far once more.
bool is_empty_turn(const MessageRequest& turn);

// Why a chat message was not taken.
enum class ChatRefusal {
  agent_not_found,  // no agent is registered under the id
  too_large,        // the text passes kMaxChatMessageBytes once the attachments are added
  empty,            // neither visible text nor an image: the model would only answer again
  queue_full,       // the agent already holds kTurnQueueLimit messages
  shutting_down,    // the kernel is stopping
};

// A finished chat turn.
struct ChatReply {
  TurnReport report;
  // `answer_text` of the reply: empty for a silent turn, a placeholder when there is no text.
  std::string answer;
  // The draft a "[learn]" message staged; none when there was no directive or no draft.
  std::optional<std::string> skill_draft_path;
  // Set when the message asked for a spoken reply and the answer has visible text.
  std::optional<SpokenReplyFields> voice;
};
using ChatCompletion = std::function<void(KernelOpResult<ChatReply>)>;

// Prepares the message's turn and files it on the agent's lane. `done` runs on the turn
// executor's thread once the turn has ended and its [learn] capture and spoken reply are made,
// or with the turn's error (ShuttingDown when the kernel stops first); a capture or a spoken
// reply that fails is logged and never fails the reply.
std::expected<void, ChatRefusal> submit_chat_message(const std::shared_ptr<Kernel>& kernel,
                                                     const AgentId& id, ChatMessage message,
                                                     std::shared_ptr<UploadRegistry> uploads,
                                                     ChatCompletion done);

}  // namespace velmiros::kernel
