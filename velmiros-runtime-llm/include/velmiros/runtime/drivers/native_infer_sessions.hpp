// How a turn reaches the native inference server: statelessly, or through a server-side
// session that holds the static part of its requests and is reused, patched or replaced from
// turn to turn. The session's control plane lives in the agent's stored session; this call
// keeps it in step with the server and falls back to the stateless call whenever a session
// call fails.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "velmiros/memory/sessions/session.hpp"
#include "velmiros/runtime/drivers/native_infer_client.hpp"

namespace velmiros::runtime {

struct InferSessionChoice {
  bool session_mode = true;  // infer_session_mode for the agent's provider and model
  std::string agent_name;    // for the warnings
  // The tool ceiling sent with every session turn; none: the turns carry no tool patch.
  std::optional<ToolPatch> tool_patch;
};

// One infer call of a turn. `control_plane` is the stored session's (changed in place).
// `session_reused`, when given, is set to whether the answer came from a session that existed
// before this call (reused as it was, or patched): only such a session has seen the tool patch
// of an earlier turn. `expires_at`, when given, follows the control plane: the expiry of the
// server's latest create or patch reply while a plane is kept, none once it is dropped.
std::expected<InferResponse, LlmError> infer_with_session(
    const NativeInferClient& client, const InferRequest& request,
    std::optional<memory::PersistedInferControlPlane>& control_plane,
    std::optional<StreamEventSender> events, const InferSessionChoice& choice,
    bool* session_reused = nullptr, std::optional<std::string>* expires_at = nullptr);

}  // namespace velmiros::runtime
