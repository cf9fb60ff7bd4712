// Helpers of the driver tests: a client with short time-outs, a request of one user message,
// and a stream call whose events are collected.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "velmiros/runtime/llm/llm_driver.hpp"
#include "velmiros/runtime/llm/llm_http_client.hpp"
#include "velmiros/runtime/llm/stream_event.hpp"

namespace velmiros::runtime {

inline void PrintTo(const LlmError& error, std::ostream* out) {
  *out << error.text();
}

}  // namespace velmiros::runtime

namespace velmiros::runtime::testing {

inline SharedHttpClient test_client(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return std::make_shared<const LlmHttpClient>(HttpClientSettings{
      "velmiros-test", timeout, std::chrono::seconds(5), std::chrono::milliseconds(1)});
}

inline CompletionRequest user_request(std::string model, std::string text) {
  CompletionRequest request;
  request.model = std::move(model);
  request.messages = {{types::Role::user, std::move(text)}};
  request.max_tokens = 256;
  request.temperature = 0.5f;
  return request;
}

// A request whose conversation received a system message after it started, the way a
// redirect arrives during a turn, beside a system prompt of its own.
inline constexpr std::string_view kLateSystemText =
    "[REDIRECT] STOP your current plan immediately. Do not continue previous steps. New "
    "directive from user: summarise instead";
inline CompletionRequest redirected_request(std::string model) {
  CompletionRequest request = user_request(std::move(model), "plan the trip");
  request.system = "You are terse.";
  request.messages.push_back({types::Role::assistant, std::string("Step one: flights.")});
  request.messages.push_back({types::Role::system, std::string(kLateSystemText)});
  return request;
}

struct StreamResult {
  std::expected<CompletionResponse, LlmError> response;
  std::vector<StreamEvent> events;

  // The texts of the TextDelta events, joined.
  std::string text() const {
    std::string out;
    for (const auto& event : events) {
      if (const auto* delta = std::get_if<stream_events::TextDelta>(&event)) out += delta->text;
    }
    return out;
  }
  template <class E>
  std::vector<E> all() const {
    std::vector<E> out;
    for (const auto& event : events) {
      if (const auto* e = std::get_if<E>(&event)) out.push_back(*e);
    }
    return out;
  }
};

inline StreamResult run_stream(const LlmDriver& driver, const CompletionRequest& request) {
  StreamChannel channel = StreamChannel::make(4096);
  StreamResult result{driver.stream(std::move(request), channel.sender), {}};
  while (auto event = channel.receiver.try_recv()) result.events.push_back(std::move(*event));
  return result;
}

}  // namespace velmiros::runtime::testing
