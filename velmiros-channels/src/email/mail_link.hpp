// One client connection to a mail server over TCP: plain, TLS from the first byte, or upgraded
// to TLS later (STARTTLS); the server's certificate is checked against the system's authorities
// (or the one given) and its name against the host. Reads a line or an exact number of bytes;
// every operation has a time-out and a line longer than the cap is an error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "velmiros/channels/types/channel_error.hpp"

namespace velmiros::channels {

class MailLink {
 public:
  static constexpr std::size_t kMaxLineBytes = 64 * 1024;
  enum class Security { Plain, Tls };

  MailLink(std::chrono::milliseconds timeout, std::string ca_file);
  ~MailLink();
  MailLink(const MailLink&) = delete;
  MailLink& operator=(const MailLink&) = delete;

  // Builds the TLS settings (the trusted authorities) before any connection is made; a later
  // TLS start uses them. Idempotent.
  ChannelResult<void> prepare_tls();
  ChannelResult<void> connect(const std::string& host, std::uint16_t port, Security security);
  // Starts TLS on the open connection (after the server agreed to STARTTLS).
  ChannelResult<void> start_tls();
  ChannelResult<void> write(std::string_view bytes);
  // The next line without its CR LF.
  ChannelResult<std::string> read_line();
  ChannelResult<std::string> read_bytes(std::size_t count);
  void close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velmiros::channels
