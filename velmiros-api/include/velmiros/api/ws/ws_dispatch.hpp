// One client frame of the chat WebSocket: pings, slash commands and chat messages. A chat
// message runs one streamed agent turn that the client watches and that ends with one summary
// frame (`response` or `silent_complete`).
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/routes/agents/agent_routes.hpp"
#include "velmiros/api/ws/ws_sender.hpp"
#include "velmiros/base/uuid.hpp"

namespace velmiros::api {

// What the handlers of one chat connection share.
struct WsConnectionContext {
  WsSender sender;
  std::shared_ptr<AppState> state;
  base::Uuid agent;
  WsVerbosity verbosity;
};

inline constexpr std::string_view kVoiceInputUnavailable =
    "Voice input is not available yet: this daemon has no speech transcription set up. Type "
    "your message instead.";

// The elements of `attachments` that are objects of three texts or arrays of exactly three
// texts; others are dropped.
std::vector<kernel::AttachmentRef> read_attachment_refs(const nlohmann::json& attachments);

// The content a client wrapped twice unwrapped, control characters (but tab and line feed)
// removed, trimmed.
std::string sanitize_ws_content(std::string_view content);

// True when the frame may take long (a chat message, a compaction, a reset, which waits for the
// agent's running turn): the session runs those in the connection's turn order, off its reading
// loop.
bool ws_frame_runs_long(std::string_view frame_text);

// Handles one frame to its end. `stop` ends a running turn's relay early (server shutdown).
void handle_ws_message(const WsConnectionContext& connection, std::string_view frame_text,
                       std::stop_token stop = {});

}  // namespace velmiros::api
