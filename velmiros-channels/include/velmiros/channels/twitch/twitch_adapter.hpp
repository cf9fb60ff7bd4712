// The Twitch adapter: Twitch chat spoken as IRC over TLS (the OAuth token is the IRC password,
// so it never crosses the network in the clear). One long-lived connection joins the
// configured channels and turns chat lines into messages addressed back to their channel; each
// reply goes out over a short connection of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velmiros/base/concurrency/bounded_channel.hpp"
#include "velmiros/channels/irc/irc_link.hpp"
#include "velmiros/channels/types/channel_types.hpp"
#include "velmiros/extensions/vault.hpp"

namespace velmiros::channels {

inline constexpr std::string_view kTwitchPublicIrcHost = "irc.chat.twitch.tv";
inline constexpr std::uint16_t kTwitchTlsPort = 6697;
inline constexpr std::size_t kTwitchSplitLimit = 500;

struct TwitchSettings {
  std::string host{kTwitchPublicIrcHost};
  std::uint16_t port = kTwitchTlsPort;
  // An authority trusted beside the system's (a test's own server); empty: none.
  std::string tls_ca_file;
  std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  // Also write an IRC USER line after the nick line, for a server that wants one to complete
  // the login (a test's own IRC server; the chat server does not).
  bool user_line = false;
  // The pause between a reply connection's login and its first line.
  std::chrono::milliseconds reply_login_pause{std::chrono::milliseconds(500)};
  std::chrono::milliseconds poll_slice{std::chrono::milliseconds(20)};
};

struct TwitchChatLine {
  std::string nick;
  std::string channel;  // as on the line, with its "#"
  std::string text;
};

// ":nick!user@host PRIVMSG #channel :text", or nothing.
std::optional<TwitchChatLine> parse_privmsg(std::string_view line);
// A chat line as a message answered in its channel, or nothing (the bot's own line, whose
// nick equals `own_nick` in lower case, or an empty text).
std::optional<ChannelMessage> twitch_message(const TwitchChatLine& line, std::string_view own_nick);
// "PASS oauth:{}\r\n", the prefix added unless the token has it (compared exactly).
std::string twitch_pass_line(std::string_view token);
// One "JOIN #{}\r\n" per channel, each name stripped of its leading "#"s.
std::vector<std::string> twitch_join_lines(const std::vector<std::string>& channels);

class TwitchAdapter final : public ChannelAdapter {
 public:
  TwitchAdapter(extensions::SecretText oauth_token, std::vector<std::string> channels,
                std::string nick, TwitchSettings settings = {});
  ~TwitchAdapter() override;

  std::string name() const override { return "twitch"; }
  ChannelType channel_type() const override { return ChannelType::custom_named("twitch"); }
  ChannelResult<SharedMessageStream> start() override;
  AdapterResult send(const ChannelUser& user, ChannelContent content) override;
  AdapterResult stop() override;

 private:
  extensions::SecretText oauth_token_;
  std::vector<std::string> channels_;
  std::string nick_;
  TwitchSettings settings_;
  std::stop_source shutdown_;
  std::mutex tasks_mutex_;
  std::vector<std::jthread> tasks_;
};

}  // namespace velmiros::channels
