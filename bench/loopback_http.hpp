// A small blocking HTTP/1.1 client over loopback for the benchmarks: one keep-alive connection,
// opened from a chosen 127.x.y.z source address, sending raw requests and reading answers with a
// Content-Length. The daemon's rate limiter keeps a budget per client address, so a benchmark
// that plays many clients gives each of them its own address.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmiros::bench {

struct HttpAnswer {
  int status = 0;  // 0 when the exchange failed
  std::string head;
  std::string body;
  std::string raw;      // status line, headers and body as received
  bool closes = false;  // the server said it closes the connection after this answer
};

// A fresh loopback source address for each call (127.1.0.1, 127.1.0.2, ...), shared by all
// threads.
std::string next_source_address();

class LoopbackConnection {
 public:
  LoopbackConnection() = default;
  ~LoopbackConnection();
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  // Connects to 127.0.0.1:`port` from `source` (a 127.x.y.z address); false when it fails.
  bool open(std::uint16_t port, const std::string& source);
  bool is_open() const { return fd_ >= 0; }
  void close();

  // Sends `request` as it stands and reads one answer; every wait ends after `timeout`.
  HttpAnswer exchange(std::string_view request,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  int fd_ = -1;
  std::string pending_;  // bytes read past the previous answer
};

// The operator token the benchmark homes hold (written before the daemon's first start, so that
// it keeps it): every request carries it, since the daemon answers no caller without one.
inline constexpr std::string_view kBenchOperatorToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// "GET <path>" and "POST <path>" with a JSON body, as HTTP/1.1 requests to 127.0.0.1:`port`
// (the daemon checks that the Host names its own address), with the operator token.
std::string get_request(std::uint16_t port, std::string_view path);
std::string post_json_request(std::uint16_t port, std::string_view path, std::string_view body);

// A port that was free a moment ago on 127.0.0.1.
std::uint16_t free_port();

}  // namespace velmiros::bench
