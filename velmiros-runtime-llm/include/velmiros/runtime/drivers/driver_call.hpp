// What every cloud driver call shares: a time limit for the whole call (all attempts, the
// waits between them and the reading of the answer), the caller's stop request, the POST
// through the shared HTTP client, the provider's Retry-After hint with its cap, and the wiping
// of secrets that a driver held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "velmiros/base/concurrency/alarm.hpp"
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/llm/llm_error.hpp"
#include "velmiros/runtime/llm/llm_http_client.hpp"
#include "velmiros/types/messages/message.hpp"

namespace velmiros::runtime {

// While alive, driver calls made on this thread end when `stop` is requested. Scopes nest; the
// innermost one counts.
class ScopedDriverStop {
 public:
  explicit ScopedDriverStop(std::stop_token stop);
  ~ScopedDriverStop();
  ScopedDriverStop(const ScopedDriverStop&) = delete;
  ScopedDriverStop& operator=(const ScopedDriverStop&) = delete;

 private:
  std::stop_token previous_;
};

// The stop request of the innermost scope on this thread (one that is never requested when
// there is none).
std::stop_token current_driver_stop();

// While alive, `sent` runs once, on this thread, when the first request a driver call posts
// here goes out (base::HttpRequest::on_sent: on the plain client once its bytes are written,
// before the answer is read), or when that post returns without the request having gone out.
// Scopes nest; the innermost one counts. Drivers whose calls all post this way say so
// (LlmDriver::tells_when_sent).
class ScopedSentHook {
 public:
  explicit ScopedSentHook(std::function<void()> sent);
  ~ScopedSentHook();
  ScopedSentHook(const ScopedSentHook&) = delete;
  ScopedSentHook& operator=(const ScopedSentHook&) = delete;

  // Runs the hook unless it ran.
  void run();

 private:
  std::function<void()> sent_;
  ScopedSentHook* previous_;
};

// The most a provider may send for one answer, streamed or whole (an answer with images in it
// included); a longer body ends the call with an HTTP error that names the limit.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 20;

// One call of a driver. Its time limit is the client's time-out, counted from construction;
// it ends early when the caller's stop (current_driver_stop) is requested.
class DriverCall {
 public:
  // `secrets` are cut out of every transport error text (a key carried in a URL).
  explicit DriverCall(SharedHttpClient client, std::vector<std::string> secrets = {});
  ~DriverCall();
  DriverCall(const DriverCall&) = delete;
  DriverCall& operator=(const DriverCall&) = delete;

  // POSTs the body. With `on_chunk`, a 2xx body is handed over as it arrives (the response's
  // body stays empty) while any other answer's body is collected whole. A transport failure,
  // a stop and the end of the time limit are LlmError::Http.
  std::expected<base::HttpResponse, LlmError> post(
      const std::string& url, std::vector<base::HttpHeader> headers, std::string body,
      std::function<bool(std::string_view chunk)> on_chunk = {}) const;
  // The same with a piece of the body held elsewhere, sent from where it lies at `piece_at` of
  // `body` (see base::HttpRequest::body_piece).
  std::expected<base::HttpResponse, LlmError> post(
      const std::string& url, std::vector<base::HttpHeader> headers, std::string body,
      std::shared_ptr<const std::string> piece, std::size_t piece_at,
      std::function<bool(std::string_view chunk)> on_chunk = {}) const;

  // Waits before the next attempt; an error when the call is stopped or out of time first.
  std::expected<void, LlmError> pause(std::chrono::milliseconds wait) const;

  // The error of a call that was stopped or has run out of time, else nullopt.
  std::optional<LlmError> interruption() const;

  // The unit of the waits between rate-limited attempts (HttpClientSettings::retry_step).
  std::chrono::milliseconds retry_step() const { return client_->settings().retry_step; }

 private:
  std::string scrubbed(std::string text) const;
  LlmError limit_error() const;

  SharedHttpClient client_;
  std::vector<std::string> secrets_;
  std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> caller_link_;
  mutable std::mutex mutex_;
  mutable std::condition_variable_any wake_;
  bool caller_stopped_ = false;  // guarded by mutex_
  bool expired_ = false;         // guarded by mutex_
  // Ends the call at its time limit; destroyed (and so cancelled) before the rest.
  std::optional<base::Alarm> timer_;
};

// The text with every occurrence of each non-empty secret replaced by "[redacted]", in one pass
// over the original text (a secret found inside the marker is never searched for again). Where
// secrets overlap at one place the longest wins.
std::string scrub_secrets(std::string_view text, std::span<const std::string> secrets);

// Attempts of one call are numbered 0 to kMaxRetries.
inline constexpr std::uint32_t kMaxRetries = 3;

// The retry-after the error that ends such a call carries.
inline constexpr std::chrono::milliseconds kFinalRetryHint{5000};

// For an answer that asks to come back later (a rate limit, an overload): on the last attempt
// the error that ends the call (RateLimited, or Overloaded when `overloaded`, with
// kFinalRetryHint); before it, logs `message` at WARN with the status and the wait, then waits
// (attempt + 1) retry steps: 2, 4 and 6 seconds. A Retry-After header of the answer is not read.
std::expected<void, LlmError> wait_to_retry(const DriverCall& call,
                                            const base::HttpResponse& response,
                                            std::uint32_t attempt, bool overloaded,
                                            const base::Logger& log, std::string_view message);

// The system text of a request for the wires that carry it apart from the messages: the
// request's own system prompt, else the first leading system message; then the text of every
// system message that comes after the conversation started (a redirect added during the turn),
// each after an empty line, so that such an instruction reaches the model instead of being
// dropped.
std::optional<std::string> system_text_of(const std::optional<std::string>& system,
                                          std::span<const types::Message> messages);

// Overwrites the text's whole buffer with zero bytes and empties it.
void wipe_text(std::string& text);

}  // namespace velmiros::runtime
