// The writer behind streamed replies: non-blocking sends with a deadline per write, so a
// client that stops reading can hold a thread no longer than the write time-out.
#include "server/streamed_reply.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <cstdio>

#include "velmiros/text/ascii.hpp"

namespace velmiros::api {
namespace {

// Writes a streamed reply straight to the connection's socket, on a thread that launch starts for
// it. That thread sends the head, lets the response's producer call write, ends the body through
// finish and then closes the socket. The bytes go out through send_all, whose first failure sets
// failed_, after which nothing more is sent. From HTTP/1.1 on the body is chunked; for an older
// version the raw bytes are sent and closing the connection marks their end.
class SocketBodyStream final : public BodyStream {
 public:
  SocketBodyStream(int fd, bool chunked, std::chrono::milliseconds timeout, std::stop_token stop)
      : fd_(fd), chunked_(chunked), timeout_(timeout), stop_(std::move(stop)) {}

  bool write(std::string_view bytes) override {
    if (bytes.empty()) return !failed_;  // an empty chunk would end the body
    if (!chunked_) return send_all(bytes);
    char size[24];
    // The chunk's length goes first in hex: 26 bytes are announced as 1a. A 64-bit size has at
    // most 16 digits, so with the line end and the terminator it fits in 24 bytes.
    int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return send_all(std::string_view(size, static_cast<std::size_t>(n))) && send_all(bytes) &&
           send_all("\r\n");
  }

  bool client_gone() override {
    if (failed_) return true;
    // Polls without waiting. POLLRDHUP means that a client which has closed only its sending side
    // also counts as gone.
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) return true;
    if (p.revents & POLLIN) {
      char byte;
      // Peeking leaves the byte in the socket. A result of 0 is the peer's end of the stream.
      ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
    return false;
  }

  void finish() {
    if (chunked_ && !failed_) send_all("0\r\n\r\n");
  }

  bool send_all(std::string_view bytes) {
    if (failed_) return false;
    // One deadline covers the whole call, however many partial sends it takes.
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; the default action
      // of SIGPIPE would end the process.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // A stopping server waits for no client; what the socket takes at once still goes
        // out, so a reply that is complete (its last chunk included) is not cut off.
        if (stop_.stop_requested()) return fail();
        if (std::chrono::steady_clock::now() >= deadline) return fail();
        // Waits at most 200 ms at a time, so that the stop token and the deadline are checked
        // again even while the socket stays full.
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 200);
        continue;
      }
      return fail();
    }
    return true;
  }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }

  int fd_;
  bool chunked_;
  std::chrono::milliseconds timeout_;
  std::stop_token stop_;
  bool failed_ = false;
};

std::string reply_head(const Response& response, unsigned version, bool chunked) {
  auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(response.status));
  std::string head = version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  head += std::to_string(response.status) + " " + std::string(reason) + "\r\n";
  for (const auto& [name, value] : response.headers.fields()) {
    // Length, framing and connection handling are settled here, so the response's own values for
    // them must not reach the client beside these.
    if (text::iequals_ascii(name, "content-length") ||
        text::iequals_ascii(name, "transfer-encoding") || text::iequals_ascii(name, "connection")) {
      continue;
    }
    head += name + ": " + value + "\r\n";
  }
  if (chunked) head += "Transfer-Encoding: chunked\r\n";
  head += "Connection: close\r\n\r\n";
  return head;
}

}  // namespace

void StreamedReplies::launch(boost::asio::ip::tcp::socket socket, Response response,
                             unsigned version, std::chrono::milliseconds write_timeout) {
  std::lock_guard lock(mutex_);
  // Erasing an entry joins its thread, which is brief because done is set as the thread's last
  // step.
  entries_.remove_if([](const Entry& e) { return e.done->load(); });
  if (stopped_) return;
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto owned = std::make_shared<boost::asio::ip::tcp::socket>(std::move(socket));
  entries_.push_back(Entry{done, std::jthread([owned, response = std::move(response), version,
                                               write_timeout, done](std::stop_token stop) mutable {
                             const bool chunked = version >= 11;
                             SocketBodyStream out(owned->native_handle(), chunked, write_timeout,
                                                  stop);
                             if (out.send_all(reply_head(response, version, chunked))) {
                               response.stream(out, stop);
                               out.finish();
                             }
                             boost::system::error_code ignored;
                             owned->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
                             owned->close(ignored);
                             done->store(true);
                           })});
}

void StreamedReplies::stop() {
  std::list<Entry> entries;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // Taken out under the lock, joined without it; a launch that comes later sees stopped_.
    entries.swap(entries_);
  }
  for (auto& e : entries) e.thread.request_stop();
  entries.clear();  // joins
}

}  // namespace velmiros::api
