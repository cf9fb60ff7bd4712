// Conversions into the Anthropic Messages records and the readers of its reply and error bodies.
#include "velmiros/runtime/drivers/anthropic_wire.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/base/json_read.hpp"
#include "velmiros/runtime/drivers/wire_json.hpp"

namespace velmiros::runtime {

// The reply records are described here only: nothing else reads them with the record reader.
BOOST_DESCRIBE_STRUCT(ResponseTextBlock, (), (text))
BOOST_DESCRIBE_STRUCT(ResponseToolUseBlock, (), (id, name, input))
BOOST_DESCRIBE_STRUCT(ResponseThinkingBlock, (), (thinking))
[[maybe_unused]] constexpr std::string_view velmiros_record_name(const ResponseTextBlock*) {
  return "ResponseContentBlock::Text";
}
[[maybe_unused]] constexpr std::string_view velmiros_record_name(const ResponseToolUseBlock*) {
  return "ResponseContentBlock::ToolUse";
}
[[maybe_unused]] constexpr std::string_view velmiros_record_name(const ResponseThinkingBlock*) {
  return "ResponseContentBlock::Thinking";
}
[[maybe_unused]] document::RecordRules velmiros_record_rules(const ResponseTextBlock*) {
  return {.required = {"text"}, .kind = "struct variant"};
}
[[maybe_unused]] document::RecordRules velmiros_record_rules(const ResponseToolUseBlock*) {
  return {.required = {"id", "name", "input"}, .kind = "struct variant"};
}
[[maybe_unused]] document::RecordRules velmiros_record_rules(const ResponseThinkingBlock*) {
  return {.required = {"thinking"}, .kind = "struct variant"};
}

}  // namespace velmiros::runtime

// The reply's content blocks carry their variant in "type", which may stand anywhere.
template <>
struct velmiros::document::ValueCodec<velmiros::runtime::ResponseContentBlock> {
  using Block = velmiros::runtime::ResponseContentBlock;

  static std::expected<Block, ReadError> read(const Value& v, const ReadOptions& options) {
    if (!v.is_table()) {
      return std::unexpected(
          read_errors::invalid_type(v, "internally tagged enum ResponseContentBlock"));
    }
    const Value* tag = nullptr;
    for (const auto& [key, value] : v.as_table()) {
      if (key != "type") continue;
      if (tag) {
        ReadError error = read_errors::duplicate_field("type");
        error.position = value.begin;
        error.end_position = value.end;
        return std::unexpected(std::move(error));
      }
      tag = &value;
    }
    if (!tag) {
      ReadError error = read_errors::missing_field("type");
      error.position = v.end;
      error.end_position = v.end;
      return std::unexpected(std::move(error));
    }
    if (!tag->is_string()) {
      return std::unexpected(read_errors::invalid_type(*tag, "variant identifier"));
    }
    const std::string& type = tag->as_string();
    if (type == "text") return wrap(read_record<runtime::ResponseTextBlock>(v, options));
    if (type == "tool_use") return wrap(read_record<runtime::ResponseToolUseBlock>(v, options));
    if (type == "thinking") return wrap(read_record<runtime::ResponseThinkingBlock>(v, options));
    ReadError error = read_errors::unknown_variant(type, {"text", "tool_use", "thinking"});
    error.position = tag->begin;
    error.end_position = tag->end;
    return std::unexpected(std::move(error));
  }
  static Value write(const Block&, const WriteOptions&) { return Value(); }

 private:
  template <class T>
  static std::expected<Block, ReadError> wrap(std::expected<T, ReadError> read) {
    if (!read) return std::unexpected(std::move(read.error()));
    return Block(std::move(*read));
  }
};

namespace velmiros::runtime {

VELMIROS_RECORD(ApiResponse, content, stop_reason, usage)
[[maybe_unused]] document::RecordRules velmiros_record_rules(const ApiResponse*) {
  return {.required = {"content", "stop_reason", "usage"}};
}

namespace {

using Json = nlohmann::ordered_json;

void put_cache_control(Json& out, const std::optional<ApiCacheControl>& cache_control) {
  if (cache_control) out["cache_control"] = {{"type", cache_control->type}};
}

Json block_json(const ApiContentBlock& block) {
  return std::visit(
      [](const auto& b) -> Json {
        using B = std::decay_t<decltype(b)>;
        Json out;
        if constexpr (std::is_same_v<B, ApiTextBlock>) {
          out = {{"type", "text"}, {"text", b.text}};
          put_cache_control(out, b.cache_control);
        } else if constexpr (std::is_same_v<B, ApiImageBlock>) {
          out = {{"type", "image"},
                 {"source",
                  {{"type", b.source.type},
                   {"media_type", b.source.media_type},
                   {"data", b.source.data}}}};
          put_cache_control(out, b.cache_control);
        } else if constexpr (std::is_same_v<B, ApiToolUseBlock>) {
          out = {{"type", "tool_use"}, {"id", b.id}, {"name", b.name}, {"input", b.input}};
        } else {
          out = {{"type", "tool_result"}, {"tool_use_id", b.tool_use_id}, {"content", b.content}};
          if (b.is_error) out["is_error"] = true;
          put_cache_control(out, b.cache_control);
        }
        return out;
      },
      block);
}

Json content_json(const ApiContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return *text;
  Json blocks = Json::array();
  for (const auto& block : std::get<std::vector<ApiContentBlock>>(content)) {
    blocks.push_back(block_json(block));
  }
  return blocks;
}

// The system prompt, which the turn's next call sends again: its escaped text is reused from
// the thread's last request as far as the two agree.
void append_system(std::string& out, const ApiSystem& system) {
  if (const auto* text = std::get_if<std::string>(&system)) {
    document::append_dumped_json_string_reusing(out, *text);
    return;
  }
  out += '[';
  bool first = true;
  for (const auto& block : std::get<std::vector<ApiSystemBlock>>(system)) {
    out += first ? "{\"type\":" : ",{\"type\":";
    first = false;
    document::append_dumped_json_string(out, block.type);
    out += ",\"text\":";
    document::append_dumped_json_string_reusing(out, block.text);
    if (block.cache_control) {
      out += ",\"cache_control\":{\"type\":";
      document::append_dumped_json_string(out, block.cache_control->type);
      out += '}';
    }
    out += '}';
  }
  out += ']';
}

// The tool-use input always goes out as an object: an object stays, a string holding an
// object's JSON text is read, and everything else becomes {}.
nlohmann::json object_input(const nlohmann::json& input) {
  if (input.is_object()) return input;
  if (input.is_string()) {
    nlohmann::json parsed = base::parse_json_or_discarded(input.get<std::string>());
    if (!parsed.is_discarded() && parsed.is_object()) return parsed;
  }
  return nlohmann::json::object();
}

}  // namespace

std::string write_api_request(const ApiRequest& request) {
  // The members in the record's order; the system prompt is written straight, the others from
  // a tree of them.
  std::string out = "{\"model\":";
  document::append_dumped_json_string(out, request.model);
  out += ",\"max_tokens\":";
  out += std::to_string(request.max_tokens);
  if (request.system) {
    out += ",\"system\":";
    append_system(out, *request.system);
  }
  Json messages = Json::array();
  for (const auto& message : request.messages) {
    messages.push_back({{"role", message.role}, {"content", content_json(message.content)}});
  }
  Json rest = {{"messages", std::move(messages)}};
  if (!request.tools.empty()) {
    Json tools = Json::array();
    for (const auto& tool : request.tools) {
      tools.push_back({{"name", tool.name},
                       {"description", tool.description},
                       {"input_schema", tool.input_schema}});
    }
    rest["tools"] = std::move(tools);
  }
  if (request.temperature) rest["temperature"] = wire_float(*request.temperature);
  if (request.stream) rest["stream"] = true;
  append_compact_members(out, rest);
  out += '}';
  return out;
}

std::optional<ApiContentBlock> to_api_block(const types::ContentBlock& block) {
  using CB = types::ContentBlock;
  if (const auto* text = std::get_if<CB::Text>(&block.value)) {
    return ApiTextBlock{text->text, std::nullopt};
  }
  if (const auto* image = std::get_if<CB::Image>(&block.value)) {
    return ApiImageBlock{{"base64", image->media_type, image->data}, std::nullopt};
  }
  if (const auto* use = std::get_if<CB::ToolUse>(&block.value)) {
    return ApiToolUseBlock{use->id, use->name, object_input(use->input)};
  }
  if (const auto* result = std::get_if<CB::ToolResult>(&block.value)) {
    return ApiToolResultBlock{result->tool_use_id, result->content, result->is_error, std::nullopt};
  }
  return std::nullopt;
}

ApiMessage to_api_message(const types::Message& message) {
  ApiMessage out;
  out.role = message.role == types::Role::assistant ? "assistant" : "user";
  if (const auto* text = std::get_if<std::string>(&message.content)) {
    out.content = *text;
    return out;
  }
  std::vector<ApiContentBlock> blocks;
  for (const auto& block : std::get<std::vector<types::ContentBlock>>(message.content)) {
    if (auto converted = to_api_block(block)) blocks.push_back(std::move(*converted));
  }
  out.content = std::move(blocks);
  return out;
}

std::vector<ApiTool> to_api_tools(std::span<const types::ToolDefinition> tools) {
  std::vector<ApiTool> out;
  out.reserve(tools.size());
  for (const auto& tool : tools) out.push_back({tool.name, tool.description, tool.input_schema});
  return out;
}

std::optional<ApiSystem> system_with_cache_control(const std::optional<std::string>& system) {
  if (!system) return std::nullopt;
  if (system->empty()) return ApiSystem(std::string());
  return ApiSystem(std::vector<ApiSystemBlock>{{"text", *system, ApiCacheControl{}}});
}

void mark_cache_breakpoint(std::vector<ApiMessage>& messages) {
  if (messages.size() < 2) return;
  auto* blocks = std::get_if<std::vector<ApiContentBlock>>(&messages[messages.size() - 2].content);
  if (!blocks || blocks->empty()) return;
  std::visit(
      [](auto& last) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(last)>, ApiToolUseBlock>) {
          last.cache_control = ApiCacheControl{};
        }
      },
      blocks->back());
}

std::expected<ApiResponse, types::JsonRecordError> read_api_response(std::string_view body) {
  return read_wire_record<ApiResponse>(body);
}

std::expected<ApiErrorResponse, types::JsonRecordError> read_api_error_response(
    std::string_view body) {
  return read_wire_record<ApiErrorResponse>(body);
}

}  // namespace velmiros::runtime
