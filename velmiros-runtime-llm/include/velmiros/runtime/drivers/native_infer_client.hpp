// The calls of the native inference server: the stateless infer call (whole or streamed), the
// session calls (create, patch, turn, delete) and the reader of its event stream. Each call
// sends one request and returns the server's answer or an LlmError (HTTP, API or parse kind);
// none retries. Every request goes out with the shared client's connect and transfer
// time-outs and ends early on the caller's driver stop (ScopedDriverStop).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/drivers/native_infer_response.hpp"
#include "velmiros/runtime/drivers/native_infer_session.hpp"
#include "velmiros/runtime/drivers/sse_decoder.hpp"
#include "velmiros/runtime/llm/llm_error.hpp"
#include "velmiros/runtime/llm/llm_http_client.hpp"
#include "velmiros/runtime/llm/stream_event.hpp"

namespace velmiros::runtime {

inline constexpr std::string_view kInferStreamEndedText =
    "infer stream ended without a complete InferResponse";
inline constexpr std::string_view kInferStreamErrorText = "infer stream error";
inline constexpr std::uint16_t kInferStreamErrorStatus = 502;

struct NativeInferClient {
  std::string base_url;                // the server root
  std::optional<std::string> api_key;  // sent as a bearer key when not empty
  SharedHttpClient http;
};

// The server at `base_url` (normalised) with `api_key`, over `http` (a client with the LLM user
// agent when null).
NativeInferClient native_infer_client(std::string_view base_url, std::optional<std::string> api_key,
                                      SharedHttpClient http = nullptr);

// Reads the event stream of a streamed infer call as its chunks arrive: progress and text
// events go to the sender, the final event is the answer. A line longer than the decoder's
// limit ends the read with an HTTP error.
class InferStreamReader {
 public:
  explicit InferStreamReader(StreamEventSender events,
                             std::size_t max_line_bytes = kMaxSseLineBytes)
      : events_(std::move(events)), lines_(max_line_bytes) {}

  // Takes one chunk; false once the read has its result (no more chunks are needed).
  bool feed(std::string_view chunk);
  // Whether the stream has given its result (the final answer or an error).
  bool done() const { return result_.has_value(); }
  // The result once the body has ended (or feed returned false): the final answer, the error
  // of the stream, or kInferStreamEndedText.
  std::expected<InferResponse, LlmError> finish();

 private:
  void take_line(std::string_view line);

  StreamEventSender events_;
  SseLineDecoder lines_;
  std::optional<std::expected<InferResponse, LlmError>> result_;
};

// POST /velmir/v1/infer; an answer for another request id is refused as a parse error.
std::expected<InferResponse, LlmError> infer_call(const NativeInferClient& client,
                                                  const InferRequest& request);
// POST /velmir/v1/infer/stream read by InferStreamReader when a sender is given; else the
// same as infer_call.
std::expected<InferResponse, LlmError> infer_stream_call(const NativeInferClient& client,
                                                         const InferRequest& request,
                                                         std::optional<StreamEventSender> events);

// POST /velmir/v1/infer/session with the bundle form of `request`.
std::expected<InferSessionCreateResponse, LlmError> create_infer_session(
    const NativeInferClient& client, const InferRequest& request);
// PATCH /velmir/v1/infer/session/<id>.
std::expected<InferSessionCreateResponse, LlmError> patch_infer_session(
    const NativeInferClient& client, const base::Uuid& session_id, const InferSessionPatch& patch);
// POST /velmir/v1/infer/session/<id>/stream with a sender, else .../turn.
std::expected<InferResponse, LlmError> infer_session_turn(const NativeInferClient& client,
                                                          const base::Uuid& session_id,
                                                          const InferSessionTurnRequest& turn,
                                                          std::optional<StreamEventSender> events);
// DELETE /velmir/v1/infer/session/<id>, with ?tenant_id=<trimmed> when one is given and not
// blank; the outcome is ignored.
void delete_infer_session(const NativeInferClient& client, const base::Uuid& session_id,
                          const std::optional<std::string>& tenant_id);

}  // namespace velmiros::runtime
