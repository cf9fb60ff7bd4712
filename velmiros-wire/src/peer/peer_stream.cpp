// Non-blocking TCP sockets with poll-based deadlines.
#include "velmiros/wire/peer/peer_stream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "velmiros/wire/peer/peer_address.hpp"

namespace velmiros::wire {
namespace {

// Wraps a non-blocking TCP socket in calls that wait with poll. Connecting, reading an exact
// number of bytes and writing a whole buffer each have a time limit, and failures come back as a
// StreamError whose kind tells a close from a timeout or a stop. Reads and writes try the socket
// first and poll only when it isn't ready. Waits are cut into slices so that a read notices a stop
// request.
constexpr std::chrono::milliseconds kPollSlice{200};

std::string errno_text(int error) {
  return std::strerror(error);
}

// Gives 50 with 50 ms left, 200 with five seconds left and 0 once the deadline has passed. The
// upper bound also keeps a far-off deadline within the int that poll takes.
int poll_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), kPollSlice).count());
}

}  // namespace

std::string socket_address_text(int fd, bool peer) {
  // Large enough for either family; ss_family then tells which layout was filled in.
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  auto* raw = reinterpret_cast<sockaddr*>(&storage);
  if ((peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length)) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {0};
  if (storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
  ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
}

PeerStream::~PeerStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::unique_ptr<PeerStream>, StreamError> PeerStream::connect(
    const std::string& address, std::chrono::milliseconds timeout) {
  auto parsed = parse_socket_address(address);
  if (!parsed) {
    return std::unexpected(
        StreamError{StreamFailure::InvalidAddress, "invalid socket address " + address});
  }
  const int fd = ::socket(parsed->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(StreamError{StreamFailure::Error, errno_text(errno)});
  // The stream owns the descriptor from here, so the error returns below close it through the
  // destructor.
  auto stream = std::make_unique<PeerStream>(fd);
  // A non-blocking connect normally reports EINPROGRESS, which means that it is still under way.
  // The poll below waits for its result.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&parsed->storage), parsed->length) != 0 &&
      errno != EINPROGRESS) {
    return std::unexpected(StreamError{StreamFailure::Error, errno_text(errno)});
  }
  struct pollfd p {
    fd, POLLOUT, 0
  };
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready == 0) {
    return std::unexpected(StreamError{StreamFailure::TimedOut, "connection timed out"});
  }
  // Writable doesn't mean connected: a refused connection also wakes poll, and SO_ERROR holds the
  // actual result.
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  if (ready < 0 || error != 0) {
    return std::unexpected(StreamError{StreamFailure::Error, errno_text(error ? error : errno)});
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return stream;
}

std::expected<void, StreamError> PeerStream::read_exact(
    char* out, std::size_t size, std::chrono::steady_clock::time_point deadline,
    const std::stop_token& stop) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::recv(fd_, out + done, size - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // Zero means that the other end has closed. If this call had read nothing it is Closed; after
    // 2 of 4 bytes it is EndInside, a message cut short.
    if (n == 0) {
      return std::unexpected(
          StreamError{done == 0 ? StreamFailure::Closed : StreamFailure::EndInside, "early eof"});
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::unexpected(StreamError{StreamFailure::Error, errno_text(errno)});
    }
    // Stop and deadline are looked at only when no data is waiting, so bytes that have already
    // arrived are read first.
    if (stop.stop_requested())
      return std::unexpected(StreamError{StreamFailure::Stopped, "stopped"});
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(StreamError{StreamFailure::TimedOut, "timed out"});
    }
    struct pollfd p {
      fd_, POLLIN, 0
    };
    ::poll(&p, 1, poll_ms(deadline));
  }
  return {};
}

std::expected<void, StreamError> PeerStream::write_all(std::string_view bytes,
                                                       std::chrono::milliseconds timeout) {
  // The limit covers the whole buffer, not each send, so partial progress doesn't extend it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // could end the process.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return std::unexpected(StreamError{StreamFailure::TimedOut, "write timed out"});
      }
      struct pollfd p {
        fd_, POLLOUT, 0
      };
      ::poll(&p, 1, poll_ms(deadline));
      continue;
    }
    // A send that returns 0 sets no errno, so EPIPE stands in for it.
    return std::unexpected(StreamError{StreamFailure::Error, errno_text(n < 0 ? errno : EPIPE)});
  }
  return {};
}

// Ends traffic both ways, which wakes a thread polling this socket, but leaves the descriptor
// open. It is closed in the destructor, so its number can't be reused while another holder of the
// stream still uses it.
void PeerStream::shutdown() {
  ::shutdown(fd_, SHUT_RDWR);
}

std::string PeerStream::remote_address() const {
  return socket_address_text(fd_, true);
}

}  // namespace velmiros::wire
