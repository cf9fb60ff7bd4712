// Reading of the legacy positional message arrays.
#include "velmiros/types/messages/legacy_message.hpp"

#include <nlohmann/json.hpp>

namespace velmiros::types {

namespace {

// The role of a legacy array: its name as a string, or a map of one entry from the name to nil.
// Unlike a current message's role, neither the index nor a byte string names it.
MsgpackResult<Role> read_legacy_role(MsgpackReader& element) {
  auto head = element.peek_head();
  if (!head) return std::unexpected(head.error());
  if (head->type == MsgpackType::map) {
    MsgpackReader key = element;
    (void)key.read_head();  // peeked above
    auto key_head = key.peek_head();
    if (!key_head) return std::unexpected(key_head.error());
    if (head->length == 1 && key_head->type != MsgpackType::str) {
      return std::unexpected(msgpack_no_matching_form("LegacyMessage"));
    }
  } else if (head->type != MsgpackType::str) {
    return std::unexpected(msgpack_no_matching_form("LegacyMessage"));
  }
  return read_role(element);
}

// Role and content, then `extra` optional JSON values, from an array of exactly 2 + extra.
std::optional<LegacyMessage> try_shape(MsgpackReader element, std::size_t extra) {
  auto head = element.read_head();
  if (!head || head->type != MsgpackType::array || head->length != 2 + extra) return std::nullopt;
  if (!element.enter()) return std::nullopt;
  auto role = read_legacy_role(element);
  if (!role) return std::nullopt;
  auto captured = element.capture_value();
  if (!captured) return std::nullopt;
  auto content = read_message_content(*captured);
  if (!content) return std::nullopt;
  std::vector<std::optional<nlohmann::json>> values;
  for (std::size_t i = 0; i < extra; ++i) {
    auto nil = msgpack_take_nil(element);
    if (!nil) return std::nullopt;
    if (*nil) {
      values.emplace_back();
      continue;
    }
    auto json = msgpack_read_json(element);
    if (!json) return std::nullopt;
    values.emplace_back(std::move(*json));
  }
  element.leave();
  if (extra == 2) {
    return LegacyMessage{LegacyMessage::Quad{*role, std::move(*content), std::move(values[0]),
                                             std::move(values[1])}};
  }
  if (extra == 1) {
    return LegacyMessage{LegacyMessage::Tri{*role, std::move(*content), std::move(values[0])}};
  }
  return LegacyMessage{LegacyMessage::Pair{*role, std::move(*content)}};
}

}  // namespace

MsgpackResult<LegacyMessage> read_legacy_message(MsgpackReader& reader) {
  auto head = reader.peek_head();
  if (!head) return std::unexpected(head.error());
  auto captured = reader.capture_value();
  if (!captured) return std::unexpected(captured.error());
  // A byte string stands for an array of small numbers, which no shape accepts.
  for (const std::size_t extra : {2, 1, 0}) {
    if (auto legacy = try_shape(*captured, extra)) return std::move(*legacy);
  }
  return std::unexpected(msgpack_no_matching_form("LegacyMessage"));
}

MsgpackResult<std::vector<LegacyMessage>> read_legacy_messages_blob(
    std::span<const std::uint8_t> blob) {
  MsgpackReader reader(blob);
  return msgpack_read_list<LegacyMessage>(reader,
                                          [](MsgpackReader& r) { return read_legacy_message(r); });
}

Message legacy_message_to_message(LegacyMessage legacy) {
  return std::visit(
      [](auto&& shape) {
        using Shape = std::decay_t<decltype(shape)>;
        Message message;
        message.role = shape.role;
        message.content = std::move(shape.content);
        if constexpr (!std::is_same_v<Shape, LegacyMessage::Pair>) {
          if (shape.host_meta) message.host_meta = std::move(*shape.host_meta);
        }
        return message;
      },
      std::move(legacy.value));
}

std::vector<Message> convert_legacy_messages(std::vector<LegacyMessage> legacy) {
  std::vector<Message> messages;
  messages.reserve(legacy.size());
  for (auto& message : legacy) messages.push_back(legacy_message_to_message(std::move(message)));
  return messages;
}

}  // namespace velmiros::types
