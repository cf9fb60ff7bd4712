// The one interface through which the channel framework reaches the rest of the system: agent
// turns, agent lookups, chat commands, user authorisation, channel overrides, delivery records
// and auto-replies. The API's channel bridge implements it over the kernel. Every operation may
// be called from many message tasks at once and blocks its caller until it is done.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/types/config/channel_overrides.hpp"
#include "velmiros/types/messages/content_block.hpp"

namespace velmiros::channels {

// A text for the user, or an error text (chat commands show it as "Error: " and the text).
using TextOrError = ChannelResult<std::string>;

// Takes the phases of a reply (a tool in use, the answer being written) while its turn runs, on
// the turn's thread.
using ReplyPhaseSink = std::function<void(ReplyPhase)>;

// A chat sender the operator has not allowed on the channel, as its turn needs them: which
// channel and account (their own session is kept under both), whether the channel grants such
// senders the agent's host tools, the picture blocks of the message, if any, and where the
// turn's reply phases go (none: nowhere).
struct StrangerTurn {
  std::string channel;
  std::string user_id;
  bool host_tools = false;
  std::optional<std::vector<types::ContentBlock>> blocks;
  ReplyPhaseSink on_phase;
};

class ChannelBridgeHandle {
 public:
  virtual ~ChannelBridgeHandle() = default;

  virtual TextOrError send_message(const AgentId& agent, std::string_view message) = 0;
  virtual TextOrError send_message_with_blocks(const AgentId& agent,
                                               std::vector<types::ContentBlock> blocks) = 0;
  // The turn of `send_message_with_blocks` when blocks are given, else of `send_message`, with
  // the reply's phases handed to `on_phase` as the agent reaches them. Default: that turn, which
  // reports none.
  virtual TextOrError send_message_with_phases(
      const AgentId& agent, std::string_view message,
      std::optional<std::vector<types::ContentBlock>> blocks, ReplyPhaseSink on_phase);
  // Whether the operator counts the account as their own on the channel: listed in the
  // channel's allowed users or bound to a registered user. Default: every account.
  virtual bool sender_allowed(std::string_view channel, std::string_view user_id);
  // A turn for a sender who is not: in that sender's own session on the channel, never the
  // agent's main one, with host tools only where the channel grants them. Default: refused.
  virtual TextOrError send_stranger_message(const AgentId& agent, std::string_view message,
                                            StrangerTurn sender);
  virtual ChannelResult<std::optional<AgentId>> find_agent_by_name(std::string_view name) = 0;
  virtual ChannelResult<std::vector<std::pair<AgentId, std::string>>> list_agents() = 0;
  virtual ChannelResult<AgentId> spawn_agent_by_name(std::string_view name) = 0;
  // Default: "Audio transcription not available.".
  virtual TextOrError transcribe_audio(std::string audio);
  // Default: an empty list.
  virtual std::vector<std::string> empty_list_default(std::string_view text);

  virtual std::string system_status() = 0;
  virtual std::string list_models() = 0;
  virtual std::string list_providers() = 0;
  virtual TextOrError reset_session(const AgentId& agent) = 0;
  virtual TextOrError compact_session(const AgentId& agent) = 0;
  // An empty model reports the current one instead of switching.
  virtual TextOrError set_model(const AgentId& agent, std::string_view model) = 0;
  virtual TextOrError stop_run(const AgentId& agent) = 0;
  virtual TextOrError session_usage(const AgentId& agent) = 0;
  virtual TextOrError set_thinking(const AgentId& agent, bool on) = 0;
  virtual std::string list_skills() = 0;
  virtual std::string list_hands() = 0;
  // Success, or the denial text shown as "Access denied: " and the text.
  virtual ChannelResult<void> authorize_channel_user(std::string_view channel,
                                                     std::string_view user_id,
                                                     std::string_view action) = 0;
  virtual std::optional<types::ChannelOverrides> channel_overrides(std::string_view channel) = 0;
  virtual void record_delivery(const AgentId& agent, std::string_view channel,
                               std::string_view recipient, bool success,
                               std::optional<std::string> error,
                               std::optional<std::string> thread_id) = 0;
  virtual std::optional<std::string> check_auto_reply(const AgentId& agent,
                                                      std::string_view message) = 0;
  virtual std::string list_workflows() = 0;
  virtual std::string run_workflow(std::string_view name, std::string_view input) = 0;
  virtual std::string list_triggers() = 0;
  virtual std::string create_trigger(std::string_view agent_name, std::string_view pattern,
                                     std::string_view prompt) = 0;
  virtual std::string delete_trigger(std::string_view id_prefix) = 0;
  virtual std::string list_schedules() = 0;
  virtual std::string manage_schedule(std::string_view action,
                                      const std::vector<std::string>& args) = 0;
  virtual std::string list_approvals() = 0;
  // Decided in the name of the platform account `user_id` on `channel` (the record names the
  // registered user).
  virtual std::string resolve_approval(std::string_view id_prefix, bool approve,
                                       std::string_view channel, std::string_view user_id) = 0;
  virtual std::string budget_status() = 0;
  virtual std::string peer_status() = 0;
  virtual std::string list_a2a_agents() = 0;
};

using SharedBridgeHandle = std::shared_ptr<ChannelBridgeHandle>;

}  // namespace velmiros::channels
