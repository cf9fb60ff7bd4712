// The messages blob and the JSON-lines mirror of sessions.
#include "velmiros/memory/sessions/session_encoding.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/document/msgpack.hpp"
#include "velmiros/memory/db/stored_values.hpp"
#include "velmiros/types/messages/legacy_message.hpp"

namespace velmiros::memory {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

constexpr std::size_t kThinkingMirrorBytes = 200;

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view cut_at_boundary(std::string_view text, std::size_t limit) {
  // Since the text is longer than the limit past this point, text[end] below is always a valid
  // read.
  if (text.size() <= limit) return text;
  // text[end] is the first byte to be dropped. While it is a UTF-8 continuation byte (10xxxxxx),
  // the cut would split a character, so it moves back. With the bytes 61 C3 A9 and limit 2, A9
  // moves the cut to 1, C3 stops it, and only 61 is kept.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

MemoryResult<std::string> encode_messages_blob(std::span<const types::Message> messages) {
  // Written into a buffer the thread keeps, then copied out once: a blob of tens of KiB would
  // otherwise grow a fresh buffer by doubling on every save. One left larger than the cap by an
  // unusually long conversation is given back.
  constexpr std::size_t kKeptBytes = 256 * 1024;
  thread_local std::vector<std::uint8_t> kept;
  kept.clear();
  auto written = types::write_messages_blob(messages, kept);
  std::string blob;
  if (written) blob.assign(reinterpret_cast<const char*>(kept.data()), kept.size());
  // Swapping with an empty vector gives the memory back, which clear() would not do. It has to
  // come after the copy into blob, and it also runs when the encoding failed.
  if (kept.capacity() > kKeptBytes) std::vector<std::uint8_t>().swap(kept);
  if (!written) return std::unexpected(MemoryError::serialization(written.error().message));
  return blob;
}

MemoryResult<std::vector<types::Message>> decode_messages_blob(std::string_view blob) {
  auto messages = types::read_messages_blob(bytes_of(blob));
  if (!messages) return std::unexpected(MemoryError::serialization(messages.error().message));
  return std::move(*messages);
}

MemoryResult<std::vector<types::Message>> decode_legacy_messages_blob(std::string_view blob) {
  auto legacy = types::read_legacy_messages_blob(bytes_of(blob));
  if (!legacy) return std::unexpected(MemoryError::serialization(legacy.error().message));
  return types::convert_legacy_messages(std::move(*legacy));
}

// Reads only the MessagePack array header; the elements are not checked against the count. The
// returned elements are a view into blob, so blob must outlive them. An empty blob, a cut-off
// header or a value other than an array gives nullopt.
std::optional<BlobParts> split_messages_blob(std::string_view blob) {
  if (blob.empty()) return std::nullopt;
  auto marker = static_cast<unsigned char>(blob[0]);
  // The cast through unsigned char keeps bytes of 0x80 and above from being sign-extended and
  // spoiling the shifts.
  auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(blob[i]));
  };
  // The short form holds the count in the marker's low four bits: 0x93 means three elements,
  // starting at the next byte.
  if (marker >= 0x90 && marker <= 0x9f) return BlobParts{marker - 0x90u, blob.substr(1)};
  // Longer counts follow the marker in big-endian order: dc 01 02 gives 258 elements, starting at
  // byte 3.
  if (marker == 0xdc && blob.size() >= 3)
    return BlobParts{(byte(1) << 8) | byte(2), blob.substr(3)};
  if (marker == 0xdd && blob.size() >= 5) {
    return BlobParts{(byte(1) << 24) | (byte(2) << 16) | (byte(3) << 8) | byte(4), blob.substr(5)};
  }
  return std::nullopt;
}

// Skips values from the front until only the last `bytes` bytes remain, then subtracts what it
// skipped. With 5 elements in 40 bytes and bytes = 15, start is 25; if two values end exactly
// there, the answer is 3. The tail itself is not parsed.
std::optional<std::uint32_t> elements_in_last_bytes(const BlobParts& parts, std::size_t bytes) {
  if (bytes > parts.elements.size()) return std::nullopt;
  const std::size_t start = parts.elements.size() - bytes;
  document::MsgpackReader reader(bytes_of(parts.elements));
  std::uint32_t before = 0;
  while (reader.position() < start) {
    if (!reader.skip_value()) return std::nullopt;
    ++before;
  }
  // A position past start means the boundary falls inside an element. The second test keeps the
  // unsigned subtraction from wrapping when the count is smaller than the values found.
  if (reader.position() != start || before > parts.count) return std::nullopt;
  return parts.count - before;
}

std::string join_messages_blob(std::uint32_t count, std::string_view elements) {
  return join_messages_blob(count, elements, {});
}

// The count must cover the elements of head and tail together; it goes into the header unchecked.
std::string join_messages_blob(std::uint32_t count, std::string_view head, std::string_view tail) {
  const document::MsgpackLengthHead header = document::msgpack_array_head(count);
  std::string blob;
  blob.reserve(header.size + head.size() + tail.size());
  blob.append(header.view());
  blob.append(head);
  blob.append(tail);
  return blob;
}

std::string jsonl_mirror_line(const types::Message& message, std::string_view timestamp) {
  std::string text;
  nlohmann::json tools = nlohmann::json::array();
  if (const auto* plain = std::get_if<std::string>(&message.content)) {
    text = *plain;
  } else {
    // A flag rather than text.empty(), so that an empty first part still gets its separator: ""
    // and "a" give "\na".
    bool first = true;
    auto add_part = [&](std::string_view part) {
      if (!first) text += '\n';
      text += part;
      first = false;
    };
    for (const auto& block : std::get<std::vector<types::ContentBlock>>(message.content)) {
      std::visit(
          [&](const auto& b) {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, types::ContentBlock::Text>) {
              add_part(b.text);
            } else if constexpr (std::is_same_v<B, types::ContentBlock::Image>) {
              add_part("[image: " + b.media_type + "]");
            } else if constexpr (std::is_same_v<B, types::ContentBlock::Thinking>) {
              add_part("[thinking: " +
                       std::string(cut_at_boundary(b.thinking, kThinkingMirrorBytes)) + "]");
            } else if constexpr (std::is_same_v<B, types::ContentBlock::ToolUse>) {
              tools.push_back(
                  {{"id", b.id}, {"input", b.input}, {"name", b.name}, {"type", "tool_use"}});
            } else if constexpr (std::is_same_v<B, types::ContentBlock::ToolResult>) {
              tools.push_back({{"content", b.content},
                               {"is_error", b.is_error},
                               {"tool_use_id", b.tool_use_id},
                               {"type", "tool_result"}});
            }
          },
          block.value);
    }
  }
  // The ordered type writes the keys in the order they are set here.
  nlohmann::ordered_json line;
  line["timestamp"] = timestamp;
  line["role"] = types::role_wire_name(message.role);
  line["content"] = text;
  if (!tools.empty()) line["tool_use"] = tools;
  // Indent -1 keeps the record on one line, with newlines inside strings escaped. Invalid UTF-8 is
  // replaced, where the default handler would throw.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<void, base::IoError> write_jsonl_mirror(const base::Uuid& session_id,
                                                      std::span<const types::Message> messages,
                                                      const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return std::unexpected(base::IoError{"create_directories", directory.string(), error});
  // Taken once, so every line carries the time of this write, not that of its message.
  const std::string timestamp = now_db_timestamp();
  std::string contents;
  for (const auto& message : messages) {
    contents += jsonl_mirror_line(message, timestamp);
    contents += '\n';
  }
  // The file is rewritten whole from the messages given, so an empty span leaves an empty file.
  return base::write_file_atomic(directory / (base::to_string(session_id) + ".jsonl"), contents);
}

}  // namespace velmiros::memory
