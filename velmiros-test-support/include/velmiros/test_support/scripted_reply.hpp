// The scripted answers of the fake provider server and how each is written in the OpenAI-
// compatible, Anthropic and Gemini wire formats, as a JSON reply, a server-sent-event stream
// or an error body.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmiros::test_support {

// Which provider format a request path speaks. Vertex AI uses the Gemini format.
enum class ProviderWire { OpenAi, Anthropic, Gemini };

// The wire of a request path: ".../chat/completions" is OpenAI-compatible, ".../v1/messages" is
// Anthropic, ":generateContent" and ":streamGenerateContent" are Gemini; nullopt otherwise.
// The query is ignored.
std::optional<ProviderWire> wire_of_path(std::string_view target);

struct ScriptedToolCall {
  std::string id;  // Gemini has no ids on the wire; it is not sent there
  std::string name;
  nlohmann::json input = nlohmann::json::object();
};

struct ScriptedUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;  // Anthropic only
  std::uint64_t cache_read_input_tokens = 0;      // Anthropic only
  std::optional<double> cost;                     // OpenAI-compatible "cost" only
};

// One scripted answer.
struct ScriptedReply {
  // A success reply: reasoning first, then the visible text, then the tool calls.
  std::string thinking;
  std::string text;
  std::vector<ScriptedToolCall> tool_calls;
  std::optional<ScriptedUsage> usage = ScriptedUsage{};
  // The wire's own finish value ("stop", "end_turn", "MAX_TOKENS" ...); when unset it follows
  // from the content: a tool-call answer when there are tool calls, else a normal end.
  std::optional<std::string> finish_reason;
  // Gemini: the "thoughtSignature" of the text part and of every function-call part.
  std::optional<std::string> thought_signature;
  // OpenAI-compatible: the choice's "logprobs" member, sent as it stands.
  std::optional<nlohmann::json> logprobs;
  // Streams cut texts and tool arguments into deltas of at most this many bytes, at character
  // boundaries; 0 sends each in one delta.
  std::size_t delta_bytes = 0;

  // An error answer when the status is not 2xx: the provider's error body with this message.
  int status = 200;
  std::string error_message;
  // The value of a Retry-After header, sent only when set.
  std::optional<std::string> retry_after;
  // Sent as the body instead of the rendered one (with the status above).
  std::optional<std::string> raw_body;
  // Sent as the Content-Type instead of the wire's own.
  std::optional<std::string> content_type;

  // Delivery. The body is cut at these byte offsets (ascending) and each piece is written on
  // its own after a pause, so that it arrives as a separate read.
  std::vector<std::size_t> split_at;
  std::chrono::milliseconds pause_between_pieces{30};
  // Waits this long before the answer's status line (to play a slow provider).
  std::chrono::milliseconds delay{0};
  // Writes only this many bytes of the body and then closes the connection, so that the
  // client sees the transfer break off.
  std::optional<std::size_t> drop_after_bytes;

  // Builders for the common cases.
  static ScriptedReply of_text(std::string text, ScriptedUsage usage = {});
  static ScriptedReply of_tool_calls(std::vector<ScriptedToolCall> calls, ScriptedUsage usage = {});
  static ScriptedReply of_error(int status, std::string message,
                                std::optional<std::string> retry_after = std::nullopt);
  static ScriptedReply of_raw(int status, std::string body, std::string content_type);
};

// The body a reply is written as, for a request of this wire and kind. `model` is echoed where
// the provider echoes it; `include_usage` says whether an OpenAI-compatible stream carries the
// usage chunk (the request asked for it with "stream_options").
std::string render_reply_json(ProviderWire wire, const ScriptedReply& reply,
                              std::string_view model = "fake-model");
std::string render_reply_sse(ProviderWire wire, const ScriptedReply& reply,
                             std::string_view model = "fake-model", bool include_usage = true);
std::string render_error_body(ProviderWire wire, const ScriptedReply& reply);

}  // namespace velmiros::test_support
