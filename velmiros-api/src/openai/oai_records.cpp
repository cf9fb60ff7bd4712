// Reading the chat-completion request and writing the answers of the OpenAI-compatible
// endpoints. The request is read from the parsed document, which keeps repeated keys, so a
// member given twice is refused as the wire format demands.
#include "velmiros/api/openai/oai_records.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "velmiros/document/json_text.hpp"
#include "velmiros/document/read_error.hpp"
#include "velmiros/document/record_reader.hpp"

namespace velmiros::api::openai {
namespace {

using document::ReadError;
using document::Value;
namespace errors = document::read_errors;
// Each reader returns either the finished value or a ReadError. A reader of an object member wraps
// a nested failure with in_key before passing it up, so the key is added on the way out of the
// nesting.
template <class T>
using Read = std::expected<T, ReadError>;

// Both failing exits of read_content use this one text, so a wrong kind of value and a bad element
// in an array are reported alike.
constexpr std::string_view kUntaggedContent =
    "data did not match any variant of untagged enum OaiContent";

Read<std::string> read_string(const Value& v) {
  if (!v.is_string()) return std::unexpected(errors::invalid_type(v, "a string"));
  return v.as_string();
}

// Each declared key of an object once; repeated declared keys are refused, others skipped.
struct Members {
  // The keys and pointers refer into the object's own table. The parsed document must therefore
  // outlive this record.
  std::vector<std::pair<std::string_view, const Value*>> found;
  // A null result means the key was absent. A member given as JSON null still yields a pointer,
  // and read_request_fields relies on that difference.
  const Value* get(std::string_view key) const {
    for (const auto& [k, v] : found) {
      if (k == key) return v;
    }
    return nullptr;
  }
};

// The caller must have checked that the value is a table. The whole object is walked before any
// member is read, so {"role": 5, "role": "user"} fails as a duplicate field and not as a wrong
// type.
Read<Members> collect(const Value& object, std::initializer_list<std::string_view> declared) {
  Members out;
  for (const auto& [key, value] : object.as_table()) {
    bool known = false;
    for (auto d : declared) known = known || d == key;
    // This filter comes before the duplicate check, so an undeclared key may be repeated freely.
    if (!known) continue;
    if (out.get(key)) return std::unexpected(errors::duplicate_field(key));
    out.found.emplace_back(key, &value);
  }
  return out;
}

// Accepts the positional form ["..."] and the object form {"url": "..."}. Only the object form
// puts the key "url" on a failure of the text itself.
Read<OaiImageUrlRef> read_image_ref(const Value& v) {
  OaiImageUrlRef out;
  if (v.is_array()) {
    if (v.as_array().size() != 1) {
      return std::unexpected(
          errors::invalid_length(v.as_array().size(), "struct OaiImageUrlRef with 1 element"));
    }
    auto url = read_string(v.as_array()[0]);
    if (!url) return std::unexpected(url.error());
    out.url = std::move(*url);
    return out;
  }
  if (!v.is_table()) return std::unexpected(errors::invalid_type(v, "struct OaiImageUrlRef"));
  auto members = collect(v, {"url"});
  if (!members) return std::unexpected(members.error());
  const Value* url = members->get("url");
  if (!url) return std::unexpected(errors::missing_field("url"));
  auto text = read_string(*url);
  if (!text) return std::unexpected(std::move(text.error().in_key("url")));
  out.url = std::move(*text);
  return out;
}

// The tag of a content part: its name, or its number in the order text, image_url.
Read<std::size_t> read_part_tag(const Value& tag) {
  if (tag.is_string()) {
    if (tag.as_string() == "text") return 0;
    if (tag.as_string() == "image_url") return 1;
    return std::unexpected(errors::unknown_variant(tag.as_string(), {"text", "image_url"}));
  }
  // A whole number can arrive as either of two kinds, and both count as an index. A negative
  // number such as -1 is not an index at all and fails as a wrong type, while 2 is an index out of
  // range and fails as a wrong value.
  const bool index = (tag.kind() == Value::Kind::Integer && tag.as_integer() >= 0) ||
                     tag.kind() == Value::Kind::Unsigned;
  if (!index) return std::unexpected(errors::invalid_type(tag, "variant identifier"));
  const std::uint64_t n = tag.kind() == Value::Kind::Unsigned
                              ? tag.as_unsigned()
                              : static_cast<std::uint64_t>(tag.as_integer());
  // The result is used unchecked as an index into kMember and kPositional, so nothing above 1 may
  // leave here.
  if (n < 2) return static_cast<std::size_t>(n);
  return std::unexpected(errors::invalid_value(tag, "variant index 0 <= i < 2"));
}

// The variant comes from read_part_tag: 0 is text, and the only other value, 1, is an image
// reference.
Read<OaiContentPart> read_part_member(std::size_t variant, const Value& member) {
  if (variant == 0) {
    auto text = read_string(member);
    if (!text) return std::unexpected(text.error());
    return OaiContentPart{OaiContentPart::Text{std::move(*text)}};
  }
  auto ref = read_image_ref(member);
  if (!ref) return std::unexpected(ref.error());
  return OaiContentPart{OaiContentPart::ImageUrl{std::move(*ref)}};
}

}  // namespace

// Reads a part as an object tagged by "type" or as a two-element array of tag and value. The tag
// decides which member is needed, and in an object it may come after that member, so the other
// entries are held back until the walk is over.
Read<OaiContentPart> read_oai_content_part(const Value& v) {
  // The order must match the numbers read_part_tag returns, here and in kPositional. Adding a
  // variant means extending all three together, as well as read_part_member.
  constexpr std::string_view kMember[] = {"text", "image_url"};
  constexpr std::string_view kPositional[] = {
      "struct variant OaiContentPart::Text with 1 element",
      "struct variant OaiContentPart::ImageUrl with 1 element"};
  if (v.is_table()) {
    std::optional<std::size_t> variant;
    std::vector<const document::TableEntry*> held;
    for (const auto& entry : v.as_table()) {
      if (entry.first != "type") {
        held.push_back(&entry);
        continue;
      }
      // Tested before the second tag is read, so a repeated "type" is a duplicate whatever its
      // value.
      if (variant) return std::unexpected(errors::duplicate_field("type"));
      auto tag = read_part_tag(entry.second);
      if (!tag) return std::unexpected(tag.error());
      variant = *tag;
    }
    if (!variant) return std::unexpected(errors::missing_field("type"));
    const Value* member = nullptr;
    for (const auto* entry : held) {
      // Only the member named by the tag counts. In {"type": "text", "text": "a", "image_url": 1}
      // the image_url entry is skipped without being read, and even a repeated one would pass.
      if (entry->first != kMember[*variant]) continue;
      if (member) return std::unexpected(errors::duplicate_field(kMember[*variant]));
      member = &entry->second;
    }
    if (!member) return std::unexpected(errors::missing_field(kMember[*variant]));
    return read_part_member(*variant, *member);
  }
  if (v.is_array()) {
    const auto& items = v.as_array();
    if (items.empty()) return std::unexpected(errors::missing_field("type"));
    auto variant = read_part_tag(items[0]);
    if (!variant) return std::unexpected(variant.error());
    // The tag is already taken, so lengths are counted without it: ["text"] reports 0 elements and
    // ["text", "a", "b"] reports 2. A bad tag is reported ahead of a bad length because it is read
    // first.
    if (items.size() == 1) return std::unexpected(errors::invalid_length(0, kPositional[*variant]));
    if (items.size() > 2) {
      return std::unexpected(errors::invalid_length(items.size() - 1, "1 element in sequence"));
    }
    return read_part_member(*variant, items[1]);
  }
  return std::unexpected(errors::invalid_type(v, "internally tagged enum OaiContentPart"));
}

namespace {

// Tries the forms by kind: null gives an empty content, a string is taken whole, and an array is
// read part by part. An empty array is accepted as a list of no parts.
Read<OaiContent> read_content(const Value& v) {
  if (v.is_null()) return OaiContent{};
  if (v.is_string()) return OaiContent{v.as_string()};
  if (v.is_array()) {
    std::vector<OaiContentPart> parts;
    for (const auto& item : v.as_array()) {
      auto part = read_oai_content_part(item);
      // The failing element's own error is not reported, only that no form fits.
      if (!part) return std::unexpected(errors::custom(std::string(kUntaggedContent)));
      parts.push_back(std::move(*part));
    }
    return OaiContent{std::move(parts)};
  }
  return std::unexpected(errors::custom(std::string(kUntaggedContent)));
}

// Reads [role], [role, content] or an object with those keys. The role is required in each form
// and the content may be left out, in which case out.content keeps its default.
Read<OaiMessage> read_message(const Value& v) {
  OaiMessage out;
  if (v.is_array()) {
    const auto& items = v.as_array();
    if (items.empty() || items.size() > 2) {
      return std::unexpected(
          errors::invalid_length(items.size(), "struct OaiMessage with 2 elements"));
    }
    auto role = read_string(items[0]);
    if (!role) return std::unexpected(role.error());
    out.role = std::move(*role);
    if (items.size() == 2) {
      auto content = read_content(items[1]);
      if (!content) return std::unexpected(content.error());
      out.content = std::move(*content);
    }
    return out;
  }
  if (!v.is_table()) return std::unexpected(errors::invalid_type(v, "struct OaiMessage"));
  auto members = collect(v, {"role", "content"});
  if (!members) return std::unexpected(members.error());
  const Value* role = members->get("role");
  if (!role) return std::unexpected(errors::missing_field("role"));
  auto r = read_string(*role);
  if (!r) return std::unexpected(std::move(r.error().in_key("role")));
  out.role = std::move(*r);
  // A content of null still enters this branch and is accepted by read_content.
  if (const Value* content = members->get("content")) {
    auto c = read_content(*content);
    if (!c) return std::unexpected(std::move(c.error().in_key("content")));
    out.content = std::move(*c);
  }
  return out;
}

// Shared by the array and object forms of the request. A null pointer stands for an absent member.
// Fields are checked in a fixed order, so when several are wrong the error names the first in this
// order, not the first in the document.
Read<ChatCompletionRequest> read_request_fields(const Value* model, const Value* messages,
                                                const Value* stream, const Value* max_tokens,
                                                const Value* temperature) {
  ChatCompletionRequest out;
  if (!model) return std::unexpected(errors::missing_field("model"));
  auto m = read_string(*model);
  if (!m) return std::unexpected(std::move(m.error().in_key("model")));
  out.model = std::move(*m);
  if (!messages) return std::unexpected(errors::missing_field("messages"));
  if (!messages->is_array()) {
    return std::unexpected(
        std::move(errors::invalid_type(*messages, "a sequence").in_key("messages")));
  }
  // Counts from zero for the error key alone: a failure in the third message is filed under
  // "messages[2]".
  std::size_t index = 0;
  for (const auto& item : messages->as_array()) {
    auto message = read_message(item);
    if (!message) {
      return std::unexpected(
          std::move(message.error().in_key("messages[" + std::to_string(index) + "]")));
    }
    out.messages.push_back(std::move(*message));
    ++index;
  }
  // Unlike the two fields after it, an explicit null is refused here as not a boolean. Leaving the
  // member out keeps the record's default.
  if (stream) {
    if (stream->kind() != Value::Kind::Boolean) {
      return std::unexpected(
          std::move(errors::invalid_type(*stream, "a boolean").in_key("stream")));
    }
    out.stream = stream->as_bool();
  }
  // Null means the same as leaving the member out.
  if (max_tokens && !max_tokens->is_null()) {
    // Splits two errors: a string is a wrong type, while a whole number that does not fit is a
    // wrong value.
    if (max_tokens->kind() != Value::Kind::Integer && max_tokens->kind() != Value::Kind::Unsigned) {
      return std::unexpected(
          std::move(errors::invalid_type(*max_tokens, "u32").in_key("max_tokens")));
    }
    // Only the Integer kind can pass: 0 and 4294967295 fit, -1 and 4294967296 do not. The kind is
    // tested first, so as_integer is called on nothing else.
    bool fits = max_tokens->kind() == Value::Kind::Integer && max_tokens->as_integer() >= 0 &&
                max_tokens->as_integer() <= std::numeric_limits<std::uint32_t>::max();
    if (!fits) {
      return std::unexpected(
          std::move(errors::invalid_value(*max_tokens, "u32").in_key("max_tokens")));
    }
    out.max_tokens = static_cast<std::uint32_t>(max_tokens->as_integer());
  }
  if (temperature && !temperature->is_null()) {
    // A number beyond the single-precision range is refused rather than read as infinity.
    auto t = document::read_value<float>(*temperature);
    if (!t) return std::unexpected(std::move(t.error().in_key("temperature")));
    out.temperature = *t;
  }
  return out;
}

// The positional form must have all five elements, so unset limits are written as null, as in
// ["m", [], false, null, null]. The object form may leave out the last three.
Read<ChatCompletionRequest> read_request(const Value& v) {
  if (v.is_array()) {
    const auto& items = v.as_array();
    if (items.size() != 5) {
      return std::unexpected(
          errors::invalid_length(items.size(), "struct ChatCompletionRequest with 5 elements"));
    }
    return read_request_fields(&items[0], &items[1], &items[2], &items[3], &items[4]);
  }
  if (!v.is_table()) {
    return std::unexpected(errors::invalid_type(v, "struct ChatCompletionRequest"));
  }
  auto members = collect(v, {"model", "messages", "stream", "max_tokens", "temperature"});
  if (!members) return std::unexpected(members.error());
  return read_request_fields(members->get("model"), members->get("messages"),
                             members->get("stream"), members->get("max_tokens"),
                             members->get("temperature"));
}

}  // namespace

std::expected<ChatCompletionRequest, types::JsonBodyRejection> read_chat_completion_request(
    std::optional<std::string_view> content_type, std::string_view body) {
  // The content type is checked before the body is parsed, so a missing or different type is
  // refused even when the body is valid JSON. Syntax errors and data errors then get rejections of
  // their own.
  if (!content_type || !types::is_json_content_type(*content_type)) {
    return std::unexpected(types::json_content_type_rejection());
  }
  auto doc = document::parse_json(body);
  if (!doc) return std::unexpected(types::json_syntax_rejection(doc.error()));
  auto request = read_request(*doc);
  if (!request) return std::unexpected(types::json_data_rejection(std::move(request.error())));
  return std::move(*request);
}

// Writes a single choice with index 0 and finish_reason "stop". The plain json type sorts its
// keys, so members come out alphabetically and not in the order written here.
std::string chat_completion_json(const ChatCompletionResponse& response) {
  nlohmann::json message = {{"role", "assistant"}};
  // Without content the key is left out, not written as null.
  if (response.content) message["content"] = *response.content;
  nlohmann::json body = {
      {"id", response.id},
      {"object", "chat.completion"},
      {"created", response.created},
      {"model", response.model},
      {"choices",
       nlohmann::json::array({{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}})},
      {"usage",
       {{"prompt_tokens", response.usage.prompt_tokens},
        {"completion_tokens", response.usage.completion_tokens},
        {"total_tokens", response.usage.total_tokens}}}};
  // A reply may carry bytes that are not UTF-8 (a coding-agent driver's raw output); they are
  // sent as U+FFFD rather than failing the whole answer.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// An ordered object keeps the declared member order of the chunk records.
using Ordered = nlohmann::ordered_json;

// No indentation, and text beyond ASCII is written as it is. Invalid UTF-8 is replaced, since dump
// would otherwise throw.
std::string compact_text(const Ordered& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Absent optional members are omitted, but "function" is always written. A delta with index 0 and
// nothing else gives {"index":0,"function":{}}.
Ordered tool_call_delta_value(const ToolCallDelta& call) {
  Ordered c = Ordered::object();
  c["index"] = call.index;
  if (call.id) c["id"] = *call.id;
  if (call.type) c["type"] = *call.type;
  Ordered f = Ordered::object();
  if (call.function.name) f["name"] = *call.function.name;
  if (call.function.arguments) f["arguments"] = *call.function.arguments;
  c["function"] = std::move(f);
  return c;
}

Ordered chunk_choice_value(const ChunkChoice& choice) {
  const ChatCompletionDelta& delta = choice.delta;
  Ordered d = Ordered::object();
  if (delta.role) d["role"] = *delta.role;
  if (delta.content) d["content"] = *delta.content;
  // A list that is present but empty is still written, as [].
  if (delta.tool_calls) {
    Ordered calls = Ordered::array();
    for (const auto& call : *delta.tool_calls) calls.push_back(tool_call_delta_value(call));
    d["tool_calls"] = std::move(calls);
  }
  Ordered out = Ordered::object();
  out["index"] = choice.index;
  out["delta"] = std::move(d);
  // Always written, unlike the optional members of the delta. An unfinished choice with an empty
  // delta gives {"index":0,"delta":{},"finish_reason":null}.
  out["finish_reason"] = choice.finish_reason ? Ordered(*choice.finish_reason) : Ordered(nullptr);
  return out;
}

}  // namespace

// Uses the same builder as chunk_json, so both write a choice in the same form.
std::string serialize_chunk_choice(const ChunkChoice& choice) {
  return compact_text(chunk_choice_value(choice));
}

std::string serialize_tool_call_delta(const ToolCallDelta& call) {
  return compact_text(tool_call_delta_value(call));
}

std::string chunk_json(std::string_view id, std::uint64_t created, std::string_view model,
                       const ChatCompletionDelta& delta,
                       const std::optional<std::string>& finish_reason) {
  Ordered chunk = Ordered::object();
  chunk["id"] = id;
  chunk["object"] = "chat.completion.chunk";
  chunk["created"] = created;
  chunk["model"] = model;
  // Each chunk carries exactly one choice, with index 0.
  chunk["choices"] = Ordered::array({chunk_choice_value({0, delta, finish_reason})});
  return compact_text(chunk);
}

// No models gives {"data":[],"object":"list"}, with the keys sorted.
std::string model_list_json(const std::vector<ModelInfo>& models) {
  nlohmann::json data = nlohmann::json::array();
  for (const auto& m : models) {
    data.push_back(
        {{"id", m.id}, {"object", "model"}, {"created", m.created}, {"owned_by", m.owned_by}});
  }
  return nlohmann::json{{"object", "list"}, {"data", std::move(data)}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string oai_error_json(std::string_view message, std::string_view type,
                           const std::optional<std::string>& code) {
  nlohmann::json error = {{"message", message}, {"type", type}};
  // The key is present only when a code is given.
  if (code) error["code"] = *code;
  return nlohmann::json{{"error", std::move(error)}}.dump(-1, ' ', false,
                                                          nlohmann::json::error_handler_t::replace);
}

}  // namespace velmiros::api::openai
