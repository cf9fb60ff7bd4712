// Loopback ports for tests: one that was free a moment ago, for a program that must be told its
// port, and a socket listening on one.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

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

// Keeps `port` for this test process among the test processes running at once: the tests run in
// parallel, and two that picked the same free port would both be told it before either binds
// it. A lock on a file named after the port, held until the process ends (the system lets it
// go then, however the process ends); false when another process holds it. Where no such file
// can be made, the port is taken as before.
inline bool keep_port_among_tests(std::uint16_t port) {
  const std::string folder = "/tmp/velmiros-test-ports";
  (void)::mkdir(folder.c_str(), 0777);
  const std::string path = folder + "/" + std::to_string(port);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open, and the lock with it
}

// A port free on every interface, taken below the system's range of ephemeral ports: the
// program is told it some time before it binds it, and meanwhile any outgoing connection of the
// machine (the other tests' among them) could be given an ephemeral port as its source. No
// other test process is given the same port (see keep_port_among_tests).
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
      // Kept only once found free: a busy port's lock would stay held for nothing.
      if (port_free_everywhere(port) && keep_port_among_tests(port)) return port;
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
