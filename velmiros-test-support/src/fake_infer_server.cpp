// The fake native inference server.
#include "velmiros/test_support/fake_infer_server.hpp"

#include <deque>

namespace velmiros::test_support {

// Plays an HTTP inference server whose answers a test scripts in advance, and builds the replies
// such a script is made of. Tests push replies onto one of two queues; for each request the
// handler pops the front of the queue its method selects, copies the request's id into the body
// and writes the bytes, whole, in pieces, cut short or not at all. The handler and the public
// object share this state through a shared pointer, and the mutex guards both queues. A reply has
// to be queued before its request arrives, since an empty queue is answered at once with a
// default.
struct FakeInferServer::State {
  std::mutex mutex;
  std::deque<InferReply> replies;
  std::deque<InferReply> delete_replies;
};

namespace {

constexpr std::string_view kNilTrace = "00000000-0000-4000-8000-000000000000";

// Fills an empty `request_id` of a JSON answer (or of an event stream's final answer) with the
// id the request carried.
std::string with_request_id(std::string body, const std::string& request_body) {
  // Matches the compact form that dump() writes, with no space after the colon. A body without it
  // is sent unchanged, and only its first occurrence is filled.
  const std::string marker = "\"request_id\":\"\"";
  auto at = body.find(marker);
  if (at == std::string::npos) return body;
  std::string id;
  // The false argument turns parse exceptions off. A body that is no JSON object leaves the id
  // empty, and the replacement then changes nothing.
  auto parsed = nlohmann::json::parse(request_body, nullptr, false);
  if (parsed.is_object() && parsed.contains("request_id") && parsed["request_id"].is_string()) {
    id = parsed["request_id"].get<std::string>();
  }
  body.replace(at, marker.size(), "\"request_id\":\"" + id + "\"");
  return body;
}

// `body` is the text after the id was filled in, so the length and the cut offsets count the
// longer text, not `reply.body`.
void send_reply(const InferReply& reply, const std::string& body, FakeHttpServer::Connection& c) {
  if (reply.never_answer) {
    while (c.pause(std::chrono::milliseconds(50))) {
    }
    return;
  }
  // The length announces the whole body even when `drop_after_bytes` shortens it: with 100 bytes
  // and a drop at 40, the client is promised 100 and gets 40.
  std::string head =
      "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: " + reply.content_type +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  if (!c.send(head)) return;
  std::string_view rest = body;
  if (reply.drop_after_bytes) {
    rest = rest.substr(0, std::min(rest.size(), *reply.drop_after_bytes));
    c.send(rest);
    return;
  }
  std::size_t done = 0;
  // Offsets must rise and lie inside the body; others are skipped. For 10 bytes and cuts {3, 3,
  // 12, 7} the pieces are bytes 0-2, 3-6 and 7-9.
  for (std::size_t cut : reply.split_at) {
    if (cut <= done || cut >= body.size()) continue;
    if (!c.send(rest.substr(done, cut - done))) return;
    done = cut;
    if (!c.pause(reply.pause_between_pieces)) return;
  }
  c.send(rest.substr(done));
}

}  // namespace

nlohmann::ordered_json InferReply::answer_value(std::string text, std::uint64_t input_tokens,
                                                std::uint64_t output_tokens,
                                                std::optional<double> cost_usd) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Left empty on purpose: with_request_id puts the id of the answered request here.
  out["request_id"] = "";
  out["provider_trace_id"] = std::string(kNilTrace);
  out["backend"] = {{"kind", "llama_cpp"}, {"model", "fake"}, {"latency_ms", 1}};
  out["output"] = {{"text", std::move(text)}, {"tool_calls", nlohmann::ordered_json::array()}};
  out["validation"] = {{"schema_ok", true}, {"tool_calls_ok", true}, {"repair_attempts", 0}};
  nlohmann::ordered_json usage = {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}};
  // Without a cost the key is absent rather than null.
  if (cost_usd) usage["cost_usd"] = *cost_usd;
  out["usage"] = std::move(usage);
  return out;
}

InferReply InferReply::answer(std::string text, std::uint64_t input_tokens,
                              std::uint64_t output_tokens, std::optional<double> cost_usd) {
  InferReply reply;
  reply.body = answer_value(std::move(text), input_tokens, output_tokens, cost_usd).dump();
  return reply;
}

InferReply InferReply::stream(std::vector<nlohmann::ordered_json> events,
                              std::optional<nlohmann::ordered_json> final_answer) {
  InferReply reply;
  reply.content_type = "text/event-stream";
  // dump() escapes line breaks inside strings, so each event fits on one `data:` line and the
  // blank line ends it.
  for (const auto& event : events) reply.body += "data: " + event.dump() + "\n\n";
  if (final_answer) reply.body += "data: " + final_answer->dump() + "\n\n";
  return reply;
}

InferReply InferReply::session(std::string session_id, std::uint64_t bundle_version,
                               std::string bundle_content_hash,
                               std::optional<std::string> snapshot_content_hash) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["session_id"] = std::move(session_id);
  out["bundle_version"] = bundle_version;
  out["expires_at"] = "2030-01-01T00:00:00Z";
  out["infer_protocol_version"] = "1";
  out["bundle_content_hash"] = std::move(bundle_content_hash);
  // Unlike the optional cost, a missing hash is written as an explicit null, so the key is present
  // in both cases.
  out["snapshot_content_hash"] =
      snapshot_content_hash ? nlohmann::ordered_json(*snapshot_content_hash) : nullptr;
  InferReply reply;
  reply.body = out.dump();
  return reply;
}

InferReply InferReply::error(int status, std::string body) {
  InferReply reply;
  reply.status = status;
  reply.content_type = "text/plain";
  reply.body = std::move(body);
  return reply;
}

FakeInferServer::FakeInferServer() : state_(std::make_shared<State>()) {
  // The lambda holds its own reference to the state, so the queues live as long as the handler
  // does.
  server_ = std::make_unique<FakeHttpServer>(
      [state = state_](const FakeHttpServer::Request& request, FakeHttpServer::Connection& c) {
        std::optional<InferReply> reply;
        {
          // The lock covers only the pop. Sending may pause for long, and holding the mutex there
          // would block enqueue and the other connections.
          std::lock_guard lock(state->mutex);
          auto& queue = request.method == "DELETE" ? state->delete_replies : state->replies;
          if (!queue.empty()) {
            reply = std::move(queue.front());
            queue.pop_front();
          }
        }
        if (!reply) {
          // A DELETE needs no script and gets an empty 204; another method without a queued reply
          // gets a 500 whose text names the cause.
          reply = request.method == "DELETE"
                      ? InferReply::error(204, "")
                      : InferReply::error(500, "fake infer server: no reply queued");
        }
        send_reply(*reply, with_request_id(reply->body, request.body), c);
      });
}

FakeInferServer::~FakeInferServer() = default;

std::string FakeInferServer::base_url() const {
  return server_->url("");
}

void FakeInferServer::enqueue(InferReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->replies.push_back(std::move(reply));
}

void FakeInferServer::enqueue_delete(InferReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->delete_replies.push_back(std::move(reply));
}

std::vector<FakeHttpServer::Request> FakeInferServer::requests() const {
  return server_->requests();
}

std::vector<FakeHttpServer::Request> FakeInferServer::requests_of(std::string_view method) const {
  std::vector<FakeHttpServer::Request> out;
  // The comparison is exact, including case, and the order of the recorded requests is kept.
  for (auto& request : server_->requests()) {
    if (request.method == method) out.push_back(std::move(request));
  }
  return out;
}

}  // namespace velmiros::test_support
