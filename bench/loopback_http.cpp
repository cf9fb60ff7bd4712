// The benchmarks' loopback HTTP client on plain sockets.
#include "loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>

namespace velmiros::bench {
namespace {

// Plays one HTTP client over a blocking loopback socket. A caller opens a connection, builds the
// request text with the GET or POST helper and passes it to the exchange, which sends it and cuts
// one answer out of the received bytes. Bytes past that answer stay in the connection's buffer,
// where the next exchange looks first. A failed exchange closes the socket and leaves status 0, so
// the caller must open again before sending more.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of a header in a lower-cased head, empty when missing.
std::string header_value(const std::string& lower_head, std::string_view name) {
  // The leading line break ties the match to the start of a header line, so a longer name that
  // merely ends in this one does not match.
  std::string needle = "\r\n" + std::string(name) + ":";
  auto at = lower_head.find(needle);
  if (at == std::string::npos) return "";
  auto start = lower_head.find_first_not_of(' ', at + needle.size());
  auto end = lower_head.find("\r\n", start);
  return lower_head.substr(start, end - start);
}

}  // namespace

std::string next_source_address() {
  static std::atomic<std::uint32_t> counter{0};
  // 127.1.0.1 onwards, skipping the .0 and .255 host parts.
  std::uint32_t n = counter.fetch_add(1);
  // The host part runs from 1 to 254: n = 253 gives host 254 with rest 0, n = 254 gives host 1
  // with rest 1.
  std::uint32_t host = n % 254 + 1;
  std::uint32_t rest = n / 254;
  return "127." + std::to_string(1 + rest / 256 % 254) + "." + std::to_string(rest % 256) + "." +
         std::to_string(host);
}

LoopbackConnection::~LoopbackConnection() {
  close();
}

void LoopbackConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Leftover bytes belong to the old connection and would be read as the start of the next one's
  // answer.
  pending_.clear();
}

bool LoopbackConnection::open(std::uint16_t port, const std::string& source) {
  close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // The source port stays zero, so the kernel picks one when the socket is bound.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close();
    return false;
  }
  return true;
}

HttpAnswer LoopbackConnection::exchange(std::string_view request,
                                        std::chrono::milliseconds timeout) {
  HttpAnswer answer;
  if (fd_ < 0) return answer;
  // One deadline covers all the reads, so an answer arriving in small pieces cannot stretch the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!request.empty()) {
    // The kernel may take only part of the request, hence the loop. MSG_NOSIGNAL turns a closed
    // peer into an error return instead of a SIGPIPE.
    ssize_t sent = ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      close();
      return answer;
    }
    request.remove_prefix(static_cast<std::size_t>(sent));
  }
  std::string& data = pending_;
  auto read_more = [&]() -> bool {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Checked before the poll, because a negative timeout would make it wait without end.
    if (left.count() <= 0) return false;
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[16384];
    ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(got));
    return true;
  };
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more()) {
      close();
      return answer;
    }
  }
  // Keeps the last header's line break, which the header lookup needs to find where a value ends.
  answer.head = data.substr(0, head_end + 2);
  const std::string lower_head = lower(answer.head);
  const std::string length_text = header_value(lower_head, "content-length");
  // The test for empty comes first because all_of is true for an empty text.
  if (length_text.empty() || !std::all_of(length_text.begin(), length_text.end(), ::isdigit)) {
    close();  // the benchmarks read only answers with a length
    return answer;
  }
  const std::size_t length = std::stoul(length_text);
  // With head_end = 100 and a length of 20, the body starts at 104 and 124 bytes are needed.
  while (data.size() < head_end + 4 + length) {
    if (!read_more()) {
      close();
      return answer;
    }
  }
  answer.body = data.substr(head_end + 4, length);
  answer.raw = data.substr(0, head_end + 4 + length);
  data.erase(0, head_end + 4 + length);
  answer.closes = header_value(lower_head, "connection") == "close";
  auto space = answer.head.find(' ');
  if (space != std::string::npos) answer.status = std::atoi(answer.head.c_str() + space + 1);
  // Comes last, since closing also clears the buffer that data refers to.
  if (answer.closes) close();
  return answer;
}

std::string get_request(std::uint16_t port, std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAuthorization: Bearer " + std::string(kBenchOperatorToken) + "\r\n\r\n";
}

std::string post_json_request(std::uint16_t port, std::string_view path, std::string_view body) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAuthorization: Bearer " + std::string(kBenchOperatorToken) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace velmiros::bench
