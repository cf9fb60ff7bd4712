// Feishu and Lark message events as channel messages: text and rich-text posts, the mention
// placeholders, the rule that decides whether a group message is meant for the bot, and slash
// commands. Shared by the long connection and the callback server.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/channels/types/channel_types.hpp"

namespace velmiros::channels {

// A schema 2.0 "im.message.receive_v1" event as a message of the channel `channel_name`
// ("feishu" or "lark"); nothing for every event that is not to be forwarded.
std::optional<ChannelMessage> parse_feishu_event(const nlohmann::json& event,
                                                 const std::vector<std::string>& bot_names,
                                                 std::string_view channel_name);
// The older callback format ({"event":{"type":"message",...}}), without the group rule.
std::optional<ChannelMessage> parse_feishu_legacy_event(const nlohmann::json& event,
                                                        std::string_view channel_name);

// A rich-text post flattened to text, one line per paragraph; nothing when it has no usable
// paragraphs or no text.
std::optional<std::string> parse_post_content(const nlohmann::json& post);
// The text without its "@_user_<n>" placeholders (and the blanks after each), trimmed.
std::string strip_mentions(std::string_view text);
bool should_respond_in_group(std::string_view text, const nlohmann::json& mentions,
                             const std::vector<std::string>& bot_names);

}  // namespace velmiros::channels
