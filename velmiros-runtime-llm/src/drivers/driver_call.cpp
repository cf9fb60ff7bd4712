// The shared steps of a cloud driver call: the whole-call time limit, the stop request, the POST
// and the Retry-After hint.
#include "velmiros/runtime/drivers/driver_call.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "velmiros/base/text_replace.hpp"

namespace velmiros::runtime {

namespace {

thread_local std::stop_token current_stop;
thread_local ScopedSentHook* current_sent = nullptr;

constexpr std::string_view kStoppedText = "the call was stopped before the answer was complete";

}  // namespace

ScopedDriverStop::ScopedDriverStop(std::stop_token stop) : previous_(current_stop) {
  current_stop = std::move(stop);
}

ScopedDriverStop::~ScopedDriverStop() {
  current_stop = std::move(previous_);
}

std::stop_token current_driver_stop() {
  return current_stop;
}

ScopedSentHook::ScopedSentHook(std::function<void()> sent)
    : sent_(std::move(sent)), previous_(current_sent) {
  current_sent = this;
}

ScopedSentHook::~ScopedSentHook() {
  current_sent = previous_;
}

void ScopedSentHook::run() {
  if (auto sent = std::exchange(sent_, nullptr)) sent();
}

DriverCall::DriverCall(SharedHttpClient client, std::vector<std::string> secrets)
    : client_(client ? std::move(client) : std::make_shared<const LlmHttpClient>()),
      secrets_(std::move(secrets)),
      limit_(client_->settings().timeout) {
  std::stop_token caller = current_driver_stop();
  if (caller.stop_possible()) {
    caller_link_.emplace(caller, std::function<void()>([this] {
                           {
                             std::lock_guard lock(mutex_);
                             caller_stopped_ = true;
                           }
                           stop_.request_stop();
                           wake_.notify_all();
                         }));
  }
  if (limit_.count() > 0) {
    const auto deadline = base::deadline_after(limit_);
    timer_.emplace(deadline, [this] {
      {
        std::lock_guard lock(mutex_);
        expired_ = true;
      }
      stop_.request_stop();
      wake_.notify_all();
    });
  }
}

DriverCall::~DriverCall() {
  caller_link_.reset();
  timer_.reset();
}

LlmError DriverCall::limit_error() const {
  return LlmError::http(
      fmt::format("no complete answer within the call's time limit of {} ms", limit_.count()));
}

std::optional<LlmError> DriverCall::interruption() const {
  std::lock_guard lock(mutex_);
  if (caller_stopped_) return LlmError::http(std::string(kStoppedText));
  if (expired_) return limit_error();
  return std::nullopt;
}

std::string DriverCall::scrubbed(std::string text) const {
  return scrub_secrets(text, secrets_);
}

std::expected<base::HttpResponse, LlmError> DriverCall::post(
    const std::string& url, std::vector<base::HttpHeader> headers, std::string body,
    std::function<bool(std::string_view chunk)> on_chunk) const {
  return post(url, std::move(headers), std::move(body), nullptr, 0, std::move(on_chunk));
}

std::expected<base::HttpResponse, LlmError> DriverCall::post(
    const std::string& url, std::vector<base::HttpHeader> headers, std::string body,
    std::shared_ptr<const std::string> piece, std::size_t piece_at,
    std::function<bool(std::string_view chunk)> on_chunk) const {
  if (auto interrupted = interruption()) return std::unexpected(std::move(*interrupted));
  base::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.body_piece = std::move(piece);
  request.body_piece_at = piece_at;
  request.stop = stop_.get_token();
  request.max_body_bytes = kMaxAnswerBytes;
  if (on_chunk) {
    request.on_body = std::move(on_chunk);
    request.on_body_for_success_only = true;
  }
  ScopedSentHook* const sent = current_sent;
  if (sent != nullptr) request.on_sent = [sent] { sent->run(); };
  auto response = client_->send(std::move(request));
  // A request that failed before it went out: what waits for it goes on now.
  if (sent != nullptr) sent->run();
  if (!response) {
    if (auto interrupted = interruption()) return std::unexpected(std::move(*interrupted));
    // The transfer's time-out is this call's own limit (the client carries it), and it can run
    // out a moment before the call's timer does: that is the call running out of time, not a
    // time-out of the connection.
    const std::chrono::milliseconds slack = std::min(limit_ / 10, std::chrono::milliseconds(100));
    if (response.error().kind == base::HttpErrorKind::timeout && limit_.count() > 0 &&
        std::chrono::steady_clock::now() - started_ + slack >= limit_) {
      return std::unexpected(limit_error());
    }
    return std::unexpected(LlmError::http(scrubbed(response.error().message)));
  }
  return std::move(*response);
}

std::expected<void, LlmError> DriverCall::pause(std::chrono::milliseconds wait) const {
  std::unique_lock lock(mutex_);
  std::stop_token stop = stop_.get_token();
  wake_.wait_for(lock, stop, wait, [] { return false; });
  lock.unlock();
  if (auto interrupted = interruption()) return std::unexpected(std::move(*interrupted));
  return {};
}

std::expected<void, LlmError> wait_to_retry(const DriverCall& call,
                                            const base::HttpResponse& response,
                                            std::uint32_t attempt, bool overloaded,
                                            const base::Logger& log, std::string_view message) {
  // The provider's Retry-After is not followed: an hour's hint would hold the agent's lane for
  // the whole hour, and the agent loop's own back-off decides how long the turn waits in all.
  if (attempt >= kMaxRetries) {
    const auto wait = static_cast<std::uint64_t>(kFinalRetryHint.count());
    return std::unexpected(overloaded ? LlmError::overloaded(wait) : LlmError::rate_limited(wait));
  }
  const auto wait = (attempt + 1) * call.retry_step();
  log.warn(message,
           {{"status", response.status}, {"retry_ms", static_cast<std::uint64_t>(wait.count())}});
  return call.pause(wait);
}

std::optional<std::string> system_text_of(const std::optional<std::string>& system,
                                          std::span<const types::Message> messages) {
  std::optional<std::string> out = system;
  bool conversation_started = false;
  for (const auto& message : messages) {
    if (message.role != types::Role::system) {
      conversation_started = true;
      continue;
    }
    const auto* text = std::get_if<std::string>(&message.content);
    if (!text) continue;
    if (!conversation_started) {
      // A leading system message stands in for a prompt the request does not carry.
      if (!out) out = *text;
      continue;
    }
    if (!out || out->empty()) {
      out = *text;
    } else {
      *out += "\n\n";
      *out += *text;
    }
  }
  return out;
}

std::string scrub_secrets(std::string_view text, std::span<const std::string> secrets) {
  std::vector<base::TextReplacement> replacements;
  replacements.reserve(secrets.size());
  for (const auto& secret : secrets) replacements.push_back({secret, "[redacted]"});
  return base::replace_each(text, replacements);
}

void wipe_text(std::string& text) {
  text.resize(text.capacity());
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace velmiros::runtime
