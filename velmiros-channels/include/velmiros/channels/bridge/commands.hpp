// Chat commands: the constant table of 27 slash commands, the /help text and the handler that
// answers one command through the bridge handle.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/channels/bridge/bridge_handle.hpp"
#include "velmiros/channels/router/agent_router.hpp"
#include "velmiros/channels/types/channel_types.hpp"

namespace velmiros::channels {

struct BotCommand {
  std::string_view name;
  std::string_view description;
  std::string_view usage;
  std::string_view group;
};

extern const std::array<BotCommand, 27> kBotCommands;

bool find_bot_command(std::string_view name);
std::string render_bot_help();
std::string format_error_reply(const TextOrError& result);

// The authorisation action of a command: "chat" for the ones any chat user may run, "admin" for
// those that change agents, sessions, schedules, triggers, workflows or approvals.
std::string_view command_action(std::string_view name);

// Runs one command; never fails. `channel` is the message's channel name, used to authorise
// the commands that need more than chat; `sender_user_id` is the id a user binding must name
// for the sender (the sender's `platform_id` when empty).
std::string handle_command(std::string_view name, const std::vector<std::string>& args,
                           ChannelBridgeHandle& handle, AgentRouter& router,
                           const ChannelUser& sender, std::string_view channel = "cli",
                           std::string_view sender_user_id = {});

}  // namespace velmiros::channels
