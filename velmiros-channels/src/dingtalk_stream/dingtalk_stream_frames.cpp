// The DingTalk Stream records read strictly from JSON, and the acknowledgement written.
#include "velmiros/channels/dingtalk_stream/dingtalk_stream_frames.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "velmiros/base/json_read.hpp"

namespace velmiros::channels {
namespace {

using nlohmann::json;

std::string type_name(const json& value) {
  return value.is_null() ? "null" : value.type_name();
}

std::unexpected<std::string> wrong_type(const json& value, std::string_view expected) {
  return std::unexpected("invalid type: " + type_name(value) + ", expected " +
                         std::string(expected));
}

// A listed string member: absent gives `fallback` (none when the member is required).
std::expected<std::string, std::string> string_member(const json& object, const char* key,
                                                      std::optional<std::string> fallback) {
  auto it = object.find(key);
  if (it == object.end()) {
    if (fallback) return *fallback;
    return std::unexpected("missing field `" + std::string(key) + "`");
  }
  if (!it->is_string()) return wrong_type(*it, "a string");
  return it->get<std::string>();
}

using Members = std::vector<std::string_view>;

// The members a record reads, and those of its members that are records of their own.
struct RecordShape {
  std::string_view name;
  Members members;
  std::vector<std::pair<std::string_view, Members>> nested;
};

const RecordShape kOpenConnection{"OpenConnectionResponse", {"endpoint", "ticket"}, {}};
const RecordShape kProtoFrame{
    "ProtoFrame", {"type", "headers", "data"}, {{"headers", {"topic", "messageId"}}}};
const RecordShape kCallbackPayload{"CallbackPayload",
                                   {"msgtype", "text", "senderStaffId", "senderId", "senderNick",
                                    "conversationId", "conversationType", "messageId"},
                                   {{"text", {"content"}}}};

// One JSON value in which a member that a record reads, given twice, refuses the text; a
// member the record skips may repeat, and inside a frame's data the later value wins.
std::expected<json, std::string> parse_record(std::string_view text, const RecordShape& shape) {
  if (auto place = base::json_nesting_beyond(text)) {
    return std::unexpected("recursion limit exceeded at line " + std::to_string(place->line) +
                           " column " + std::to_string(place->column));
  }
  struct Open {
    const Members* members = nullptr;  // none: no record
    std::set<std::string> seen;
    std::string key;
  };
  std::vector<Open> open;
  std::optional<std::string> repeated;
  auto members_of_child = [&]() -> const Members* {
    if (open.empty()) return &shape.members;
    if (open.size() != 1 || !open.back().members) return nullptr;
    for (const auto& [member, members] : shape.nested) {
      if (member == open.back().key) return &members;
    }
    return nullptr;
  };
  auto watch = [&](int, json::parse_event_t event, json& parsed) {
    using Event = json::parse_event_t;
    if (event == Event::object_start || event == Event::array_start) {
      open.push_back({.members = event == Event::object_start ? members_of_child() : nullptr});
    } else if (event == Event::object_end || event == Event::array_end) {
      if (!open.empty()) open.pop_back();
    } else if (event == Event::key && !open.empty()) {
      auto name = parsed.get<std::string>();
      const Members* members = open.back().members;
      if (members && !repeated && std::ranges::find(*members, name) != members->end() &&
          !open.back().seen.insert(name).second) {
        repeated = name;
      }
      open.back().key = std::move(name);
    }
    return true;
  };
  try {
    json value = json::parse(text, watch);
    if (repeated) return std::unexpected("duplicate field `" + *repeated + "`");
    if (!value.is_object()) return wrong_type(value, "struct " + std::string(shape.name));
    return value;
  } catch (const json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace

std::expected<OpenConnectionResponse, ChannelError> parse_open_connection_response(
    std::string_view body) {
  auto object = parse_record(body, kOpenConnection);
  if (!object) return std::unexpected(ChannelError::malformed(object.error()));
  auto endpoint = string_member(*object, "endpoint", std::nullopt);
  if (!endpoint) return std::unexpected(ChannelError::malformed(endpoint.error()));
  auto ticket = string_member(*object, "ticket", std::nullopt);
  if (!ticket) return std::unexpected(ChannelError::malformed(ticket.error()));
  return OpenConnectionResponse{std::move(*endpoint), std::move(*ticket)};
}

std::expected<ProtoFrame, ChannelError> parse_proto_frame(std::string_view text) {
  auto object = parse_record(text, kProtoFrame);
  if (!object) return std::unexpected(ChannelError::malformed(object.error()));
  ProtoFrame frame;
  auto type = string_member(*object, "type", std::nullopt);
  if (!type) return std::unexpected(ChannelError::malformed(type.error()));
  frame.type = std::move(*type);
  auto headers = object->find("headers");
  if (headers == object->end()) {
    return std::unexpected(ChannelError::malformed(std::string("missing field `headers`")));
  }
  if (!headers->is_object()) {
    return std::unexpected(
        ChannelError::malformed(wrong_type(*headers, "struct ProtoHeaders").error()));
  }
  auto topic = string_member(*headers, "topic", "");
  if (!topic) return std::unexpected(ChannelError::malformed(topic.error()));
  auto id = string_member(*headers, "messageId", "");
  if (!id) return std::unexpected(ChannelError::malformed(id.error()));
  frame.headers = ProtoHeaders{std::move(*topic), std::move(*id)};
  if (auto data = object->find("data"); data != object->end()) frame.data = *data;
  return frame;
}

std::expected<CallbackPayload, ChannelError> parse_callback_payload(std::string_view text) {
  auto object = parse_record(text, kCallbackPayload);
  if (!object) return std::unexpected(ChannelError::malformed(object.error()));
  CallbackPayload payload;
  struct Member {
    const char* key;
    std::string CallbackPayload::*field;
  };
  static constexpr Member kMembers[] = {
      {"msgtype", &CallbackPayload::msgtype},
      {"senderStaffId", &CallbackPayload::sender_staff_id},
      {"senderId", &CallbackPayload::sender_id},
      {"senderNick", &CallbackPayload::sender_nick},
      {"conversationId", &CallbackPayload::conversation_id},
      {"conversationType", &CallbackPayload::conversation_type},
      {"messageId", &CallbackPayload::message_id},
  };
  for (const auto& member : kMembers) {
    auto value = string_member(*object, member.key, "");
    if (!value) return std::unexpected(ChannelError::malformed(value.error()));
    payload.*member.field = std::move(*value);
  }
  if (auto text_member = object->find("text");
      text_member != object->end() && !text_member->is_null()) {
    if (!text_member->is_object()) {
      return std::unexpected(
          ChannelError::malformed(wrong_type(*text_member, "struct TextContent").error()));
    }
    auto content = string_member(*text_member, "content", std::nullopt);
    if (!content) return std::unexpected(ChannelError::malformed(content.error()));
    payload.text = std::move(*content);
  }
  return payload;
}

std::string encode_stream_ack(std::string_view message_id, std::string_view topic) {
  nlohmann::ordered_json ack;
  ack["code"] = 200;
  ack["headers"]["contentType"] = "application/json";
  ack["headers"]["messageId"] = std::string(message_id);
  ack["headers"]["topic"] = std::string(topic);
  ack["message"] = "OK";
  ack["data"] = "";
  return ack.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace velmiros::channels
