// The plain client's parts shared by its files: the target of a request, the answer's content
// decoders and the exchange itself. Everything here behaves as libcurl 7.88.1 does for the same
// bytes (http_client.cpp sends a request here only while that build is the one loaded).
#pragma once

#include "velmiros/base/http/http_client.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmiros::base::plain {

// libcurl's codes for the failures the plain client reports, and those the kinds below set apart.
enum CurlCode : int {
  kOk = 0,
  kUnsupportedProtocol = 1,
  kUrlMalformat = 3,
  kCouldntResolveProxy = 5,
  kCouldntResolveHost = 6,
  kCouldntConnect = 7,
  kWeirdServerReply = 8,
  kPartialFile = 18,
  kWriteError = 23,
  kOutOfMemory = 27,
  kOperationTimedOut = 28,
  kGotNothing = 52,
  kSendError = 55,
  kRecvError = 56,
  kBadContentEncoding = 61,
};

// The kind of error http_request gives for a libcurl code, from either client.
HttpErrorKind kind_of(int curl_code);

// Both clients keep connections for a bounded number of origins, each with its `idle` list and
// the `last` time one was given back. A new origin takes the place of the one given a
// connection back longest ago: origins met once (a server gone, a port used once) must not
// keep new ones out for good. Takes that origin out of `origins` and gives its idle list, to
// be let go of outside the pool's lock.
template <typename Origins>
auto take_oldest_origin(Origins& origins) {
  auto oldest = origins.begin();
  for (auto it = origins.begin(); it != origins.end(); ++it) {
    if (it->second.last < oldest->second.last) oldest = it;
  }
  auto idle = std::move(oldest->second.idle);
  origins.erase(oldest);
  return idle;
}
// libcurl's text for a code that ends a transfer without a text of its own.
std::string_view curl_text(int curl_code);

struct Target {
  std::uint32_t address = 0;  // in network order
  std::uint16_t port = 0;
  std::string origin;     // "a.b.c.d:port", the key of kept connections
  std::string_view path;  // the request target, from request.url
};

// The target of a request the plain client sends the same bytes for as libcurl, or nullopt.
std::optional<Target> target_of(const HttpRequest& request);

// Whether the content decoders' libraries (zlib, brotli, zstd) could be opened.
bool decoders_available();

// A libcurl file as the build read it: where the loader found it for the soname, its size and
// modification time, and the version and features the library reported.
struct BuiltLibcurl {
  const char* path = "";
  long long size = 0;
  long long modified_seconds = 0;
  long modified_nanoseconds = 0;
  unsigned version = 0;
  long features = 0;
};

// Whether `built` is still the file a dlopen of libcurl's soname loads: no loader variable in the
// environment may lead it elsewhere, and the file at its path has the size and modification
// time read.
bool libcurl_file_unchanged(const BuiltLibcurl& built);

// A failure with libcurl's code and text (the text empty: libcurl's text for the code).
struct Failure {
  int code = kOk;
  std::string message;
};

// Receives decoded body bytes; false when the receiver refuses them (too large, aborted).
using BodySink = std::function<bool(std::string_view)>;

// The decoders of one answer's Content-Encoding and Transfer-Encoding lists, last named first.
class Decoders {
 public:
  Decoders();
  ~Decoders();
  Decoders(const Decoders&) = delete;
  Decoders& operator=(const Decoders&) = delete;

  // Adds the codings of one header's list. `transfer` lists may name "chunked", which sets
  // `chunked` instead of adding a decoder. Fails past five decoders, as libcurl does.
  std::optional<Failure> add(std::string_view list, bool transfer, bool& chunked);
  bool empty() const { return stages_.empty(); }
  // Decodes `data` into `sink`. A refusal by the sink is Failure{kWriteError, "sink"}.
  std::optional<Failure> write(std::string_view data, const BodySink& sink);

  struct Stage;

 private:
  std::optional<Failure> pass(std::size_t level, std::string_view data, const BodySink& sink);
  std::vector<std::unique_ptr<Stage>> stages_;  // [0] nearest to the sink
};

// The refusal of the sink, told apart from a decoder's own failure.
inline constexpr std::string_view kSinkRefused = "sink";

using Clock = std::chrono::steady_clock;

// The waits of one exchange: on one socket, until the request's deadline, woken by its stop
// token through an event descriptor.
class Waiter {
 public:
  enum class Outcome { Ready, TimedOut, Stopped };
  Waiter(const HttpRequest& request, Clock::time_point start, int wake_fd);
  // Waits for `events` on `fd`; `sooner`, when given, ends the wait before the deadline.
  Outcome wait(int fd, short events, std::optional<Clock::time_point> sooner = std::nullopt);
  // Milliseconds since the exchange started, as libcurl counts them in its texts.
  long long elapsed_ms() const;
  const HttpRequest& request() const { return request_; }
  std::optional<Clock::time_point> deadline() const { return deadline_; }

 private:
  const HttpRequest& request_;
  Clock::time_point start_;
  std::optional<Clock::time_point> deadline_;
  int wake_fd_;
};

// An error as http_request gives it for a libcurl code and text (empty: libcurl's text).
HttpError curl_error(int code, std::string message = {});
HttpError cancelled_error();

struct Answer {
  std::expected<HttpResponse, HttpError> response;
  bool nothing_received = false;  // no complete header line and no body byte came back
  bool reusable = false;          // the connection may carry the next request
  bool http10 = false;            // the answer was HTTP/1.0
};

// Reads the answer to the request just sent on `fd`.
Answer read_answer(int fd, Waiter& waiter);

// Sends the request on the plain client and reads its answer.
std::expected<HttpResponse, HttpError> send(const HttpRequest& request, const Target& target);

}  // namespace velmiros::base::plain
