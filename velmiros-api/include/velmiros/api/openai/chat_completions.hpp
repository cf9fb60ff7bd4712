// The OpenAI-compatible endpoints: POST /v1/chat/completions runs one user turn of the agent
// that `model` names, answered whole or as server-sent chunks; GET /v1/models lists the agents
// as models.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/openai/oai_records.hpp"
#include "velmiros/api/server/http_message.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/llm/stream_event.hpp"
#include "velmiros/types/messages/message.hpp"

namespace velmiros::api::openai {

// "marlquin:" and a registered name, else an agent id in any UUID form, else a registered
// name compared byte for byte. Nothing when no agent matches.
struct ResolvedAgent {
  base::Uuid id;
  std::string name;
};
std::optional<ResolvedAgent> resolve_agent_for_model(const kernel::Kernel& kernel,
                                                     std::string_view model);

// A request message as a kernel message: "system" and "assistant" keep their role, every other
// role is the user's. Nothing for a message without content or without a part that converts.
std::optional<types::Message> convert_oai_message(const OaiMessage& message);
// A text part, or an image given as a data URL; nothing for every other part.
std::optional<types::ContentBlock> convert_content_part(const OaiContentPart& part);

// The plain text of a content value: the text itself, or its text blocks joined.
std::string message_content_text(const types::MessageContent& content);

// Turns the events of a streamed turn into chunk deltas, numbering the tool calls of each model
// call from 0.
class CompletionChunker {
 public:
  // The delta an event gives, or nothing for an event that gives no chunk.
  std::optional<ChatCompletionDelta> delta_for(const runtime::StreamEvent& event);

 private:
  std::uint32_t tool_call_index_ = 0;
};

// One server-sent event carrying `data` ("data: ...", then an empty line).
std::string sse_event(std::string_view data);

Response post_v1_chat_completions(const std::shared_ptr<AppState>& state, Request& request);
Response get_v1_models(const std::shared_ptr<AppState>& state, Request& request);

}  // namespace velmiros::api::openai
