// Delivering one message to one agent through the kernel: the request a caller hands over, the
// report a finished turn gives back, the per-agent turn state the kernel keeps (the agent's
// turn lock, the telemetry slot, the installed tool dispatch and streaming loop), and the
// small pure steps of a turn that tests reach directly (reply preview, routing tier names,
// free models, cost refusal texts).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/base/concurrency/concurrent_map.hpp"
#include "velmiros/base/concurrency/fifo_mutex.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/turn_state/conversation_telemetry_slot.hpp"
#include "velmiros/kernel/turn_state/metering.hpp"
#include "velmiros/runtime/agent_loop_seams.hpp"
#include "velmiros/runtime/llm/model_catalog.hpp"
#include "velmiros/runtime/loop/agent_loop.hpp"
#include "velmiros/types/messages/content_block.hpp"
#include "velmiros/types/messages/message.hpp"
#include "velmiros/types/orchestration/orchestration.hpp"
#include "velmiros/types/orchestration/workflow_step_mode.hpp"

namespace velmiros::kernel {

// A turn for a chat sender the operator has not allowed on the channel (not in its allowed users,
// not bound to a registered user). It runs in a session of that sender's own, never the agent's
// main one, and its prompt carries none of the owner's context (canonical summary, memories,
// USER.md and MEMORY.md, the operator terminal, MCP servers); nothing of it is written into
// them. Unless the channel grants them, the only tools offered or run are those that act
// neither on this computer nor on other agents, and a model that runs its own tools here (a
// coding-agent program) does not answer.
struct GuestTurn {
  base::Uuid session_id;
  bool host_tools = false;
};
// The refusal of a guest's turn by an agent that runs programs of its own here (a module agent,
// a coding-agent model), whatever tools the turn offers.
inline constexpr std::string_view kGuestAgentRefusal =
    "This agent runs programs of its own on this computer, so it does not answer senders the "
    "operator has not allowed on this channel.";

// One message for an agent, as every entry (HTTP, channels, peers, cron, triggers) hands it.
struct MessageRequest {
  std::string message;
  std::optional<std::vector<types::ContentBlock>> content_blocks;
  runtime::SharedKernelHandle kernel_handle;  // none: the kernel binds one to the agent
  std::optional<std::string> sender_id;
  std::optional<std::string> sender_name;
  std::optional<types::OrchestrationContext> orchestration;
  // The settings of a workflow step run in adaptive mode; none for every other turn.
  std::optional<types::StepMode::Adaptive> adaptive_step;
  // The sender gave up on the reply: a turn that has not begun never begins (it leaves the
  // agent's queue), a running one is stopped.
  std::stop_token stop;
  // For whom the user's turn is stored; none: both the user and the model.
  std::optional<types::Visibility> visibility;
  // The turn is speech the server transcribed: the tools a voice turn does not offer are left
  // out of it.
  bool voice_turn = false;
  std::optional<GuestTurn> guest;
  // The reply's phases for a chat channel that shows them on the sender's message; an agent
  // turn of the model reports them as it goes (a tool in use, the answer being written).
  std::function<void(const runtime::ReplyPhase&)> on_reply_phase;
};

// A finished turn: the loop's result, and every record that could not be written after the
// reply was made (canonical session, mirror, usage row). Each one is also logged at ERROR.
struct TurnReport {
  runtime::AgentLoopResult result;
  std::vector<std::string> record_failures;
  // `memory::prompt_receipt_value(*result.prompt_receipt)`, when the turn made it for the
  // answer's host metadata and could not write its text; none: whoever shows the receipt
  // makes it.
  std::optional<nlohmann::json> receipt_value;
  // That value's compact text (`prompt_receipt_value(...).dump()`), written from the receipt;
  // empty when the receipt's writer left it to the value.
  std::string receipt_value_text;
};

// The loop a turn runs. The non-streaming turn runs `run_agent_loop`; a streaming caller passes
// its streaming loop (which drives the same `AgentTurn` steps with its own model attempt and
// event sender) and gets the same set-up, serialisation and recording around it.
using TurnLoop = std::function<runtime::AgentLoopOutput(runtime::AgentLoopInputs&)>;

// Why the turn executor did not take a message.
enum class TurnRefusal {
  queue_full,     // the agent already holds kTurnQueueLimit messages, waiting or running
  shutting_down,  // the kernel is stopping
};
// The most messages one agent holds on the turn executor, the running one included.
inline constexpr std::size_t kTurnQueueLimit = 8;

// What the kernel keeps for message handling.
struct KernelTurnState {
  // One lock per agent, served in arrival order; entries are never removed.
  base::ConcurrentMap<base::Uuid, std::shared_ptr<base::FifoMutex>> agent_message_locks;
  ConversationTelemetrySlot telemetry;
  // The tool dispatch every turn uses; none installed: the turn offers no tools.
  std::shared_ptr<const runtime::ToolDispatch> tool_dispatch;
  // How long a message waits behind the agent's running turn before it is refused.
  std::chrono::milliseconds turn_queue_wait{std::chrono::minutes(30)};
};

// The refusal of a module the build cannot run.
inline constexpr std::string_view kWasmRefusal =
    "WASM agent execution is not compiled into this build; rebuild velmiros-kernel with "
    "--features wasm-sandbox";

// The reply trimmed and cut to at most 220 bytes at a character boundary.
std::string reply_preview(std::string_view reply);

// True when the lower-cased model id contains ":free".
bool is_free_model(std::string_view model);

// The four-decimal refusal texts of the cost windows ("Agent <id> exceeded daily cost quota:
// $1.0000 / $1.0000", "Global hourly budget exceeded: $..."), by the window that refused; the
// agent's text when an agent id is given, the global one otherwise.
std::string cost_refusal_text(QuotaBlockReason reason, const std::optional<std::string>& agent_id,
                              double spent, double limit);

}  // namespace velmiros::kernel
