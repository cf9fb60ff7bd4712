// A stand-in for the hosted LLM providers in tests: an HTTP/1.1 server on 127.0.0.1 and an
// ephemeral port that answers chat-completions (OpenAI-compatible), Messages (Anthropic) and
// generateContent (Gemini, also the Vertex AI paths) calls with scripted replies, one per
// request, in the order they were queued. Each reply is written in the wire of the request it
// answers: a JSON document for a plain call, a server-sent-event stream for a streaming one.
// Errors come with the provider's error body and an optional Retry-After header, and any body
// can be cut into pieces that reach the client as separate network reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/test_support/scripted_reply.hpp"

namespace velmiros::test_support {

// A request as the server received it.
struct ReceivedRequest {
  std::string method;
  std::string target;  // path and query
  std::string path;    // without the query
  std::string query;   // after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  nlohmann::json json;  // the body read as JSON; discarded (null) when it is not JSON
  std::optional<ProviderWire> wire;
  bool streaming = false;

  // The first header of this name, compared without regard to letter case; nullopt if missing.
  std::optional<std::string> header(std::string_view name) const;
};

class FakeProviderServer {
 public:
  // How a connection ends: after its one answer ("Connection: close"), or, as a provider's
  // servers do, kept open for the client's next request until the client closes it or stays
  // silent for five seconds. Answers that break off or stream still end their connection.
  enum class Connections { close_each, keep_alive };

  explicit FakeProviderServer(Connections connections = Connections::close_each);
  ~FakeProviderServer();
  FakeProviderServer(const FakeProviderServer&) = delete;
  FakeProviderServer& operator=(const FakeProviderServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string base_url() const;

  // Queues the answer to a later request. Requests take answers in queue order; a request
  // that finds the queue empty gets a 500 whose message says so.
  void enqueue(ScriptedReply reply);
  std::size_t pending_replies() const;
  // Connection threads not yet joined: those still serving and those that ended but were
  // not released yet. Finished ones are released as the server goes on accepting.
  std::size_t connection_threads() const;

  // Every request received so far, in order of arrival.
  std::vector<ReceivedRequest> requests() const;
  // Waits until at least `count` requests have arrived; false when the time-out passes first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velmiros::test_support
