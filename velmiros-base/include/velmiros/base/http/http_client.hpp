// Outbound HTTP on libcurl: one blocking call per request with time-outs, cancellation through
// a stop token, streamed bodies and redirects that the caller approves hop by hop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmiros::base {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest;

// The body limit of a request that sets none of its own: what a peer sends is bounded even
// where a caller forgot to choose a limit for its purpose.
inline constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{16} << 20;

enum class HttpErrorKind {
  invalid_request,     // malformed URL, unsupported scheme or method
  connect,             // name resolution or connection failed
  timeout,             // a time-out passed
  cancelled,           // the stop token was triggered
  aborted,             // on_body returned false
  body_too_large,      // more than max_body_bytes
  too_many_redirects,  // more redirects than max_redirects
  redirect_refused,    // on_redirect refused a hop; the message is its text
  transfer,            // any other failure (TLS, broken connection, bad answer)
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::transfer;
  std::string message;
  int curl_code = 0;
  // body_too_large: the length a plain (not compressed) answer declared, 0 when it declared
  // none and the limit was passed while reading.
  std::uint64_t declared_length = 0;

  // A redirect hook's refusal of a hop.
  static HttpError redirect_refusal(std::string message) {
    return {HttpErrorKind::redirect_refused, std::move(message)};
  }
  const std::string& text() const { return message; }
};

// One redirect answer that the client is about to follow.
struct HttpRedirect {
  long status = 0;
  std::string from_url;
  std::string location;  // absolute, resolved against from_url
  int hop = 1;           // 1 for the first redirect of the request
};

// Decides whether a redirect is followed. It may adjust `next` (the request for the new
// location), for example to pin the new host's checked address. An error (a redirect refusal,
// `HttpError::redirect_refusal`) refuses it; the request ends with that error's message.
using RedirectHook =
    std::function<std::expected<void, HttpError>(const HttpRedirect& redirect, HttpRequest& next)>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
  // A stretch of the body held elsewhere (a long text that many requests send), sent from where
  // it lies instead of being copied into `body`: the bytes sent are `body`'s first
  // `body_piece_at` bytes, the piece, then the rest of `body`.
  std::shared_ptr<const std::string> body_piece;
  std::size_t body_piece_at = 0;
  // A POST or a body sent without a Content-Type among the headers is labelled as a form, as
  // libcurl does; false sends it with no content type at all (a peer that reads the raw body
  // and would take the label as a choice of format).
  bool label_form_body = true;

  // The whole exchange, redirects included; zero means no limit.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // A stop request ends the transfer at once with HttpErrorKind::cancelled.
  std::stop_token stop;
  // When set, called once on the calling thread as the request goes out: by the plain client
  // right after the request's bytes are written, before its answer is read (so that work done
  // here overlaps the peer's), and on libcurl's path just before the transfer begins. A request
  // that fails before that point does not call it.
  std::function<void()> on_sent;

  // When set, called on the calling thread with the status and the headers as soon as the head
  // of the final answer is complete (whatever its status; a redirect that is followed is not
  // final), before any of its body is read: a stream can say it is open when the peer accepted
  // it, not when its first bytes come, and a body that then breaks off is told apart from a
  // request that got no answer, its head still read.
  std::function<void(int status, const std::vector<HttpHeader>& headers)> on_head;
  // When set, receives the body of the final response chunk by chunk as it arrives (already
  // decompressed) and the response's body stays empty. Returning false ends the transfer with
  // HttpErrorKind::aborted.
  std::function<bool(std::string_view chunk)> on_body;
  // With on_body set: only a 2xx body is streamed; any other (an error answer) is collected in
  // the response's body as without on_body, so that its text can be read whole.
  bool on_body_for_success_only = false;
  // Bodies (decoded, streamed or not, redirect bodies aside) larger than this end with
  // HttpErrorKind::body_too_large; zero means no limit, which only a caller that bounds what it
  // keeps in another way may choose.
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;

  // Redirects are not followed unless max_redirects > 0; then each one is offered to
  // on_redirect (when set). A 3xx answer beyond the limit is an error; with the limit at zero it
  // is returned as the response.
  int max_redirects = 0;
  RedirectHook on_redirect;

  // Connect to these addresses instead of resolving: entries "host:port:address", as the URL
  // gate gives them, so the address that was checked is the one contacted.
  std::vector<std::string> resolve;
};

struct HttpResponse {
  long status = 0;
  std::vector<HttpHeader> headers;  // of the final response, in the order received
  std::string body;
  std::string url;  // the URL that gave this response, after redirects

  // The first header of this name, compared without regard to letter case.
  std::optional<std::string> header(std::string_view name) const;
};

// The number of bytes the request's body sends, its piece included.
std::size_t body_size(const HttpRequest& request);
// Copies the request's body piece into its body where it goes, leaving it without one.
void join_body(HttpRequest& request);

// Performs the request on the calling thread and blocks until it completes, fails, times out
// or is stopped. Proxies come from the usual environment variables; compressed answers are
// decoded. May be called from any number of threads at once. The connections of a request that
// pins no address and follows no redirect are kept for the next requests to the same origin.
std::expected<HttpResponse, HttpError> http_request(HttpRequest request);

}  // namespace velmiros::base
