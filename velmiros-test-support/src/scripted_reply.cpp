// Writing the scripted replies in each provider's wire format: JSON, event stream or error body.
#include "velmiros/test_support/scripted_reply.hpp"

#include <nlohmann/json.hpp>
#include <utility>

namespace velmiros::test_support {

namespace {

using Json = nlohmann::ordered_json;

// Cuts a text into pieces of at most `limit` bytes without splitting a UTF-8 character; a
// limit of 0 keeps it whole. An empty text gives no piece.
std::vector<std::string> pieces_of(const std::string& text, std::size_t limit) {
  // Pieces end up in strings that nlohmann's dump() writes, and dump() throws on invalid UTF-8, so
  // half a character in a piece would make rendering fail.
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  if (limit == 0) return {text};
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(text.size(), start + limit);
    // Bytes of the form 10xxxxxx continue a character, so the end steps back until the next piece
    // would start on a first byte. For "hé" plus more text with a limit of 2, the end moves from 2
    // to 1, giving "h" and then "é". Stopping at start + 1 keeps at least one byte in the piece,
    // without which the outer loop would never advance.
    while (end < text.size() && end > start + 1 &&
           (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
      --end;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end;
  }
  return pieces;
}

// The first line end closes the data line and the second makes the blank line that ends an event.
// dump() without an indent writes one line and escapes line breaks inside strings, so the payload
// cannot end the event early.
std::string sse_data(const Json& payload, std::string_view line_end = "\n") {
  return "data: " + payload.dump() + std::string(line_end) + std::string(line_end);
}

std::string sse_event(std::string_view name, const Json& payload) {
  return "event: " + std::string(name) + "\ndata: " + payload.dump() + "\n\n";
}

// ---- OpenAI-compatible ---------------------------------------------------------------------

std::string openai_finish(const ScriptedReply& reply) {
  // A scripted reason wins, even one that does not fit the content; otherwise the presence of tool
  // calls decides.
  if (reply.finish_reason) return *reply.finish_reason;
  return reply.tool_calls.empty() ? "stop" : "tool_calls";
}

// The total is computed from the two counts, so 3 in and 1 out give 4. Cache counts have no field
// here.
Json openai_usage(const ScriptedUsage& usage) {
  Json out = {{"prompt_tokens", usage.input_tokens},
              {"completion_tokens", usage.output_tokens},
              {"total_tokens", usage.input_tokens + usage.output_tokens}};
  if (usage.cost) out["cost"] = *usage.cost;
  return out;
}

std::string openai_json(const ScriptedReply& reply, std::string_view model) {
  Json message = {{"role", "assistant"}};
  // A reply that holds only tool calls has null content, while a reply with neither text nor calls
  // has an empty string.
  message["content"] =
      reply.text.empty() && !reply.tool_calls.empty() ? Json(nullptr) : Json(reply.text);
  if (!reply.thinking.empty()) message["reasoning_content"] = reply.thinking;
  if (!reply.tool_calls.empty()) {
    Json calls = Json::array();
    for (const auto& call : reply.tool_calls) {
      // Arguments travel as a string holding JSON text, not as a nested object, hence the inner
      // dump(). A client has to parse the message first and then this string.
      calls.push_back({{"id", call.id},
                       {"type", "function"},
                       {"function", {{"name", call.name}, {"arguments", call.input.dump()}}}});
    }
    message["tool_calls"] = std::move(calls);
  }
  Json choice = {{"index", 0}, {"message", std::move(message)}};
  // Going through text yields the ordered_json type used here. Keys keep their insertion order, so
  // logprobs must be added before finish_reason to appear in front of it.
  if (reply.logprobs) choice["logprobs"] = Json::parse(reply.logprobs->dump());
  choice["finish_reason"] = openai_finish(reply);
  Json body = {{"id", "chatcmpl-fake"},
               {"object", "chat.completion"},
               {"model", model},
               {"choices", Json::array({std::move(choice)})}};
  if (reply.usage) body["usage"] = openai_usage(*reply.usage);
  return body.dump();
}

// Wraps one delta in a chunk with a single choice. The finish reason stays null unless the caller
// passes one, which only the closing chunk of openai_sse does.
Json openai_chunk(std::string_view model, Json delta, Json finish = nullptr) {
  return {
      {"id", "chatcmpl-fake"},
      {"object", "chat.completion.chunk"},
      {"model", model},
      {"choices",
       Json::array(
           {{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}};
}

// The order is a role chunk with empty content, thinking, text, tool calls, the finish chunk,
// usage if wanted, and the end marker. An empty thinking or text gives no chunk, because pieces_of
// returns nothing for it.
std::string openai_sse(const ScriptedReply& reply, std::string_view model, bool include_usage) {
  std::string out = sse_data(openai_chunk(model, {{"role", "assistant"}, {"content", ""}}));
  for (const auto& piece : pieces_of(reply.thinking, reply.delta_bytes)) {
    out += sse_data(openai_chunk(model, {{"reasoning_content", piece}}));
  }
  for (const auto& piece : pieces_of(reply.text, reply.delta_bytes)) {
    out += sse_data(openai_chunk(model, {{"content", piece}}));
  }
  for (std::size_t i = 0; i < reply.tool_calls.size(); ++i) {
    const auto& call = reply.tool_calls[i];
    // Only the first chunk of a call has its id and name; the following ones repeat just the
    // index. A client therefore has to join argument pieces by index.
    Json start = {{"index", i},
                  {"id", call.id},
                  {"type", "function"},
                  {"function", {{"name", call.name}, {"arguments", ""}}}};
    out += sse_data(openai_chunk(model, {{"tool_calls", Json::array({start})}}));
    // The pieces are cut from the serialized arguments and need not be valid JSON alone. With
    // delta_bytes 4, {"q":"x"} arrives as {"q" then :"x" then }.
    for (const auto& piece : pieces_of(call.input.dump(), reply.delta_bytes)) {
      Json more = {{"index", i}, {"function", {{"arguments", piece}}}};
      out += sse_data(openai_chunk(model, {{"tool_calls", Json::array({more})}}));
    }
  }
  // The finish reason comes in a chunk of its own with an empty delta, after all content.
  out += sse_data(openai_chunk(model, Json::object(), openai_finish(reply)));
  // Usage needs both the caller's flag and scripted counts. Its chunk has an empty choices array,
  // so a client must not read the first choice of every chunk blindly.
  if (include_usage && reply.usage) {
    out += sse_data({{"id", "chatcmpl-fake"},
                     {"object", "chat.completion.chunk"},
                     {"model", model},
                     {"choices", Json::array()},
                     {"usage", openai_usage(*reply.usage)}});
  }
  // The end marker is not JSON, so it is written directly instead of through sse_data.
  out += "data: [DONE]\n\n";
  return out;
}

std::string_view openai_error_type(int status) {
  switch (status) {
    case 401:
      return "invalid_api_key";
    case 404:
      return "not_found_error";
    case 429:
      return "rate_limit_exceeded";
    default:
      // Unlisted statuses fall into two groups: 529 gives server_error, 403 gives
      // invalid_request_error.
      return status >= 500 ? "server_error" : "invalid_request_error";
  }
}

// ---- Anthropic -----------------------------------------------------------------------------

std::string anthropic_stop(const ScriptedReply& reply) {
  if (reply.finish_reason) return *reply.finish_reason;
  return reply.tool_calls.empty() ? "end_turn" : "tool_use";
}

// The output count is a separate argument because the opening event of a stream reports a
// different number from the finished message.
Json anthropic_usage(const ScriptedUsage& usage, std::uint64_t output_tokens) {
  return {{"input_tokens", usage.input_tokens},
          {"cache_creation_input_tokens", usage.cache_creation_input_tokens},
          {"cache_read_input_tokens", usage.cache_read_input_tokens},
          {"output_tokens", output_tokens}};
}

// Blocks are written in the order thinking, text, tool calls, and empty thinking or text leaves no
// block. The positions in the content array thus depend on what the script sets.
std::string anthropic_json(const ScriptedReply& reply, std::string_view model) {
  Json content = Json::array();
  if (!reply.thinking.empty()) {
    content.push_back({{"type", "thinking"}, {"thinking", reply.thinking}, {"signature", "sig"}});
  }
  if (!reply.text.empty()) content.push_back({{"type", "text"}, {"text", reply.text}});
  for (const auto& call : reply.tool_calls) {
    // Here the input is a nested object, unlike the argument string of the OpenAI form. Parsing
    // the dumped text converts it to the ordered type.
    content.push_back({{"type", "tool_use"},
                       {"id", call.id},
                       {"name", call.name},
                       {"input", Json::parse(call.input.dump())}});
  }
  // Usage is written even when the script has none, then with the counts of a default
  // ScriptedUsage.
  ScriptedUsage usage = reply.usage.value_or(ScriptedUsage{});
  return Json{{"id", "msg_fake"},
              {"type", "message"},
              {"role", "assistant"},
              {"model", model},
              {"content", std::move(content)},
              {"stop_reason", anthropic_stop(reply)},
              {"stop_sequence", nullptr},
              {"usage", anthropic_usage(usage, usage.output_tokens)}}
      .dump();
}

// Opens the message with empty content and a null stop reason, sends the blocks one after another,
// and gives the real stop reason and output count only in message_delta near the end. The opening
// event always reports 1 output token.
std::string anthropic_sse(const ScriptedReply& reply, std::string_view model) {
  ScriptedUsage usage = reply.usage.value_or(ScriptedUsage{});
  std::string out = sse_event("message_start", {{"type", "message_start"},
                                                {"message",
                                                 {{"id", "msg_fake"},
                                                  {"type", "message"},
                                                  {"role", "assistant"},
                                                  {"model", model},
                                                  {"content", Json::array()},
                                                  {"stop_reason", nullptr},
                                                  {"usage", anthropic_usage(usage, 1)}}}});
  out += sse_event("ping", {{"type", "ping"}});
  std::size_t index = 0;
  // Writes one complete block: start, one delta per piece, stop. It appends to the shared output
  // and raises the shared index only after the stop event, so all events of a block carry the same
  // number. Thinking, text and one call get 0, 1 and 2.
  auto block = [&](Json start, const std::string& delta_type, const std::string& delta_key,
                   const std::string& text) {
    out += sse_event(
        "content_block_start",
        {{"type", "content_block_start"}, {"index", index}, {"content_block", std::move(start)}});
    for (const auto& piece : pieces_of(text, reply.delta_bytes)) {
      out +=
          sse_event("content_block_delta", {{"type", "content_block_delta"},
                                            {"index", index},
                                            {"delta", {{"type", delta_type}, {delta_key, piece}}}});
    }
    out += sse_event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
    ++index;
  };
  if (!reply.thinking.empty()) {
    // The start event holds empty thinking because the deltas bring the whole text; filling it
    // here too would double the text for a client that joins them.
    block({{"type", "thinking"}, {"thinking", ""}}, "thinking_delta", "thinking", reply.thinking);
  }
  if (!reply.text.empty())
    block({{"type", "text"}, {"text", ""}}, "text_delta", "text", reply.text);
  for (const auto& call : reply.tool_calls) {
    // The block starts with an empty input object, and the real input follows as pieces of JSON
    // text. A client can parse them only once joined, after the block has stopped.
    block({{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", Json::object()}},
          "input_json_delta", "partial_json", call.input.dump());
  }
  out += sse_event("message_delta",
                   {{"type", "message_delta"},
                    {"delta", {{"stop_reason", anthropic_stop(reply)}, {"stop_sequence", nullptr}}},
                    {"usage", {{"output_tokens", usage.output_tokens}}}});
  out += sse_event("message_stop", {{"type", "message_stop"}});
  return out;
}

// 529 needs its own case, since the default would turn it into api_error like other statuses from
// 500 up. Unlisted lower ones, such as 400, become invalid_request_error.
std::string_view anthropic_error_type(int status) {
  switch (status) {
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 404:
      return "not_found_error";
    case 413:
      return "request_too_large";
    case 429:
      return "rate_limit_error";
    case 529:
      return "overloaded_error";
    default:
      return status >= 500 ? "api_error" : "invalid_request_error";
  }
}

// ---- Gemini --------------------------------------------------------------------------------

std::string gemini_finish(const ScriptedReply& reply) {
  // Tool calls do not change the default reason, unlike in the other two formats.
  return reply.finish_reason.value_or("STOP");
}

Json gemini_usage(const ScriptedUsage& usage) {
  return {{"promptTokenCount", usage.input_tokens},
          {"candidatesTokenCount", usage.output_tokens},
          {"totalTokenCount", usage.input_tokens + usage.output_tokens}};
}

// A scripted signature goes on each text and call part. Thinking parts are built elsewhere and
// carry none.
Json gemini_text_part(const std::string& text, const ScriptedReply& reply) {
  Json part = {{"text", text}};
  if (reply.thought_signature) part["thoughtSignature"] = *reply.thought_signature;
  return part;
}

Json gemini_call_part(const ScriptedToolCall& call, const ScriptedReply& reply) {
  Json part = {{"functionCall", {{"name", call.name}, {"args", Json::parse(call.input.dump())}}}};
  if (reply.thought_signature) part["thoughtSignature"] = *reply.thought_signature;
  return part;
}

// Builds the body shared by the plain answer and the stream events. Without a finish reason or
// usage the keys are left out rather than set to null, which is how events before the last one are
// written.
Json gemini_body(Json parts, const std::optional<std::string>& finish,
                 const std::optional<ScriptedUsage>& usage) {
  Json candidate = {{"content", {{"role", "model"}, {"parts", std::move(parts)}}}};
  if (finish) candidate["finishReason"] = *finish;
  candidate["index"] = 0;
  Json body = {{"candidates", Json::array({std::move(candidate)})}};
  if (usage) body["usageMetadata"] = gemini_usage(*usage);
  // The name is fixed: the Gemini renderers take no model argument, so a requested model does not
  // show up here.
  body["modelVersion"] = "fake-model";
  return body;
}

std::string gemini_json(const ScriptedReply& reply) {
  Json parts = Json::array();
  if (!reply.thinking.empty()) parts.push_back({{"text", reply.thinking}, {"thought", true}});
  if (!reply.text.empty()) parts.push_back(gemini_text_part(reply.text, reply));
  for (const auto& call : reply.tool_calls) parts.push_back(gemini_call_part(call, reply));
  return gemini_body(std::move(parts), gemini_finish(reply), reply.usage).dump();
}

// Gemini ends its events with CR LF pairs.
std::string gemini_sse(const ScriptedReply& reply) {
  // Thinking and text are streamed in pieces, but tool calls are never cut: they all go whole into
  // the last event, together with the finish reason and usage.
  std::string out;
  for (const auto& piece : pieces_of(reply.thinking, reply.delta_bytes)) {
    Json parts = Json::array({{{"text", piece}, {"thought", true}}});
    out += sse_data(gemini_body(std::move(parts), std::nullopt, std::nullopt), "\r\n");
  }
  for (const auto& piece : pieces_of(reply.text, reply.delta_bytes)) {
    Json parts = Json::array({gemini_text_part(piece, reply)});
    out += sse_data(gemini_body(std::move(parts), std::nullopt, std::nullopt), "\r\n");
  }
  Json last = Json::array();
  for (const auto& call : reply.tool_calls) last.push_back(gemini_call_part(call, reply));
  // Without tool calls the last event still gets one part with empty text, so its parts array is
  // never empty.
  if (last.empty()) last.push_back({{"text", ""}});
  out += sse_data(gemini_body(std::move(last), gemini_finish(reply), reply.usage), "\r\n");
  return out;
}

// Statuses without a case all become INTERNAL, including client errors such as 422.
std::string_view gemini_error_status(int status) {
  switch (status) {
    case 400:
      return "INVALID_ARGUMENT";
    case 401:
      return "UNAUTHENTICATED";
    case 403:
      return "PERMISSION_DENIED";
    case 404:
      return "NOT_FOUND";
    case 429:
      return "RESOURCE_EXHAUSTED";
    case 503:
      return "UNAVAILABLE";
    default:
      return "INTERNAL";
  }
}

}  // namespace

// Only the end of the path counts, so any prefix or model name may come before it. The query is
// cut off first, as "?key=k" would defeat the suffix test; without a question mark, find gives
// npos and substr keeps the whole target.
std::optional<ProviderWire> wire_of_path(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path.ends_with("/chat/completions")) return ProviderWire::OpenAi;
  if (path.ends_with("/v1/messages")) return ProviderWire::Anthropic;
  if (path.ends_with(":generateContent") || path.ends_with(":streamGenerateContent")) {
    return ProviderWire::Gemini;
  }
  return std::nullopt;
}

ScriptedReply ScriptedReply::of_text(std::string text, ScriptedUsage usage) {
  ScriptedReply reply;
  reply.text = std::move(text);
  reply.usage = usage;
  return reply;
}

ScriptedReply ScriptedReply::of_tool_calls(std::vector<ScriptedToolCall> calls,
                                           ScriptedUsage usage) {
  // Text stays empty, so the OpenAI form shows null content unless the caller adds text
  // afterwards.
  ScriptedReply reply;
  reply.tool_calls = std::move(calls);
  reply.usage = usage;
  return reply;
}

ScriptedReply ScriptedReply::of_error(int status, std::string message,
                                      std::optional<std::string> retry_after) {
  ScriptedReply reply;
  reply.status = status;
  reply.error_message = std::move(message);
  reply.retry_after = std::move(retry_after);
  return reply;
}

// The render functions below do not read the raw body or its content type; whoever sends the reply
// has to use them directly.
ScriptedReply ScriptedReply::of_raw(int status, std::string body, std::string content_type) {
  ScriptedReply reply;
  reply.status = status;
  reply.raw_body = std::move(body);
  reply.content_type = std::move(content_type);
  return reply;
}

// The model is used for the OpenAI and Anthropic forms only.
std::string render_reply_json(ProviderWire wire, const ScriptedReply& reply,
                              std::string_view model) {
  switch (wire) {
    case ProviderWire::OpenAi:
      return openai_json(reply, model);
    case ProviderWire::Anthropic:
      return anthropic_json(reply, model);
    case ProviderWire::Gemini:
      return gemini_json(reply);
  }
  // Reached only when the value matches none of the enumerators above.
  return {};
}

// The usage flag matters for OpenAI alone. Anthropic streams always carry usage, and Gemini
// streams carry it whenever the script has counts.
std::string render_reply_sse(ProviderWire wire, const ScriptedReply& reply, std::string_view model,
                             bool include_usage) {
  switch (wire) {
    case ProviderWire::OpenAi:
      return openai_sse(reply, model, include_usage);
    case ProviderWire::Anthropic:
      return anthropic_sse(reply, model);
    case ProviderWire::Gemini:
      return gemini_sse(reply);
  }
  return {};
}

// Uses just the status and the error message. OpenAI and Anthropic bodies show the status as a
// type word, while Gemini repeats the number and adds a status word.
std::string render_error_body(ProviderWire wire, const ScriptedReply& reply) {
  switch (wire) {
    case ProviderWire::OpenAi:
      return Json{{"error",
                   {{"message", reply.error_message},
                    {"type", openai_error_type(reply.status)},
                    {"param", nullptr},
                    {"code", nullptr}}}}
          .dump();
    case ProviderWire::Anthropic:
      return Json{
          {"type", "error"},
          {"error",
           {{"type", anthropic_error_type(reply.status)}, {"message", reply.error_message}}}}
          .dump();
    case ProviderWire::Gemini:
      return Json{{"error",
                   {{"code", reply.status},
                    {"message", reply.error_message},
                    {"status", gemini_error_status(reply.status)}}}}
          .dump();
  }
  return {};
}

}  // namespace velmiros::test_support
