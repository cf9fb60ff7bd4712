// One line-based client connection to a chat server over TCP, plain or TLS (the system's
// authorities, the host name checked): connect, write a block, and read one line at a time in
// short slices, so that the caller's loop can serve its outgoing queue and a stop request in
// between. `extra_ca_file` adds an authority beside the system's (a test's own server).
// Every operation has a time-out; a line longer than the cap is a read error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/channels/types/channel_error.hpp"

namespace velmiros::channels {

enum class LinkSecurity { Plain, Tls };

class IrcLink {
 public:
  static constexpr std::size_t kMaxLineBytes = 64 * 1024;

  IrcLink();
  ~IrcLink();
  IrcLink(const IrcLink&) = delete;
  IrcLink& operator=(const IrcLink&) = delete;

  ChannelResult<void> connect(const std::string& host, std::uint16_t port, LinkSecurity security,
                              std::chrono::milliseconds timeout,
                              const std::string& extra_ca_file = {});
  ChannelResult<void> write(std::string_view bytes, std::chrono::milliseconds timeout);
  // Waits up to `slice` for the next line (its CR LF or LF removed): a line, nothing yet, or
  // an error; the server's end of the stream is a Closed error with the text "closed".
  ChannelResult<std::optional<std::string>> read_line(std::chrono::milliseconds slice);
  void close();

  static constexpr std::string_view kClosed = "closed";

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velmiros::channels
