// The IRC capabilities asked for at registration and the accounts the server vouches for.
#include "irc_accounts.hpp"

#include <array>

#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::channels {
namespace {

constexpr std::array<std::string_view, 3> kWanted = {"account-tag", "extended-join",
                                                     "account-notify"};
// The account word of a user logged in to none.
constexpr std::string_view kNoAccount = "*";

std::string nick_key(std::string_view nick) {
  return text::to_ascii_lower(nick);
}

}  // namespace

std::optional<std::string> IrcAccounts::on_capability(const IrcMessage& message) {
  // CAP <target> <subcommand> [*] :<capabilities>
  if (message.params.size() < 2) return std::nullopt;
  const std::string& subcommand = message.params[1];
  const std::string list = message.trailing.value_or("");
  if (subcommand == "LS") {
    for (auto word : text::split_white_space(list)) {
      offered_.emplace(word.substr(0, word.find('=')));
    }
    // "CAP * LS * :..." says more lines of the list follow.
    if (ended_ || (message.params.size() >= 3 && message.params[2] == "*")) return std::nullopt;
    std::string request;
    for (auto name : kWanted) {
      if (!offered_.contains(name)) continue;
      request += (request.empty() ? "" : " ") + std::string(name);
    }
    if (request.empty()) {
      ended_ = true;
      return "CAP END\r\n";
    }
    return "CAP REQ :" + request + "\r\n";
  }
  if (subcommand == "ACK") {
    for (auto word : text::split_white_space(list)) {
      if (word.starts_with('-')) {
        granted_.erase(std::string(word.substr(1)));
      } else {
        granted_.emplace(word);
      }
    }
  } else if (subcommand == "DEL") {
    // A capability the server withdraws vouches for nothing from now on.
    for (auto word : text::split_white_space(list)) granted_.erase(std::string(word));
    if (!tracks_joins()) accounts_.clear();
    return std::nullopt;
  } else if (subcommand != "NAK") {
    return std::nullopt;
  }
  if (ended_) return std::nullopt;
  ended_ = true;
  return "CAP END\r\n";
}

void IrcAccounts::set_account(const std::string& nick, std::string_view account) {
  if (account.empty() || account == kNoAccount) {
    accounts_.erase(nick_key(nick));
  } else {
    accounts_.insert_or_assign(nick_key(nick), std::string(account));
  }
}

void IrcAccounts::observe(const IrcMessage& message, std::string_view own_nick) {
  if (!tracks_joins() || !message.prefix) return;
  const std::string nick = nick_from_prefix(*message.prefix);
  const std::string& command = message.command;
  if (command == "JOIN" && message.params.size() >= 2) {
    set_account(nick, message.params[1]);
  } else if (command == "ACCOUNT") {
    set_account(nick,
                message.params.empty() ? message.trailing.value_or("") : message.params.front());
  } else if (command == "NICK") {
    const std::string renamed =
        message.trailing ? *message.trailing
                         : (message.params.empty() ? std::string() : message.params.front());
    auto found = accounts_.find(nick_key(nick));
    if (found == accounts_.end()) return;
    std::string account = std::move(found->second);
    accounts_.erase(found);
    if (!renamed.empty()) accounts_.insert_or_assign(nick_key(renamed), std::move(account));
  } else if (command == "PART" || command == "QUIT") {
    // Out of sight the server tells no more of this user: a later holder of the nick must
    // not inherit the account.
    if (text::iequals_ascii(nick, own_nick)) {
      accounts_.clear();
    } else {
      accounts_.erase(nick_key(nick));
    }
  } else if (command == "KICK" && message.params.size() >= 2) {
    if (text::iequals_ascii(message.params[1], own_nick)) {
      accounts_.clear();
    } else {
      accounts_.erase(nick_key(message.params[1]));
    }
  }
}

IrcSenderAccount IrcAccounts::sender(const IrcMessage& message) const {
  IrcSenderAccount account;
  if (granted_.contains("account-tag")) {
    account.vouched = true;
    if (auto tag = message.tags.find("account");
        tag != message.tags.end() && !tag->second.empty()) {
      account.account = tag->second;
    }
    return account;
  }
  if (!tracks_joins() || !message.prefix) return account;
  account.vouched = true;
  if (auto found = accounts_.find(nick_key(nick_from_prefix(*message.prefix)));
      found != accounts_.end()) {
    account.account = found->second;
  }
  return account;
}

}  // namespace velmiros::channels
