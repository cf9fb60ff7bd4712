// A session's message list read straight from its bytes, for messages as write_message writes
// them; anything else goes to the general reader.
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "messages/content_block_fields.hpp"
#include "messages/message_fields.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/messages/message.hpp"

namespace velmiros::types {
namespace {

using Json = nlohmann::json;

// Sets `out` to `text` when it is UTF-8, checking and copying in one pass; false, with `out`
// holding some first part of `text`, when it is not. The string gets the room `assign` gives
// it, so a loaded message's texts take the heap's blocks as they always did.
bool assign_valid_utf8(std::string& out, std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  bool valid = true;
  // The second argument is not the size asked for: the string passes the room it made.
  out.resize_and_overwrite(text.size(), [&](char* to, std::size_t) {
    const char* const from = text.data();
    const std::size_t size = text.size();
    std::size_t pos = 0;
    while (pos < size) {
      // ASCII runs go sixteen bytes at a time, then eight; each word read for the check is the
      // one stored.
      while (size - pos >= 16) {
        std::uint64_t first;
        std::uint64_t second;
        std::memcpy(&first, from + pos, 8);
        std::memcpy(&second, from + pos + 8, 8);
        if (((first | second) & kHighBits) != 0) break;
        std::memcpy(to + pos, &first, 8);
        std::memcpy(to + pos + 8, &second, 8);
        pos += 16;
      }
      while (size - pos >= 8) {
        std::uint64_t word;
        std::memcpy(&word, from + pos, 8);
        if ((word & kHighBits) != 0) break;
        std::memcpy(to + pos, &word, 8);
        pos += 8;
      }
      if (pos >= size) break;
      // Fewer than eight bytes left: the text's last eight, over bytes already checked and
      // copied, when they are ASCII.
      if (size - pos < 8 && size >= 8) {
        std::uint64_t word;
        std::memcpy(&word, from + size - 8, 8);
        if ((word & kHighBits) == 0) {
          std::memcpy(to + size - 8, &word, 8);
          break;
        }
      }
      if (static_cast<unsigned char>(from[pos]) < 0x80) {
        to[pos] = from[pos];
        ++pos;
        continue;
      }
      const std::size_t n = text::utf8_sequence_length(text, pos);
      if (n == 0) {
        valid = false;
        return pos;
      }
      for (const std::size_t end = pos + n; pos < end; ++pos) to[pos] = from[pos];
    }
    return size;
  });
  return valid;
}

// A cursor over the forms the writer makes. Each read either takes its value and moves on, or
// answers false and leaves the value as it was not meant to be used: the caller then drops what
// it made and the general reader reads the message again from its first byte, reaching its
// value or its error. Nesting levels are counted as MsgpackReader counts them (entering a
// list or map at a budget of one or less fails), so a value this reads is one the general
// reader reads the same.
class WrittenBytes {
 public:
  WrittenBytes(const std::uint8_t* at, const std::uint8_t* end) : at_(at), end_(end) {}

  const std::uint8_t* at() const { return at_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - at_); }

  // A str of any width, not copied. Every key and text passes here, so it is made in line.
  [[gnu::always_inline]] bool str(std::string_view& out) {
    if (at_ == end_) return false;
    const std::uint8_t marker = *at_;
    if ((marker & 0xe0) == 0xa0) return body(1, marker & 0x1fu, out);
    switch (marker) {
      case 0xd9:
        return sized(1, out);
      case 0xda:
        return sized(2, out);
      case 0xdb:
        return sized(4, out);
      default:
        return false;
    }
  }

  // A text as msgpack_read_text takes it: a str or a bin of valid UTF-8.
  bool text(std::string_view& out) { return text_bytes(out) && text::is_valid_utf8(out); }
  bool text(std::string& out) {
    std::string_view view;
    return text_bytes(view) && assign_valid_utf8(out, view);
  }

  // Whether the next bytes are `bytes`; if so they are passed.
  template <std::size_t N>
  bool take(const std::array<std::uint8_t, N>& bytes) {
    if (remaining() < N || std::memcmp(at_, bytes.data(), N) != 0) return false;
    at_ += N;
    return true;
  }

  bool map(std::uint32_t& count) { return container(0x80, 0xde, count); }
  bool array(std::uint32_t& count) { return container(0x90, 0xdc, count); }

  bool nil() {
    if (at_ == end_ || *at_ != 0xc0) return false;
    ++at_;
    return true;
  }

  bool boolean(bool& out) {
    if (at_ == end_ || (*at_ != 0xc2 && *at_ != 0xc3)) return false;
    out = *at_++ == 0xc3;
    return true;
  }

  // The JSON value msgpack_read_json makes of the next value, read at nesting budget `depth`.
  bool json(Json& out, unsigned depth) {
    if (at_ == end_) return false;
    const std::uint8_t marker = *at_;
    if (marker <= 0x7f) {
      ++at_;
      out = static_cast<std::uint64_t>(marker);
      return true;
    }
    if (marker >= 0xe0) {
      ++at_;
      out = static_cast<std::int64_t>(static_cast<std::int8_t>(marker));
      return true;
    }
    const std::uint8_t kind = marker & 0xe0;
    if (kind == 0xa0) return json_text(out);
    if (kind == 0x80) {
      if ((marker & 0x10) != 0) return json_array(out, depth);
      return json_object(out, depth);
    }
    switch (marker) {
      case 0xc0:
        ++at_;
        out = nullptr;
        return true;
      case 0xc2:
      case 0xc3:
        ++at_;
        out = marker == 0xc3;
        return true;
      case 0xca:
      case 0xcb: {
        const int width = marker == 0xca ? 4 : 8;
        std::uint64_t raw = 0;
        if (!number(width, raw)) return false;
        const double value = width == 4 ? static_cast<double>(std::bit_cast<float>(
                                              static_cast<std::uint32_t>(raw)))
                                        : std::bit_cast<double>(raw);
        if (std::isfinite(value)) {
          out = value;
        } else {
          out = nullptr;
        }
        return true;
      }
      case 0xcc:
      case 0xcd:
      case 0xce:
      case 0xcf: {
        std::uint64_t raw = 0;
        if (!number(1 << (marker - 0xcc), raw)) return false;
        out = raw;
        return true;
      }
      case 0xd0:
      case 0xd1:
      case 0xd2:
      case 0xd3: {
        const int width = 1 << (marker - 0xd0);
        std::uint64_t raw = 0;
        if (!number(width, raw)) return false;
        const int shift = 64 - width * 8;
        const auto value = static_cast<std::int64_t>(raw << shift) >> shift;
        if (value >= 0) {
          out = static_cast<std::uint64_t>(value);
        } else {
          out = value;
        }
        return true;
      }
      case 0xd9:
      case 0xda:
      case 0xdb:
        return json_text(out);
      case 0xdc:
      case 0xdd:
        return json_array(out, depth);
      case 0xde:
      case 0xdf:
        return json_object(out, depth);
      default:
        return false;  // bin, ext, the reserved marker: the general reader says why
    }
  }

 private:
  // The bytes of a str or a bin, not yet checked.
  bool text_bytes(std::string_view& out) {
    if (at_ == end_) return false;
    switch (*at_) {
      case 0xc4:
        return sized(1, out);
      case 0xc5:
        return sized(2, out);
      case 0xc6:
        return sized(4, out);
      default:
        return str(out);
    }
  }
  bool body(std::size_t head, std::size_t length, std::string_view& out) {
    if (remaining() - head < length) return false;
    out = std::string_view(reinterpret_cast<const char*>(at_ + head), length);
    at_ += head + length;
    return true;
  }
  // A body after a length of `width` bytes.
  bool sized(int width, std::string_view& out) {
    std::uint64_t length = 0;
    if (remaining() < static_cast<std::size_t>(width) + 1) return false;
    for (int i = 1; i <= width; ++i) length = (length << 8) | at_[i];
    return body(static_cast<std::size_t>(width) + 1, length, out);
  }
  // The `width` bytes after the marker, big-endian.
  bool number(int width, std::uint64_t& out) {
    if (remaining() < static_cast<std::size_t>(width) + 1) return false;
    out = 0;
    for (int i = 1; i <= width; ++i) out = (out << 8) | at_[i];
    at_ += width + 1;
    return true;
  }
  bool container(std::uint8_t fix, std::uint8_t marker16, std::uint32_t& count) {
    if (at_ == end_) return false;
    const std::uint8_t marker = *at_;
    if ((marker & 0xf0) == fix) {
      count = marker & 0x0fu;
      ++at_;
      return true;
    }
    const int width = marker == marker16 ? 2 : marker == marker16 + 1 ? 4 : 0;
    std::uint64_t raw = 0;
    if (width == 0 || !number(width, raw)) return false;
    count = static_cast<std::uint32_t>(raw);
    return true;
  }

  bool json_text(Json& out) {
    std::string_view view;
    if (!str(view) || !text::is_valid_utf8(view)) return false;
    out = std::string(view);
    return true;
  }
  bool json_array(Json& out, unsigned depth) {
    std::uint32_t count = 0;
    if (depth <= 1 || !array(count)) return false;
    // Made by kind: Json::array() and Json::object() go through the initializer-list
    // constructor, which looks over its (empty) list before making the same value.
    out = Json(Json::value_t::array);
    auto& elements = out.get_ref<Json::array_t&>();
    elements.reserve(msgpack_reserve_count(count, sizeof(Json)));
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!json(elements.emplace_back(), depth - 1)) return false;
    }
    return true;
  }
  bool json_object(Json& out, unsigned depth) {
    std::uint32_t count = 0;
    if (depth <= 1 || !map(count)) return false;
    out = Json(Json::value_t::object);
    auto& members = out.get_ref<Json::object_t&>();
    for (std::uint32_t i = 0; i < count; ++i) {
      std::string_view key;
      Json value;
      if (!text(key) || !json(value, depth - 1)) return false;
      // The writer puts keys in ascending order, so a key past the last one goes at the end,
      // made in its node; a key out of order or met again (which replaces the earlier value,
      // as msgpack_read_json does) takes the general insertion.
      if (members.empty() || std::string_view(members.rbegin()->first) < key) {
        members.emplace_hint(members.end(), key, std::move(value));
      } else {
        members.insert_or_assign(std::string(key), std::move(value));
      }
    }
    return true;
  }

  const std::uint8_t* at_;
  const std::uint8_t* end_;
};

// Whether a key is the name `expected` (a literal, so that the comparison is made in line).
template <std::size_t N>
bool is(std::string_view name, const char (&expected)[N]) {
  return name.size() == N - 1 && std::memcmp(name.data(), expected, N - 1) == 0;
}

// Optional JSON as the block and message readers take it: nil leaves it absent.
bool optional_json(WrittenBytes& in, std::optional<Json>& out, unsigned depth) {
  if (in.nil()) return true;
  if (!in.json(out.emplace(), depth)) return false;
  return true;
}

bool optional_json(WrittenBytes& in, HostMeta& out, unsigned depth) {
  if (in.nil()) return true;
  Json value;
  if (!in.json(value, depth)) return false;
  out = std::move(value);
  return true;
}

// The index of `key` among `Names`, or Names.size() for none. Each name's length is known
// here, so each comparison is made in line rather than by a call.
template <const auto& Names, std::size_t... I>
unsigned name_index(std::string_view key, std::index_sequence<I...>) {
  unsigned found = static_cast<unsigned>(Names.size());
  // The fold is run for its assignment to `found`; its own value says only whether one matched.
  (void)((key.size() == Names[I].size() &&
          std::memcmp(key.data(), Names[I].data(), Names[I].size()) == 0 &&
          (found = static_cast<unsigned>(I), true)) ||
         ...);
  return found;
}

template <const auto& Names>
unsigned name_index(std::string_view key) {
  return name_index<Names>(key, std::make_index_sequence<Names.size()>());
}

// Reads the `count` fields of a map as the writer writes them: each key one of `Names` and met
// at most once, `field(i)` reading the value of Names[i]. The fields read (bit i for Names[i],
// with those of `seen` read before), or none when a key is unknown or met again, or a value
// does not read.
template <const auto& Names, class Field>
std::optional<unsigned> each_field(WrittenBytes& in, std::uint32_t count, Field&& field,
                                   unsigned seen = 0) {
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string_view key;
    if (!in.str(key)) return std::nullopt;
    const unsigned index = name_index<Names>(key);
    if (index == Names.size()) return std::nullopt;
    const unsigned bit = 1u << index;
    if ((seen & bit) != 0 || !field(index)) return std::nullopt;
    seen |= bit;
  }
  return seen;
}

// Whether the fields read hold every one of `required`.
bool holds(std::optional<unsigned> seen, unsigned required) {
  return seen && (*seen & required) == required;
}

using block_fields::kImage;
using block_fields::kText;
using block_fields::kToolResult;
using block_fields::kToolUse;

// The fields of one block after its tag, those of `seen` (bit i for the i-th name) read already.
bool block_fields(WrittenBytes& in, std::uint32_t count, ContentBlock::Text& body, unsigned depth,
                  unsigned seen = 0) {
  return holds(each_field<kText>(
                   in, count,
                   [&](unsigned field) {
                     return field == 0 ? in.text(body.text)
                                       : optional_json(in, body.provider_metadata, depth);
                   },
                   seen),
               1u);
}

bool block_fields(WrittenBytes& in, std::uint32_t count, ContentBlock::Image& body, unsigned,
                  unsigned seen = 0) {
  return holds(each_field<kImage>(
                   in, count,
                   [&](unsigned field) {
                     return in.text(field == 0 ? body.media_type : body.data);
                   },
                   seen),
               3u);
}

bool block_fields(WrittenBytes& in, std::uint32_t count, ContentBlock::ToolUse& body,
                  unsigned depth, unsigned seen = 0) {
  return holds(each_field<kToolUse>(
                   in, count,
                   [&](unsigned field) {
                     switch (field) {
                       case 0:
                         return in.text(body.id);
                       case 1:
                         return in.text(body.name);
                       case 2:
                         return in.json(body.input, depth);
                       default:
                         return optional_json(in, body.provider_metadata, depth);
                     }
                   },
                   seen),
               7u);
}

bool block_fields(WrittenBytes& in, std::uint32_t count, ContentBlock::ToolResult& body,
                  unsigned, unsigned seen = 0) {
  return holds(each_field<kToolResult>(
                   in, count,
                   [&](unsigned field) {
                     switch (field) {
                       case 0:
                         return in.text(body.tool_use_id);
                       case 1:
                         return in.text(body.tool_name);
                       case 2:
                         return in.text(body.content);
                       default:
                         return in.boolean(body.is_error);
                     }
                   },
                   seen),
               13u);  // the tool's name may be left out
}

bool block_fields(WrittenBytes& in, std::uint32_t count, ContentBlock::Thinking& body, unsigned,
                  unsigned seen = 0) {
  if (seen != 0) return count == 0;  // its one field read already
  if (count != 1) return false;
  std::string_view key;
  return in.str(key) && is(key, "thinking") && in.text(body.thinking);
}

template <class Body>
bool block_body(WrittenBytes& in, std::uint32_t count, ContentBlock& block, unsigned depth) {
  return block_fields(in, count, block.value.emplace<Body>(), depth);
}

// A block that its opening begins, in one piece: the first field's text (`first`), then the
// other `count` fields.
template <class Body>
bool opened_body(WrittenBytes& in, std::uint32_t count, ContentBlock& block, unsigned depth,
                 std::string Body::*first) {
  auto& body = block.value.emplace<Body>();
  return in.text(body.*first) && block_fields(in, count, body, depth, 1u);
}

// A block as write_content_block writes it: a map with "type" first and a known tag.
bool written_block(WrittenBytes& in, ContentBlock& block, unsigned depth) {
  std::uint32_t count = 0;
  if (depth <= 1 || !in.map(count) || count == 0) return false;
  // The usual block: its opening as the writer writes it, then its fields.
  if (count >= 2) {
    using Block = ContentBlock;
    const std::uint32_t rest = count - 2;
    const unsigned inside = depth - 1;
    if (in.take(block_fields::kNamedText)) {
      return opened_body(in, rest, block, inside, &Block::Text::text);
    }
    if (in.take(block_fields::kNamedToolUse)) {
      return opened_body(in, rest, block, inside, &Block::ToolUse::id);
    }
    if (in.take(block_fields::kNamedToolResult)) {
      return opened_body(in, rest, block, inside, &Block::ToolResult::tool_use_id);
    }
    if (in.take(block_fields::kNamedImage)) {
      return opened_body(in, rest, block, inside, &Block::Image::media_type);
    }
    if (in.take(block_fields::kNamedThinking)) {
      return opened_body(in, rest, block, inside, &Block::Thinking::thinking);
    }
  }
  std::string_view key;
  std::string_view tag;
  if (!in.str(key) || !is(key, "type") || !in.str(tag)) return false;
  --count;
  --depth;
  if (is(tag, "text")) return block_body<ContentBlock::Text>(in, count, block, depth);
  if (is(tag, "tool_use")) return block_body<ContentBlock::ToolUse>(in, count, block, depth);
  if (is(tag, "tool_result")) return block_body<ContentBlock::ToolResult>(in, count, block, depth);
  if (is(tag, "image")) return block_body<ContentBlock::Image>(in, count, block, depth);
  if (is(tag, "thinking")) return block_body<ContentBlock::Thinking>(in, count, block, depth);
  return false;
}

bool written_content(WrittenBytes& in, MessageContent& out, unsigned depth) {
  std::uint32_t count = 0;
  if (!in.array(count)) return in.text(out.emplace<std::string>());
  if (depth <= 1) return false;
  auto& blocks = out.emplace<std::vector<ContentBlock>>();
  blocks.reserve(msgpack_reserve_count(count, sizeof(ContentBlock)));
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!written_block(in, blocks.emplace_back(), depth - 1)) return false;
  }
  return true;
}

template <const auto& Names>
bool named(WrittenBytes& in, unsigned& out) {
  std::string_view name;
  if (!in.str(name)) return false;
  out = name_index<Names>(name);
  return out < Names.size();
}

constexpr std::array<std::string_view, 3> kRoles = {"system", "user", "assistant"};
constexpr std::array<std::string_view, 3> kVisibilities = {"both", "llm_only", "user_only"};
constexpr std::array<std::string_view, 5> kMessageFields = {"role", "content", "orchestration_ctx",
                                                            "host_meta", "visibility"};

// A message as write_message writes it: a map keyed by field names, each once, role and content
// present, role and visibility by name. `depth` is the nesting budget at the message.
bool written_message(WrittenBytes& in, std::span<const std::uint8_t> blob, Message& message,
                     unsigned depth) {
  std::uint32_t count = 0;
  if (depth <= 1 || !in.map(count)) return false;
  --depth;
  // The usual message: the opening the writer writes in one piece, then the content.
  unsigned opened = 0;
  if (count >= 2) {
    if (in.take(message_fields::kUserOpening)) {
      message.role = Role::user;
      opened = 3u;
    } else if (in.take(message_fields::kAssistantOpening)) {
      message.role = Role::assistant;
      opened = 3u;
    } else if (in.take(message_fields::kSystemOpening)) {
      message.role = Role::system;
      opened = 3u;
    }
    if (opened != 0) {
      if (!written_content(in, message.content, depth)) return false;
      count -= 2;
    }
  }
  auto orchestration = [&] {
    if (in.nil()) return true;
    const auto offset = static_cast<std::size_t>(in.at() - blob.data());
    MsgpackReader reader(blob.subspan(offset), depth);
    auto context = read_orchestration_context(reader);
    if (!context) return false;
    message.orchestration_ctx = std::move(*context);
    in = WrittenBytes(in.at() + reader.position(), blob.data() + blob.size());
    return true;
  };
  return holds(each_field<kMessageFields>(in, count,
                                          [&](unsigned field) {
                                            unsigned name = 0;
                                            switch (field) {
                                              case 0:
                                                if (!named<kRoles>(in, name)) return false;
                                                message.role = static_cast<Role>(name);
                                                return true;
                                              case 1:
                                                return written_content(in, message.content, depth);
                                              case 2:
                                                return orchestration();
                                              case 3:
                                                return optional_json(in, message.host_meta, depth);
                                              default:
                                                if (!named<kVisibilities>(in, name)) return false;
                                                message.visibility = static_cast<Visibility>(name);
                                                return true;
                                            }
                                          },
                                          opened),
               3u);
}

}  // namespace

MsgpackResult<std::vector<Message>> read_messages_blob(std::span<const std::uint8_t> blob) {
  WrittenBytes in(blob.data(), blob.data() + blob.size());
  std::uint32_t count = 0;
  if (!in.array(count)) {
    MsgpackReader reader(blob);
    return msgpack_read_list<Message>(reader, [](MsgpackReader& r) { return read_message(r); });
  }
  // The list takes one level of the reader's budget; each message is read at what is left.
  constexpr unsigned kInList = MsgpackReader::kDefaultDepthBudget - 1;
  std::vector<Message> list;
  list.reserve(msgpack_reserve_count(count, sizeof(Message), in.remaining()));
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* start = in.at();
    Message& message = list.emplace_back();
    if (written_message(in, blob, message, kInList)) continue;
    // Any other form, or a failure: the general reader, from the message's first byte.
    MsgpackReader reader(blob.subspan(static_cast<std::size_t>(start - blob.data())), kInList);
    auto read = read_message(reader);
    if (!read) return std::unexpected(read.error());
    message = std::move(*read);
    in = WrittenBytes(start + reader.position(), blob.data() + blob.size());
  }
  return list;
}

}  // namespace velmiros::types
