// The IRC line codec: one server line cut into prefix, command, params and trailing part, the
// nick of a prefix, and a PRIVMSG turned into the message the bridge receives. Pure functions.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/channels/types/channel_types.hpp"

namespace velmiros::channels {

struct IrcMessage {
  std::optional<std::string> prefix;
  std::string command;  // never empty
  std::vector<std::string> params;
  std::optional<std::string> trailing;
  // The message tags a server sends once a client asked for them ("@account=alice;... "),
  // their values unescaped; a tag without a value maps to the empty text.
  std::map<std::string, std::string, std::less<>> tags;
};

// One line without its line end; nothing for a blank line or a prefix without a command.
std::optional<IrcMessage> parse_irc_line(std::string_view line);

// What the server says of a sender's account. `vouched`: the server tells the accounts of
// its users on this connection (the account-tag capability, or extended-join with
// account-notify), so that a missing account means the sender is not logged in.
struct IrcSenderAccount {
  bool vouched = false;
  std::optional<std::string> account;
};

// The part of a prefix before its first "!" (the whole prefix without one).
std::string nick_from_prefix(std::string_view prefix);

// Whether `text` names `nick` as a word of its own (ASCII letters without regard to case,
// bounded by characters that cannot stand in a nick), as in "velbot: hi" or "hi @velbot".
bool mentions_nick(std::string_view text, std::string_view nick);

// A PRIVMSG from someone other than `own_nick` with a non-empty text as a message whose
// sender's platform id is the reply target: the channel, or the sender for a private message.
// A channel message that names `own_nick` is marked as a mention. The sender's user id is the
// nick; its full nick!user@host and what `account` says go with it for user bindings.
std::optional<ChannelMessage> irc_to_channel_message(const IrcMessage& message,
                                                     std::string_view own_nick,
                                                     const IrcSenderAccount& account = {});

}  // namespace velmiros::channels
