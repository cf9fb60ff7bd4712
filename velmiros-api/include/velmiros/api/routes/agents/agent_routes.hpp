// The agent routes: sending a message to an agent and the request and reply records of that
// route.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"
#include "velmiros/kernel/turns/chat_message.hpp"

namespace velmiros::hands {
struct HandInstance;
}  // namespace velmiros::hands

namespace velmiros::api {

// The body of POST /api/agents/{id}/message: one user turn, as the kernel takes it.
using MessageRequest = kernel::ChatMessage;

inline constexpr std::size_t kMaxMessageBytes = kernel::kMaxChatMessageBytes;

// The body of a chat route as the framework's JSON extractor reads it; its refusal otherwise.
std::expected<MessageRequest, Response> read_message_body(const Request& request);

// Whether the manifest asks for the native planner: its metadata's `planner_mode` is the text
// "true" or "on", whatever the case and the blanks around it.
bool agent_planner_mode(const types::AgentManifest& manifest);

Response post_api_agent_message(const std::shared_ptr<AppState>& state, Request& request);

}  // namespace velmiros::api

namespace velmiros::kernel {
struct AgentEntry;
}
namespace velmiros::types {
enum class AgentState;
}

namespace velmiros::api {

// An agent's identity with null for each unset member.
nlohmann::json identity_json(const kernel::AgentEntry& entry);

// "Created", "Running", "Suspended", "Terminated" or "Crashed".
std::string_view agent_state_display(types::AgentState state);

// True when one comma-separated piece of `omit`, trimmed, is exactly `token`.
bool omit_list_contains(const std::optional<std::string>& omit, std::string_view token);

// The detail object of one agent, with the hand instance that runs it (none: no hand does) and
// its manifest as TOML unless that is left out.
std::string agent_detail_json(const kernel::AgentEntry& entry,
                              const std::optional<hands::HandInstance>& hand,
                              bool with_manifest_toml);

Response get_api_agent(const std::shared_ptr<AppState>& state, Request& request);

}  // namespace velmiros::api

namespace velmiros::api {

// Every registered agent as the list's JSON array, in the compact text of a JSON value built in
// memory (keys in byte order); none when a text is not UTF-8, which that text cannot hold.
// `show_system_prompt` false writes each prompt as "" (for a caller without credentials while
// an API key is configured).
std::optional<std::string> agent_list_text(const kernel::Kernel& kernel, bool show_system_prompt);

}  // namespace velmiros::api

namespace velmiros::types {
struct Message;
}

namespace velmiros::api {

// A deep copy of the value, or the depth marker when it nests deeper than 48 levels (counting
// the root) or holds more than 100,000 nodes.
nlohmann::json clone_json_depth_limited(const nlohmann::json& value);

// The visible transcript of stored messages: llm-only messages hidden, content flattened into
// one text, tool calls paired with their results. Inline images show as "[Image]" and, with a
// registry, become uploads; an image's upload id follows from its content, so reading a
// session again writes no file that is already there.
nlohmann::json build_session_message_view(const std::vector<types::Message>& messages,
                                          kernel::UploadRegistry* uploads = nullptr);

Response get_api_agent_session(const std::shared_ptr<AppState>& state, Request& request);

}  // namespace velmiros::api
