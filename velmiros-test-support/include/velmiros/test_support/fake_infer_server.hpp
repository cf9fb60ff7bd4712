// A stand-in for the native inference server in tests: an HTTP/1.1 server on 127.0.0.1 and an
// ephemeral port that answers the infer calls (whole JSON answers and "data:" event streams)
// and the session calls (create, patch, turn, delete) with scripted replies in queue order.
// Bodies can be cut into pieces that arrive as separate reads, broken off, or never sent.
// DELETE requests take their replies from a queue of their own and get 204 when it is empty,
// so that a test scripts the answers it cares about without counting deletions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/test_support/fake_http_server.hpp"

namespace velmiros::test_support {

struct InferReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // The body is cut at these byte offsets (ascending), each piece written after a pause.
  std::vector<std::size_t> split_at;
  std::chrono::milliseconds pause_between_pieces{30};
  // Writes only this many bytes of the body, then closes the connection mid-transfer.
  std::optional<std::size_t> drop_after_bytes;
  // Sends nothing at all until the server stops (a server that never answers).
  bool never_answer = false;

  // An InferResponse JSON answer for `request_id` (the id of the request it answers; the
  // server fills in the one it received when empty).
  static InferReply answer(std::string text, std::uint64_t input_tokens = 0,
                           std::uint64_t output_tokens = 0,
                           std::optional<double> cost_usd = std::nullopt);
  // The InferResponse members of such an answer as a JSON object.
  static nlohmann::ordered_json answer_value(std::string text, std::uint64_t input_tokens = 0,
                                             std::uint64_t output_tokens = 0,
                                             std::optional<double> cost_usd = std::nullopt);
  // An event stream: each event as one "data:" line, then the final answer's line.
  static InferReply stream(std::vector<nlohmann::ordered_json> events,
                           std::optional<nlohmann::ordered_json> final_answer);
  // An InferSessionCreateResponse.
  static InferReply session(std::string session_id, std::uint64_t bundle_version,
                            std::string bundle_content_hash,
                            std::optional<std::string> snapshot_content_hash = std::nullopt);
  static InferReply error(int status, std::string body);
};

class FakeInferServer {
 public:
  FakeInferServer();
  ~FakeInferServer();
  FakeInferServer(const FakeInferServer&) = delete;
  FakeInferServer& operator=(const FakeInferServer&) = delete;

  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string base_url() const;

  // Answers to later requests other than DELETE, in order; a request that finds the queue
  // empty gets a 500 saying so. A JSON answer whose `request_id` is empty takes the id of the
  // request it answers (from its `request_id` member).
  void enqueue(InferReply reply);
  void enqueue_delete(InferReply reply);

  std::vector<FakeHttpServer::Request> requests() const;
  // The requests of one method, in order of arrival.
  std::vector<FakeHttpServer::Request> requests_of(std::string_view method) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace velmiros::test_support
