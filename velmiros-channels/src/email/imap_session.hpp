// The IMAP commands the e-mail adapter's poll needs, on one connection with TLS from the first
// byte: the greeting, LOGIN and AUTHENTICATE PLAIN, SELECT, UID SEARCH UNSEEN, UID FETCH of
// whole messages without setting their seen flag, UID STORE of the seen flag and LOGOUT.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "email/mail_link.hpp"

namespace velmiros::channels {

struct ImapFetched {
  std::uint32_t uid = 0;
  std::string message;  // the whole message, headers included
};

// The largest message a FETCH answer may carry.
inline constexpr std::size_t kImapMaxMessageBytes = std::size_t{25} << 20;
// The most one command's whole answer may hold, its untagged lines and literals together: a
// server that never sends the tagged end is dropped past it.
inline constexpr std::size_t kImapMaxAnswerBytes = std::size_t{128} << 20;

class ImapSession {
 public:
  ImapSession(std::chrono::milliseconds timeout, std::string ca_file)
      : link_(timeout, std::move(ca_file)) {}

  // Builds the TLS settings; fails before any connection when the authorities cannot be loaded.
  ChannelResult<void> prepare_tls();
  // Connects and reads the greeting.
  ChannelResult<void> connect(const std::string& host, std::uint16_t port);
  ChannelResult<void> login(std::string_view username, std::string_view password);
  ChannelResult<void> authenticate_plain(std::string_view username, std::string_view password);
  ChannelResult<void> select(std::string_view folder);
  ChannelResult<std::vector<std::uint32_t>> search_unseen();
  ChannelResult<std::vector<ImapFetched>> fetch(std::string_view uid_set);
  ChannelResult<void> store_seen(std::string_view uid_set);
  void logout();

 private:
  struct Response {
    std::string text;                   // the lines, each literal replaced by "{}"
    std::vector<std::string> literals;  // in order
  };
  // Sends one command and reads up to its tagged answer; an answer other than OK is an error
  // with the server's text.
  ChannelResult<std::vector<Response>> command(std::string_view text);
  // One response, its size taken from `budget` (the rest of the command's answer allowance);
  // past it the answer is refused.
  ChannelResult<Response> read_response(std::size_t& budget);

  MailLink link_;
  unsigned next_tag_ = 1;
};

// `text` as an IMAP quoted string; nothing when it holds a byte a quoted string cannot carry.
std::optional<std::string> imap_quoted(std::string_view text);

}  // namespace velmiros::channels
