// What an IRC server tells of its users' accounts on one connection: the capabilities the
// client asks for at registration (account-tag, extended-join, account-notify) and those the
// server grants, and, where it grants extended-join and account-notify but not account-tag,
// the accounts of the users seen joining the bot's channels, followed through their account
// changes, nick changes, parts and quits. A server that grants none vouches for nobody.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "velmiros/channels/irc/irc_codec.hpp"

namespace velmiros::channels {

// Sent first at registration; a server without capabilities ignores it.
inline constexpr std::string_view kIrcCapabilityQuery = "CAP LS 302\r\n";

class IrcAccounts {
 public:
  // The answer to a CAP line from the server: "CAP REQ" with the wanted capabilities it
  // offers, or "CAP END" (CR LF included) once nothing more is to be asked; nothing when no
  // line is due.
  std::optional<std::string> on_capability(const IrcMessage& message);
  // Follows what a JOIN, ACCOUNT, NICK, PART, KICK or QUIT line says of a user's account.
  void observe(const IrcMessage& message, std::string_view own_nick);
  // What the server vouches for about the sender of `message`.
  IrcSenderAccount sender(const IrcMessage& message) const;
  // Whether JOIN lines carry the joiner's account before the real name.
  bool extended_join() const { return granted_.contains("extended-join"); }

 private:
  bool tracks_joins() const {
    return !granted_.contains("account-tag") && extended_join() &&
           granted_.contains("account-notify");
  }
  void set_account(const std::string& nick, std::string_view account);

  std::set<std::string, std::less<>> offered_;
  std::set<std::string, std::less<>> granted_;
  bool ended_ = false;
  std::map<std::string, std::string, std::less<>> accounts_;  // by lower-case nick
};

}  // namespace velmiros::channels
