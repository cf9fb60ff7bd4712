// Waiting for a server a test started to accept connections on its loopback port, and the
// self-signed certificate such a server shows.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>

#include "velmiros/test_support/child_process.hpp"

namespace velmiros::test_support {

// True once a TCP connection to 127.0.0.1:`port` succeeds, false when `within` passed first.
inline bool wait_port_listening(std::uint16_t port, std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A self-signed certificate for "localhost" (cert.pem, key.pem in `dir`, both readable by a
// server that dropped its rights), made with the openssl program; false when it failed.
inline bool make_localhost_certificate(const std::filesystem::path& dir) {
  pid_t pid = spawn({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                     (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days", "2",
                     "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"},
                    {}, (dir / "openssl.log").string());
  if (pid <= 0 || wait_exit(pid, std::chrono::seconds(30)) != 0) return false;
  std::filesystem::permissions(dir / "key.pem", std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  return true;
}

}  // namespace velmiros::test_support
