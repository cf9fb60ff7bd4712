// The addresses the peer node's settings name: "/ip4/<host>/tcp/<port>" or a socket address
// ("a.b.c.d:port", "[v6]:port"); host names are not resolved.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

namespace velmiros::wire {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

std::optional<SocketAddress> parse_socket_address(std::string_view text);
// A text starting with "/" is split at "/": host = the third piece (else `default_host`),
// port = the fifth (else 9090); any other text is kept.
std::string address_text(std::string_view entry, std::string_view default_host);

}  // namespace velmiros::wire
