// Sending one message through an SMTP relay: implicit TLS on port 465, STARTTLS (required) on
// any other port, authentication with PLAIN or LOGIN where the server offers one, then one
// envelope and the message.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/channels/types/channel_error.hpp"

namespace velmiros::channels {

struct SmtpEnvelope {
  std::string host;
  std::uint16_t port = 587;
  std::string username;
  std::string_view password;
  std::string from;
  std::string to;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::string ca_file;
  // The port spoken with TLS from the first byte; STARTTLS on every other.
  std::uint16_t implicit_tls_port = 465;
};

// Why `host` cannot name an SMTP server (not a host name of letters, digits and hyphens in
// dot-separated labels, nor an address); nothing when it can.
std::optional<std::string> smtp_server_name_error(std::string_view host);

// Sends `message` (headers and body, CR LF line ends); the error says which step failed.
ChannelResult<void> smtp_send(const SmtpEnvelope& envelope, std::string_view message);

}  // namespace velmiros::channels
