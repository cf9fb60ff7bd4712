// One conversation message and its MessagePack form inside a session's stored blob.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/document/msgpack.hpp"
#include "velmiros/types/messages/content_block.hpp"
#include "velmiros/types/messages/host_meta.hpp"
#include "velmiros/types/orchestration/orchestration.hpp"
#include "velmiros/types/records/heap_optional.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {

enum class Role { system, user, assistant };

// For whom a message is meant: the user's view and the model's context, the model's context
// only, or the user's view only.
enum class Visibility { both, llm_only, user_only };

// Plain text or a list of blocks; no tag in any serialised form, told apart by shape.
using MessageContent = std::variant<std::string, std::vector<ContentBlock>>;

struct Message {
  Role role = Role::user;
  MessageContent content;
  // Set on messages between agents only; held apart, since a context is several times the size
  // of the rest of a message and sessions hold thousands of messages.
  HeapOptional<OrchestrationContext> orchestration_ctx;
  HostMeta host_meta;
  Visibility visibility = Visibility::both;
  friend bool operator==(const Message&, const Message&) = default;
};

std::string_view role_wire_name(Role role);
std::string_view visibility_wire_name(Visibility visibility);

// Appends the message as a map keyed by field name; leaves out an absent orchestration context
// or host metadata and a visibility of `both`.
MsgpackResult<void> write_message(MsgpackWriter& writer, const Message& message);

// Reads one message in the named form (a map) or the positional form (an array of 2 to 5).
MsgpackResult<Message> read_message(MsgpackReader& reader);

// Reads a role from a value: the name, the number, or a one-entry map from either to nil.
MsgpackResult<Role> read_role(MsgpackReader& reader);
// Reads message content from a captured value: a text, else a list of blocks.
MsgpackResult<MessageContent> read_message_content(MsgpackReader& captured);

// A session's conversation: one array of messages in conversation order.
MsgpackResult<std::vector<std::uint8_t>> write_messages_blob(std::span<const Message> messages);
// The same bytes appended to `out`; on an error `out` may hold part of them.
MsgpackResult<void> write_messages_blob(std::span<const Message> messages,
                                        std::vector<std::uint8_t>& out);
// Reads the list as msgpack_read_list of read_message reads it (the same messages or the same
// error); messages in the form write_message writes are read straight from the bytes.
MsgpackResult<std::vector<Message>> read_messages_blob(std::span<const std::uint8_t> blob);

// The content's size in bytes, from which the size of a conversation is estimated: texts,
// thinking, tool names with their compact JSON input, and tool results; images count nothing.
std::uint64_t message_text_len(const MessageContent& content);

}  // namespace velmiros::types
