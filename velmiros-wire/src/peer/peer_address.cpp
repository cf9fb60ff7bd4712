// Parsing of the peer node's addresses.
#include "velmiros/wire/peer/peer_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <vector>

namespace velmiros::wire {

std::string address_text(std::string_view entry, std::string_view default_host) {
  if (entry.empty() || entry.front() != '/') return std::string(entry);
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  while (true) {
    const auto slash = entry.find('/', at);
    pieces.push_back(entry.substr(at, slash == std::string_view::npos ? entry.npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  const std::string_view host = pieces.size() >= 3 ? pieces[2] : default_host;
  const std::string_view port = pieces.size() >= 5 ? pieces[4] : "9090";
  return std::string(host) + ":" + std::string(port);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  // The last colon separates the port, so "[::1]:4100" gives "[::1]" and "4100".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The digits must fill the whole tail: "80x" stops early and fails, as does 65536. Port 0
  // passes.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535)
    return std::nullopt;
  SocketAddress out;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    if (::inet_pton(AF_INET6, inner.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  const std::string v4_text(host);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  // inet_pton takes numeric addresses only, so a host name such as "localhost" gives nullopt.
  if (::inet_pton(AF_INET, v4_text.c_str(), &v4->sin_addr) != 1) return std::nullopt;
  v4->sin_family = AF_INET;
  v4->sin_port = htons(static_cast<std::uint16_t>(port));
  out.length = sizeof(sockaddr_in);
  return out;
}

}  // namespace velmiros::wire
