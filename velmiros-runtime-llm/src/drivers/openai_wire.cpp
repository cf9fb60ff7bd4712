// Conversions into the OpenAI chat-completions request records and the reader of its reply.
#include "velmiros/runtime/drivers/openai_wire.hpp"

#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "velmiros/runtime/drivers/wire_json.hpp"

namespace velmiros::runtime {

namespace {

using Json = nlohmann::ordered_json;

Json part_json(const OaiContentPart& part) {
  if (const auto* text = std::get_if<OaiTextPart>(&part)) {
    return {{"type", "text"}, {"text", text->text}};
  }
  const auto& image = std::get<OaiImagePart>(part);
  return {{"type", "image_url"}, {"image_url", {{"url", image.image_url.url}}}};
}

Json tool_call_json(const OaiToolCall& call) {
  return {{"id", call.id},
          {"type", call.type},
          {"function", {{"name", call.function.name}, {"arguments", call.function.arguments}}}};
}

}  // namespace

Json oai_message_json(const OaiMessage& message) {
  Json out = {{"role", message.role}};
  if (message.lent_text) {
    out["content"] = std::string(*message.lent_text);
  } else if (message.content) {
    if (const auto* text = std::get_if<std::string>(&*message.content)) {
      out["content"] = *text;
    } else {
      Json parts = Json::array();
      for (const auto& part : std::get<std::vector<OaiContentPart>>(*message.content)) {
        parts.push_back(part_json(part));
      }
      out["content"] = std::move(parts);
    }
  }
  if (message.tool_calls) {
    Json calls = Json::array();
    for (const auto& call : *message.tool_calls) calls.push_back(tool_call_json(call));
    out["tool_calls"] = std::move(calls);
  }
  if (message.tool_call_id) out["tool_call_id"] = *message.tool_call_id;
  if (message.reasoning_content) out["reasoning_content"] = *message.reasoning_content;
  return out;
}

namespace {

// The request's text is written straight from the record, in the order of its keys, without a
// JSON tree of it (which would copy the prompt, the history and every tool schema once more).
class RequestText {
 public:
  explicit RequestText(std::string& out) : out_(out) {}

  // `"key":` after a comma unless the object has just been opened. The names are this file's
  // own literals, plain ASCII with nothing to escape, so they are written as they are.
  RequestText& key(std::string_view name) { return put_key(name, false); }
  // The next element of an array as an object, up to its first key's `"key":`: a request has
  // one for each message.
  RequestText& element_object_key(std::string_view name) { return put_key(name, true); }
  RequestText& open(char bracket) {
    out_ += bracket;
    first_ = true;
    return *this;
  }
  RequestText& close(char bracket) {
    out_ += bracket;
    first_ = false;
    return *this;
  }
  RequestText& text(std::string_view value) {
    document::append_dumped_json_string(out_, value);
    first_ = false;
    return *this;
  }
  // A text much like one written before on this thread (the lent system prompt of the turn's or
  // the agent's previous call): the escaped form of their shared start is reused. The first
  // such text is left out and kept as the request's piece, to go where it would have been.
  RequestText& text_like_before(std::string_view value) {
    if (piece_ == nullptr || *piece_) {
      document::append_dumped_json_string_reusing(out_, value);
    } else {
      *piece_ = document::dumped_json_string_reusing(value);
      *piece_at_ = out_.size();
    }
    first_ = false;
    return *this;
  }
  // Where text_like_before leaves its first text.
  RequestText& keep_piece(std::shared_ptr<const std::string>& piece, std::size_t& at) {
    piece_ = &piece;
    piece_at_ = &at;
    return *this;
  }
  template <class Json>
  RequestText& value(const Json& value) {
    append_compact_json(out_, value);
    first_ = false;
    return *this;
  }
  // A 32-bit float in its shortest form, as wire_float's value is written (null when it is
  // not finite), without making that value.
  RequestText& wire_float_number(float number) {
    if (std::isfinite(number)) {
      document::append_dumped_json_double(out_, document::detail::float_as_shortest_double(number));
    } else {
      out_ += "null";
    }
    first_ = false;
    return *this;
  }
  RequestText& raw(std::string_view literal) {
    out_ += literal;
    first_ = false;
    return *this;
  }

 private:
  // In one write (a request has a few keys for each message): a comma unless the object has
  // just been opened, `{` when `opens` an array's next element, then `"name":`.
  RequestText& put_key(std::string_view name, bool opens) {
    const std::size_t at = out_.size();
    const std::size_t comma = first_ ? 0 : 1;
    const std::size_t brace = opens ? 1 : 0;
    const std::size_t end = at + comma + brace + name.size() + 3;
    out_.resize_and_overwrite(end, [&](char* buffer, std::size_t) {
      char* to = buffer + at;
      if (comma != 0) *to++ = ',';
      if (brace != 0) *to++ = '{';
      *to++ = '"';
      std::memcpy(to, name.data(), name.size());
      to += name.size();
      to[0] = '"';
      to[1] = ':';
      return end;
    });
    first_ = false;
    return *this;
  }

  std::string& out_;
  bool first_ = true;
  std::shared_ptr<const std::string>* piece_ = nullptr;
  std::size_t* piece_at_ = nullptr;
};

// The message as the next element of the request's list of messages.
void write_message(RequestText& w, const OaiMessage& message) {
  w.element_object_key("role").text(message.role);
  if (message.lent_text) {
    w.key("content");
    if (message.lent_like_before) {
      w.text_like_before(*message.lent_text);
    } else {
      w.text(*message.lent_text);
    }
  } else if (message.content) {
    w.key("content");
    if (const auto* text = std::get_if<std::string>(&*message.content)) {
      w.text(*text);
    } else {
      w.open('[');
      for (const auto& part : std::get<std::vector<OaiContentPart>>(*message.content)) {
        w.element_object_key("type");
        if (const auto* text = std::get_if<OaiTextPart>(&part)) {
          w.text("text").key("text").text(text->text).close('}');
        } else {
          const auto& image = std::get<OaiImagePart>(part);
          w.text("image_url").key("image_url").open('{').key("url");
          w.text(image.image_url.url).close('}').close('}');
        }
      }
      w.close(']');
    }
  }
  if (message.tool_calls) {
    w.key("tool_calls").open('[');
    for (const auto& call : *message.tool_calls) {
      w.element_object_key("id").text(call.id).key("type").text(call.type);
      w.key("function").open('{').key("name").text(call.function.name);
      w.key("arguments").text(call.function.arguments).close('}').close('}');
    }
    w.close(']');
  }
  if (message.tool_call_id) w.key("tool_call_id").text(*message.tool_call_id);
  if (message.reasoning_content) w.key("reasoning_content").text(*message.reasoning_content);
  w.close('}');
}

}  // namespace

std::string write_oai_request(const OaiRequest& request) {
  OaiRequestPieces written = write_oai_request_pieces(request);
  if (written.piece) written.text.insert(written.piece_at, *written.piece);
  return std::move(written.text);
}

OaiRequestPieces write_oai_request_pieces(const OaiRequest& request) {
  OaiRequestPieces written;
  std::string& out = written.text;
  RequestText w(out);
  w.keep_piece(written.piece, written.piece_at);
  w.open('{').key("model").text(request.model).key("messages").open('[');
  for (const auto& message : request.messages) write_message(w, message);
  w.close(']');
  if (request.max_tokens) w.key("max_tokens").raw(std::to_string(*request.max_tokens));
  if (request.max_completion_tokens) {
    w.key("max_completion_tokens").raw(std::to_string(*request.max_completion_tokens));
  }
  if (request.temperature) w.key("temperature").wire_float_number(*request.temperature);
  if (!request.tools.empty()) {
    w.key("tools").open('[');
    for (const auto& tool : request.tools) {
      w.element_object_key("type").text(tool.type).key("function").open('{');
      w.key("name").text(tool.function.name).key("description").text(tool.function.description);
      w.key("parameters");
      if (tool.function.parameters_text) {
        w.raw(*tool.function.parameters_text);
      } else {
        w.value(tool.function.parameters);
      }
      w.close('}').close('}');
    }
    w.close(']');
  }
  if (request.tool_choice) w.key("tool_choice").value(*request.tool_choice);
  if (request.stream) w.key("stream").raw("true");
  if (request.stream_options) w.key("stream_options").value(*request.stream_options);
  if (request.thinking) w.key("thinking").value(*request.thinking);
  if (request.logprobs) w.key("logprobs").raw("true");
  if (request.top_logprobs) {
    w.key("top_logprobs").raw(std::to_string(static_cast<unsigned>(*request.top_logprobs)));
  }
  w.close('}');
  return written;
}

std::expected<OaiResponse, types::JsonRecordError> read_oai_response(std::string_view body) {
  if (auto direct = read_oai_response_directly(body)) return std::move(*direct);
  return read_wire_record<OaiResponse>(body);
}

}  // namespace velmiros::runtime
