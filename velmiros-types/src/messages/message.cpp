// Conversation messages in MessagePack, and the content size measure.
#include "velmiros/types/messages/message.hpp"
#include "velmiros/types/messages/role_label.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "messages/message_fields.hpp"

namespace velmiros::types {

namespace {

// The position of a name is its field number: the switches in both readers below and the bits of
// `seen` go by it. The two required fields come first, which the mask 3 and the check for absent
// fields rely on.
constexpr std::array<std::string_view, 5> kMessageFields = {"role", "content", "orchestration_ctx",
                                                            "host_meta", "visibility"};
// The order must match the values of Role, because a role is cast to an index here and an index
// found here is cast back to a role.
constexpr std::array<std::string_view, 3> kRoleNames = {"system", "user", "assistant"};
// Bound to the values of Visibility in the same way as the role names.
constexpr std::array<std::string_view, 3> kVisibilityNames = {"both", "llm_only", "user_only"};
using message_fields::kAssistantOpening;
using message_fields::kSystemOpening;
using message_fields::kUserOpening;
constexpr std::string_view kMessageExpected = "struct Message";
// The 5 is the size of kMessageFields, so a new field changes both.
constexpr std::string_view kMessageWithLength = "struct Message with 5 elements";

MsgpackResult<Visibility> read_visibility(MsgpackReader& reader) {
  auto index = msgpack_read_unit_enum(reader, kVisibilityNames, "enum Visibility");
  if (!index) return std::unexpected(index.error());
  return static_cast<Visibility>(*index);
}

// Stops at the first block that fails, leaving what was already written in the writer; the caller
// has to give up the whole output.
MsgpackResult<void> write_content(MsgpackWriter& writer, const MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) {
    return msgpack_write_text(writer, *text, "content");
  }
  const auto& blocks = std::get<std::vector<ContentBlock>>(content);
  writer.write_array_header(static_cast<std::uint32_t>(blocks.size()));
  for (const auto& block : blocks) {
    if (auto written = write_content_block(writer, block); !written) return written;
  }
  return {};
}

// Takes its reader by value, so a failed try leaves the caller's position alone and the list need
// not be left at the end. The reason for a failure is dropped, as read_message_content answers
// with one error for all forms.
std::optional<std::vector<ContentBlock>> try_block_list(MsgpackReader list) {
  auto head = list.read_head();
  if (!head || head->type != MsgpackType::array) return std::nullopt;
  if (!list.enter()) return std::nullopt;
  std::vector<ContentBlock> blocks;
  // The length comes from the input and may be far larger than the data, so it is not reserved as
  // it stands.
  blocks.reserve(msgpack_reserve_count(head->length, sizeof(ContentBlock)));
  for (std::uint32_t i = 0; i < head->length; ++i) {
    // Each element gets its own reader, so `list` moves past the whole element however
    // read_content_block goes through it.
    auto element = list.capture_value();
    if (!element) return std::nullopt;
    auto block = read_content_block(*element);
    if (!block) return std::nullopt;
    blocks.push_back(std::move(*block));
  }
  return blocks;
}

// Content as write_content writes it, in one pass: a text, or a list of blocks as
// write_content_block writes them. False (and the reader left where it was) for anything else
// or any failure; the general reading then reads it and says why, reaching the same value
// whenever this one succeeds.
bool read_written_content(MsgpackReader& reader, MessageContent& out) {
  // All reading is done on this copy, and `out` is set only once the whole value has been read, so
  // a false answer leaves both arguments as they were.
  MsgpackReader in = reader;
  auto head = in.peek_head();
  if (!head) return false;
  if (head->type == MsgpackType::str || head->type == MsgpackType::bin) {
    auto text = msgpack_read_text(in);
    if (!text) return false;
    out = std::move(*text);
    reader = in;
    return true;
  }
  if (head->type != MsgpackType::array) return false;
  (void)in.read_head();  // peeked above
  if (!in.enter()) return false;
  std::vector<ContentBlock> blocks;
  blocks.reserve(msgpack_reserve_count(head->length, sizeof(ContentBlock)));
  for (std::uint32_t i = 0; i < head->length; ++i) {
    auto block = read_written_content_block(in);
    if (!block) return false;
    blocks.push_back(std::move(*block));
  }
  // Must come before the copy back: the caller goes on with this reader, and would otherwise stay
  // one nesting level too deep.
  in.leave();
  out = std::move(blocks);
  reader = in;
  return true;
}

// The text of a str value, not copied; nothing for any other value.
std::optional<std::string_view> message_str(MsgpackReader& reader) {
  // A failure can leave the reader past the head, so callers work on a copy they can drop. The
  // bytes are not checked as UTF-8, which is enough here because each result is only compared with
  // known names. The view lasts no longer than the input bytes.
  auto head = reader.read_head();
  if (!head || head->type != MsgpackType::str) return std::nullopt;
  auto body = reader.read_body(head->length);
  if (!body) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(body->data()), body->size());
}

template <std::size_t N>
std::optional<std::size_t> message_name_index(const std::array<std::string_view, N>& names,
                                      std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

// A message as write_message writes it, in one pass: a map keyed by field names (str), each
// field once, role and content present, role and visibility by name. False (and the reader
// left where it was) for anything else or any failure; the general reading then reads it and
// says why. The values are read by the readers the general reading uses, in the same nesting,
// so whenever this one succeeds both reach the same message.
bool read_written_message(MsgpackReader& reader, Message& out) {
  MsgpackReader in = reader;
  auto head = in.read_head();
  if (!head || head->type != MsgpackType::map || !in.enter()) return false;
  Message message;
  // One bit for each field met, by its place in kMessageFields.
  unsigned seen = 0;
  for (std::uint32_t i = 0; i < head->length; ++i) {
    auto key = message_str(in);
    if (!key) return false;
    auto field = message_name_index(kMessageFields, *key);
    if (!field) return false;
    const unsigned bit = 1u << *field;
    // A repeated field ends this reading. With role and content read, `seen` is 3; a second
    // content has bit 2, and 3 & 2 is not zero.
    if ((seen & bit) != 0) return false;
    seen |= bit;
    switch (*field) {
      case 0: {
        // Only the name is taken here. Other forms, such as an index, are left to read_role in the
        // general reading.
        auto name = message_str(in);
        if (!name) return false;
        auto role = message_name_index(kRoleNames, *name);
        if (!role) return false;
        message.role = static_cast<Role>(*role);
        break;
      }
      case 1:
        if (!read_written_content(in, message.content)) return false;
        break;
      case 2: {
        auto nil = msgpack_take_nil(in);
        if (!nil) return false;
        // Nil leaves the field absent, but its bit is already set, so the same key met again is
        // still refused.
        if (*nil) break;
        auto context = read_orchestration_context(in);
        if (!context) return false;
        message.orchestration_ctx = std::move(*context);
        break;
      }
      case 3: {
        auto nil = msgpack_take_nil(in);
        if (!nil) return false;
        if (*nil) break;
        auto meta = msgpack_read_json(in);
        if (!meta) return false;
        // Held as a value, without its bytes, so written_form() gives nothing for it and
        // write_message encodes it anew.
        message.host_meta = std::move(*meta);
        break;
      }
      // Only index 4, visibility, gets here, since unknown names were turned away above.
      default: {
        auto name = message_str(in);
        if (!name) return false;
        auto visibility = message_name_index(kVisibilityNames, *name);
        if (!visibility) return false;
        message.visibility = static_cast<Visibility>(*visibility);
        break;
      }
    }
  }
  // Bits 0 and 1 are role and content. A map of content and visibility gives 2 | 16 = 18, and 18 &
  // 3 is 2, so it is refused and the general reading names the absent field.
  if ((seen & 3u) != 3u) return false;
  in.leave();
  out = std::move(message);
  reader = in;
  return true;
}

}  // namespace

// The index is not checked, so `role` must be one of the three named values.
std::string_view role_wire_name(Role role) {
  return kRoleNames[static_cast<std::size_t>(role)];
}

// The capitalised name, unlike the lower-case one used in MessagePack. A value outside the
// enumerators gets "User".
std::string_view role_label(Role role) {
  switch (role) {
    case Role::system:
      return "System";
    case Role::user:
      return "User";
    case Role::assistant:
      return "Assistant";
  }
  return "User";
}

std::string_view visibility_wire_name(Visibility visibility) {
  return kVisibilityNames[static_cast<std::size_t>(visibility)];
}

MsgpackResult<Role> read_role(MsgpackReader& reader) {
  auto index = msgpack_read_unit_enum(reader, kRoleNames, "enum Role");
  if (!index) return std::unexpected(index.error());
  return static_cast<Role>(*index);
}

// Tries a text first, then a list of blocks, each on a copy, so `captured` is not moved on. The
// caller must therefore have captured the value from its own reader, which is what takes that
// reader past it. A str that fails to read as text is no array either, so it ends in the same
// error as any other wrong form.
MsgpackResult<MessageContent> read_message_content(MsgpackReader& captured) {
  {
    MsgpackReader attempt = captured;
    auto head = attempt.peek_head();
    if (head && (head->type == MsgpackType::str || head->type == MsgpackType::bin)) {
      if (auto text = msgpack_read_text(attempt)) return MessageContent(std::move(*text));
    }
  }
  if (auto blocks = try_block_list(captured)) return MessageContent(std::move(*blocks));
  return std::unexpected(msgpack_no_matching_form("MessageContent"));
}

MsgpackResult<void> write_message(MsgpackWriter& writer, const Message& message) {
  // The map header goes out before the fields, so these conditions must stay the same as those
  // that write them below. A message with host metadata and visibility user_only counts 2 + 1 + 1
  // = 4.
  std::uint32_t count = 2;
  if (message.orchestration_ctx) ++count;
  if (message.host_meta) ++count;
  if (message.visibility != Visibility::both) ++count;
  writer.write_map_header(count);
  // An opening holds the role's key and name and then the content's key, so the content's value
  // must be the very next thing written.
  switch (message.role) {
    case Role::system:
      writer.write_written(kSystemOpening);
      break;
    case Role::user:
      writer.write_written(kUserOpening);
      break;
    case Role::assistant:
      writer.write_written(kAssistantOpening);
      break;
  }
  if (auto written = write_content(writer, message.content); !written) return written;
  if (message.orchestration_ctx) {
    writer.write_str("orchestration_ctx");
    if (auto written = write_orchestration_context(writer, *message.orchestration_ctx); !written) {
      return written;
    }
  }
  if (message.host_meta) {
    writer.write_str("host_meta");
    // Bytes kept from an earlier writing go out unchanged, without being parsed. They must be
    // exactly one MessagePack value, as the next key follows them directly.
    if (const auto* written = message.host_meta.written_form()) {
      writer.write_written(*written);
    } else if (auto value = msgpack_write_json(writer, *message.host_meta); !value) {
      return value;
    }
  }
  // The value `both` is left out; a reader that meets no such field keeps the one a new Message
  // starts with.
  if (message.visibility != Visibility::both) {
    writer.write_str("visibility");
    writer.write_str(visibility_wire_name(message.visibility));
  }
  return {};
}

// Tries the one-pass reading first. When that fails, `message` and `reader` are untouched, so the
// general reading starts from the same first byte with a fresh message, and its error is the one
// reported.
MsgpackResult<Message> read_message(MsgpackReader& reader) {
  Message message;
  if (read_written_message(reader, message)) return message;
  const MsgpackRecordShape shape{.expected = kMessageExpected, .fields = kMessageFields};
  auto read = msgpack_read_record(reader, shape,
                                  [&](std::size_t index, MsgpackReader& r) -> MsgpackResult<void> {
                                    switch (index) {
                                      case 0: {
                                        auto role = read_role(r);
                                        if (!role) return std::unexpected(role.error());
                                        message.role = *role;
                                        return {};
                                      }
                                      case 1: {
                                        // A false answer has not moved `r`, so the capture below
                                        // still begins at the content's first byte.
                                        if (read_written_content(r, message.content)) return {};
                                        auto captured = r.capture_value();
                                        if (!captured) return std::unexpected(captured.error());
                                        auto content = read_message_content(*captured);
                                        if (!content) return std::unexpected(content.error());
                                        message.content = std::move(*content);
                                        return {};
                                      }
                                      case 2: {
                                        auto nil = msgpack_take_nil(r);
                                        if (!nil) return std::unexpected(nil.error());
                                        if (*nil) return {};
                                        auto context = read_orchestration_context(r);
                                        if (!context) return std::unexpected(context.error());
                                        message.orchestration_ctx = std::move(*context);
                                        return {};
                                      }
                                      case 3: {
                                        auto nil = msgpack_take_nil(r);
                                        if (!nil) return std::unexpected(nil.error());
                                        if (*nil) return {};
                                        auto meta = msgpack_read_json(r);
                                        if (!meta) return std::unexpected(meta.error());
                                        message.host_meta = std::move(*meta);
                                        return {};
                                      }
                                      default: {
                                        auto visibility = read_visibility(r);
                                        if (!visibility) return std::unexpected(visibility.error());
                                        message.visibility = *visibility;
                                        return {};
                                      }
                                    }
                                  });
  if (!read) return std::unexpected(read.error());
  // Role is checked before content, so when both are absent the error is about role.
  for (std::size_t required = 0; required < 2; ++required) {
    if (!read->seen[required]) {
      return std::unexpected(
          msgpack_absent_field_error(*read, shape, required, kMessageWithLength));
    }
  }
  return message;
}

// Ends at the first message that fails and does not restore `out`, so its contents are not a
// usable list after an error.
MsgpackResult<void> write_messages_blob(std::span<const Message> messages,
                                        std::vector<std::uint8_t>& out) {
  MsgpackWriter writer(out);
  writer.write_array_header(static_cast<std::uint32_t>(messages.size()));
  for (const auto& message : messages) {
    if (auto written = write_message(writer, message); !written) return written;
  }
  return {};
}

// The buffer is local, so the caller gets either the whole list or an error, never a part.
MsgpackResult<std::vector<std::uint8_t>> write_messages_blob(std::span<const Message> messages) {
  std::vector<std::uint8_t> blob;
  if (auto written = write_messages_blob(messages, blob); !written) {
    return std::unexpected(written.error());
  }
  return blob;
}

// Counts bytes, not characters: "héllo" is 6. A tool use named "ls" with input {"a":1} counts 2 +
// 7 = 9. Images, ids, tool result names and provider metadata add nothing.
std::uint64_t message_text_len(const MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return text->size();
  std::uint64_t total = 0;
  for (const auto& block : std::get<std::vector<ContentBlock>>(content)) {
    std::visit(
        [&](const auto& body) {
          using Body = std::decay_t<decltype(body)>;
          if constexpr (std::is_same_v<Body, ContentBlock::Text>) {
            total += body.text.size();
          } else if constexpr (std::is_same_v<Body, ContentBlock::Thinking>) {
            total += body.thinking.size();
          } else if constexpr (std::is_same_v<Body, ContentBlock::ToolUse>) {
            total += body.name.size();
            // The compact form is measured. With `replace`, a string that is not UTF-8 is counted
            // with replacement characters, where the default handler would throw.
            total +=
                body.input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
          } else if constexpr (std::is_same_v<Body, ContentBlock::ToolResult>) {
            total += body.content.size();
          }
        },
        block.value);
  }
  return total;
}

}  // namespace velmiros::types
