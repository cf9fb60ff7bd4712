// How a conversation's messages leave memory: the MessagePack blob of the `messages` column
// (with the older positional form of canonical sessions as a fallback) and the JSON-lines
// mirror of a session that the kernel writes beside it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/base/files/io_error.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/memory/memory_error.hpp"
#include "velmiros/types/messages/message.hpp"

namespace velmiros::memory {

// The blob: one MessagePack array of messages in the named form. A message that cannot be
// encoded is a Serialization error.
MemoryResult<std::string> encode_messages_blob(std::span<const types::Message> messages);
// The current form only (maps, or positional arrays of 2 to 5 fields); any fault fails the
// whole list with a Serialization error carrying the reader's message.
MemoryResult<std::vector<types::Message>> decode_messages_blob(std::string_view blob);
// The older positional canonical-session form ([role, content], [role, content, host_meta],
// [role, content, dropped, host_meta]), converted to current messages.
MemoryResult<std::vector<types::Message>> decode_legacy_messages_blob(std::string_view blob);

// A blob split into its element count and the bytes of its elements. MessagePack values
// delimit themselves, so one list is a prefix of another exactly when its element bytes are.
struct BlobParts {
  std::uint32_t count = 0;
  std::string_view elements;
};
// Nothing when the bytes do not start with an array header.
std::optional<BlobParts> split_messages_blob(std::string_view blob);
// A blob of `count` messages whose encoded bytes are `elements`.
std::string join_messages_blob(std::uint32_t count, std::string_view elements);
// A blob of `count` messages whose encoded bytes are `head`'s followed by `tail`'s, made in one
// allocation.
std::string join_messages_blob(std::uint32_t count, std::string_view head, std::string_view tail);
// How many of the blob's elements its last `bytes` element bytes hold, when an element starts
// there (found by walking the elements before them); nothing otherwise.
std::optional<std::uint32_t> elements_in_last_bytes(const BlobParts& parts, std::size_t bytes);

// Rewrites `<directory>/<session id>.jsonl` with one compact JSON line per message
// ({"timestamp","role","content"[,"tool_use"]}), creating the directory when needed. The file
// is replaced atomically, so a reader never sees half a mirror.
std::expected<void, base::IoError> write_jsonl_mirror(const base::Uuid& session_id,
                                                      std::span<const types::Message> messages,
                                                      const std::filesystem::path& directory);

// One line of the mirror, for a given timestamp text.
std::string jsonl_mirror_line(const types::Message& message, std::string_view timestamp);

}  // namespace velmiros::memory
