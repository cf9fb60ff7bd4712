// Loopback ports for tests: one that was free a moment ago, for a program that must be told its
// port, and a socket listening on one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>

namespace velmiros::test_support {

// Whether a TCP socket can bind `port` on every IPv4 interface now.
inline bool port_free_everywhere(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// A port free on every interface, taken below the system's range of ephemeral ports: the
// program is told it some time before it binds it, and meanwhile any outgoing connection of the
// machine (the other tests' among them) could be given an ephemeral port as its source.
inline std::uint16_t free_port() {
  unsigned ephemeral_low = 32768;
  if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    unsigned low = 0, high = 0;
    if (std::fscanf(range, "%u %u", &low, &high) == 2 && low > 0) ephemeral_low = low;
    std::fclose(range);
  }
  constexpr unsigned kLowest = 10000;
  if (ephemeral_low > kLowest + 100) {
    thread_local std::minstd_rand pick(static_cast<unsigned>(std::random_device{}()));
    std::uniform_int_distribution<unsigned> among(kLowest, ephemeral_low - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const auto port = static_cast<std::uint16_t>(among(pick));
      if (port_free_everywhere(port)) return port;
    }
  }
  // No room below the ephemeral range: one the system hands out.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A socket of `type` listening on a free loopback port with `backlog`; the port in `port`.
inline int loopback_listener(std::uint16_t& port, int backlog = 16, int type = SOCK_STREAM) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd, backlog);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace velmiros::test_support
