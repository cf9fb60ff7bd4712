// Content blocks in MessagePack: writing in the writer's form, reading from a captured value.
#include "velmiros/types/messages/content_block.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "messages/content_block_fields.hpp"

namespace velmiros::types {

namespace {

constexpr std::string_view kExpected = "internally tagged enum ContentBlock";
constexpr std::array<std::string_view, 5> kTags = {"text", "image", "tool_use", "tool_result",
                                                   "thinking"};
// One past the last entry of kTags, so it must grow with that table. It is a result, not an error:
// resolve_tag returns it for tags outside the table, and it must not be used to index kShapes.
constexpr std::size_t kUnknownIndex = 5;

using block_fields::kImage;
using block_fields::kText;
using block_fields::kToolResult;
using block_fields::kToolUse;
using block_fields::kThinking;

// What read_body needs to know of a variant. Bit i of the mask belongs to fields[i], and the text
// is used only when an array body runs out of elements.
struct VariantShape {
  std::span<const std::string_view> fields;
  std::size_t defaulted_mask;  // fields that take a default when missing
  std::string_view expected_with_length;
};

// Must keep the order of kTags, since the index from resolve_tag selects from both. The lowest bit
// is the first field: 0b1000 lets `provider_metadata` of a tool use be missing, and 0b0010 lets
// `tool_name` of a tool result be missing.
constexpr std::array<VariantShape, 5> kShapes = {{
    {kText, 0b10, "struct variant ContentBlock::Text with 2 elements"},
    {kImage, 0b00, "struct variant ContentBlock::Image with 2 elements"},
    {kToolUse, 0b1000, "struct variant ContentBlock::ToolUse with 4 elements"},
    {kToolResult, 0b0010, "struct variant ContentBlock::ToolResult with 4 elements"},
    {kThinking, 0b0, "struct variant ContentBlock::Thinking with 1 element"},
}};

// ---- writing --------------------------------------------------------------------------------

// "type", the tag and the name of the block's first field, as a named block opens.
using block_fields::kNamedImage;
using block_fields::kNamedText;
using block_fields::kNamedThinking;
using block_fields::kNamedToolResult;
using block_fields::kNamedToolUse;
using block_fields::kNamedUnknown;

// Writes the entries (named) or elements (positional) of a block: the tag, then its fields.
class BlockWriter {
 public:
  // `opening` is msgpack_fixstrs("type", tag, first field's name), one of the above: in the
  // named form they go out as one piece, and the first field (`first_text`) follows.
  BlockWriter(MsgpackWriter& writer, std::string_view tag, std::span<const std::uint8_t> opening,
              std::uint32_t count)
      : writer_(writer) {
    // `count` includes the tag, so it is one more than the number of fields the caller goes on to
    // write. The header goes out first and is not corrected later, so a wrong count would break
    // the reading of everything after it. The named opening already holds the first field's name,
    // so first_text must be the next call.
    if (named()) {
      writer_.write_map_header(count);
      writer_.write_written(opening);
    } else {
      writer_.write_array_header(count);
      writer_.write_str(tag);
    }
  }

  // The first field, whose name the opening holds.
  MsgpackResult<void> first_text(std::string_view key, std::string_view value) {
    // The key is only handed on to msgpack_write_text. Writing it through key() as well would put
    // the name out twice in the named form.
    return msgpack_write_text(writer_, value, key);
  }
  MsgpackResult<void> text(std::string_view key, std::string_view value) {
    this->key(key);
    return msgpack_write_text(writer_, value, key);
  }
  MsgpackResult<void> json(std::string_view key, const nlohmann::json& value) {
    this->key(key);
    return msgpack_write_json(writer_, value);
  }
  void boolean(std::string_view key, bool value) {
    this->key(key);
    writer_.write_bool(value);
  }

 private:
  bool named() const { return writer_.form() == MsgpackForm::named; }
  // Does nothing in the positional form, where a field is known by its place. That lets the
  // write_block overloads serve both forms with the same calls, provided they keep the order of
  // the tables in content_block_fields.hpp.
  void key(std::string_view key) {
    if (named()) writer_.write_str(key);
  }

  MsgpackWriter& writer_;
};

MsgpackResult<void> write_block(MsgpackWriter& writer, const ContentBlock::Text& block) {
  // Two entries are the tag and the text; metadata makes three. The choice here must agree with
  // the test below that writes the metadata, or the header would announce the wrong number.
  BlockWriter out(writer, "text", kNamedText, block.provider_metadata ? 3 : 2);
  if (auto written = out.first_text("text", block.text); !written) return written;
  if (block.provider_metadata) return out.json("provider_metadata", *block.provider_metadata);
  return {};
}

MsgpackResult<void> write_block(MsgpackWriter& writer, const ContentBlock::Image& block) {
  BlockWriter out(writer, "image", kNamedImage, 3);
  if (auto written = out.first_text("media_type", block.media_type); !written) return written;
  return out.text("data", block.data);
}

MsgpackResult<void> write_block(MsgpackWriter& writer, const ContentBlock::ToolUse& block) {
  // Tag, id, name and input make four, and metadata the fifth. Being last, it can be left out of
  // the positional form without shifting another field.
  BlockWriter out(writer, "tool_use", kNamedToolUse, block.provider_metadata ? 5 : 4);
  if (auto written = out.first_text("id", block.id); !written) return written;
  if (auto written = out.text("name", block.name); !written) return written;
  if (auto written = out.json("input", block.input); !written) return written;
  if (block.provider_metadata) return out.json("provider_metadata", *block.provider_metadata);
  return {};
}

MsgpackResult<void> write_block(MsgpackWriter& writer, const ContentBlock::ToolResult& block) {
  // The count is fixed, because `tool_name` and `is_error` are written even when they hold
  // defaults, though a named reading could do without the name.
  BlockWriter out(writer, "tool_result", kNamedToolResult, 5);
  if (auto written = out.first_text("tool_use_id", block.tool_use_id); !written) return written;
  if (auto written = out.text("tool_name", block.tool_name); !written) return written;
  if (auto written = out.text("content", block.content); !written) return written;
  out.boolean("is_error", block.is_error);
  return {};
}

MsgpackResult<void> write_block(MsgpackWriter& writer, const ContentBlock::Thinking& block) {
  BlockWriter out(writer, "thinking", kNamedThinking, 2);
  return out.first_text("thinking", block.thinking);
}

MsgpackResult<void> write_block(MsgpackWriter& writer, const ContentBlock::Unknown&) {
  // Only the tag is written, so nothing of the block's earlier content survives. Read back,
  // "Unknown" matches no entry of kTags and gives an Unknown block again.
  BlockWriter out(writer, "Unknown", kNamedUnknown, 1);
  return {};
}

// ---- reading --------------------------------------------------------------------------------

// One entry of a map body (key and value) or one element of an array body (value only).
struct BodyPart {
  // Set for a map body and empty for an array body. read_body dereferences it without a test when
  // `named` is true, so the two must agree.
  std::optional<MsgpackReader> key;
  MsgpackReader value;
};

MsgpackResult<std::size_t> resolve_tag(MsgpackReader& tag) {
  // Kept so that a failure can describe the value from its start, after `tag` itself has moved
  // past the head.
  const MsgpackReader before = tag;
  auto head = tag.read_head();
  if (!head) return std::unexpected(head.error());
  // A bin value is compared by its bytes just like a str.
  if (head->type == MsgpackType::str || head->type == MsgpackType::bin) {
    auto body = tag.read_body(head->length);
    if (!body) return std::unexpected(body.error());
    const std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
    for (std::size_t i = 0; i < kTags.size(); ++i) {
      if (kTags[i] == text) return i;
    }
    return kUnknownIndex;
  }
  // A number selects by position: 3 is "tool_result", and 5 or more is unknown. Only these widths
  // are taken; an unsigned integer of another width goes on to the invalid-type error below.
  if (head->type == MsgpackType::uint &&
      (head->width == MsgpackIntWidth::fix || head->width == MsgpackIntWidth::w8 ||
       head->width == MsgpackIntWidth::w64)) {
    return head->uint < kTags.size() ? static_cast<std::size_t>(head->uint) : kUnknownIndex;
  }
  // Described only now that it fails; any other head describes without reading a body.
  MsgpackReader probe = before;
  auto found = msgpack_describe_next(probe);
  if (!found) return std::unexpected(found.error());
  return std::unexpected(msgpack_invalid_type(*found, "variant identifier"));
}

MsgpackResult<std::optional<nlohmann::json>> read_provider_metadata(MsgpackReader& value) {
  auto nil = msgpack_take_nil(value);
  if (!nil) return std::unexpected(nil.error());
  // The outer result says that reading worked and the inner optional that there is no metadata, so
  // nil is stored as absence and not as a JSON null.
  if (*nil) return std::optional<nlohmann::json>();
  auto json = msgpack_read_json(value);
  if (!json) return std::unexpected(json.error());
  return std::optional<nlohmann::json>(std::move(*json));
}

// Reads the body of a known variant; `read_field(index, value)` reads one field.
template <class ReadField>
MsgpackResult<void> read_body(std::vector<BodyPart>& parts, bool named, const VariantShape& shape,
                              ReadField&& read_field) {
  std::vector<bool> seen(shape.fields.size(), false);
  if (named) {
    for (auto& part : parts) {
      // Keys may come in any order. One that matches no field is passed over with its value, while
      // a field that comes twice is refused before its second value is read.
      auto key = msgpack_read_field_key(*part.key, /*all_uint_widths=*/false);
      if (!key) return std::unexpected(key.error());
      auto index = msgpack_match_field(*key, shape.fields);
      if (!index) continue;
      if (seen[*index]) return std::unexpected(msgpack_duplicate_field(shape.fields[*index]));
      seen[*index] = true;
      if (auto field = read_field(*index, part.value); !field) return field;
    }
    // Runs in the order of the fields, so when several are missing the first of them is the one
    // reported.
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if (!seen[i] && (shape.defaulted_mask & (std::size_t{1} << i)) == 0) {
        return std::unexpected(msgpack_missing_field(shape.fields[i]));
      }
    }
    return {};
  }
  // Positional: elements fill the fields in order; where they run out, defaulted fields are
  // passed over and the next field is tried.
  std::size_t next = 0;
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    const bool defaulted = (shape.defaulted_mask & (std::size_t{1} << i)) != 0;
    if (next < parts.size()) {
      // An element present is always given to the current field, defaulted or not. Three elements
      // for a tool result therefore fill `tool_use_id`, `tool_name` and `content`, and then fail
      // for want of `is_error`.
      if (auto field = read_field(i, parts[next].value); !field) return field;
      ++next;
    } else if (!defaulted) {
      return std::unexpected(msgpack_invalid_length(parts.size(), shape.expected_with_length));
    }
  }
  // Elements left over after the last field are an error here, unlike unknown keys in a map.
  if (next < parts.size()) return std::unexpected(msgpack_length_mismatch(shape.fields.size()));
  return {};
}

MsgpackResult<void> assign_text(MsgpackReader& value, std::string& out) {
  auto text = msgpack_read_text(value);
  if (!text) return std::unexpected(text.error());
  // Assigned only once the read has succeeded, so a failure leaves `out` as it was.
  out = std::move(*text);
  return {};
}

MsgpackResult<void> assign_provider_metadata(MsgpackReader& value,
                                             std::optional<nlohmann::json>& out) {
  auto meta = read_provider_metadata(value);
  if (!meta) return std::unexpected(meta.error());
  out = std::move(*meta);
  return {};
}

// One field of a block body, by its index among the variant's fields.
MsgpackResult<void> read_field(ContentBlock::Text& body, std::size_t i, MsgpackReader& v) {
  if (i == 0) return assign_text(v, body.text);
  // Any index but 0 ends up here, so callers must pass only indexes within the variant's field
  // table. The other overloads rely on this too.
  return assign_provider_metadata(v, body.provider_metadata);
}

MsgpackResult<void> read_field(ContentBlock::Image& body, std::size_t i, MsgpackReader& v) {
  return assign_text(v, i == 0 ? body.media_type : body.data);
}

MsgpackResult<void> read_field(ContentBlock::ToolUse& body, std::size_t i, MsgpackReader& v) {
  if (i == 0) return assign_text(v, body.id);
  if (i == 1) return assign_text(v, body.name);
  if (i == 2) {
    auto input = msgpack_read_json(v);
    if (!input) return std::unexpected(input.error());
    body.input = std::move(*input);
    return {};
  }
  return assign_provider_metadata(v, body.provider_metadata);
}

MsgpackResult<void> read_field(ContentBlock::ToolResult& body, std::size_t i, MsgpackReader& v) {
  if (i == 0) return assign_text(v, body.tool_use_id);
  if (i == 1) return assign_text(v, body.tool_name);
  if (i == 2) return assign_text(v, body.content);
  auto flag = msgpack_read_bool(v);
  if (!flag) return std::unexpected(flag.error());
  body.is_error = *flag;
  return {};
}

MsgpackResult<void> read_field(ContentBlock::Thinking& body, std::size_t, MsgpackReader& v) {
  return assign_text(v, body.thinking);
}

// Calls `use(body)` with an empty body of the variant at `index` (one of the known tags).
template <class Use>
auto with_variant_body(std::size_t variant, Use&& use) {
  // Index 4 takes the default branch, as would kUnknownIndex, so callers must deal with unknown
  // tags beforehand. Since the return type is deduced, `use` must return the same type for each
  // body, which is why the lambdas passed in spell theirs out.
  switch (variant) {
    case 0:
      return use(ContentBlock::Text{});
    case 1:
      return use(ContentBlock::Image{});
    case 2:
      return use(ContentBlock::ToolUse{});
    case 3:
      return use(ContentBlock::ToolResult{});
    default:
      return use(ContentBlock::Thinking{});
  }
}

MsgpackResult<ContentBlock> read_variant(std::size_t variant, std::vector<BodyPart>& parts,
                                         bool named) {
  const VariantShape& shape = kShapes[variant];
  // `body` is the lambda's own copy. read_body fills it through the inner lambda, whose call to
  // read_field picks the overload by the type of `body`, and it is moved into the block only when
  // all fields have been read.
  return with_variant_body(variant, [&](auto body) -> MsgpackResult<ContentBlock> {
    auto read = read_body(parts, named, shape, [&](std::size_t i, MsgpackReader& v) {
      return read_field(body, i, v);
    });
    if (!read) return std::unexpected(read.error());
    return ContentBlock{std::move(body)};
  });
}

// The text of a str value, not copied; nothing for any other value.
std::optional<std::string_view> str_view(MsgpackReader& reader) {
  auto head = reader.read_head();
  if (!head || head->type != MsgpackType::str) return std::nullopt;
  auto body = reader.read_body(head->length);
  if (!body) return std::nullopt;
  // The view points into the bytes behind the reader, so it must not outlive them.
  return std::string_view(reinterpret_cast<const char*>(body->data()), body->size());
}

// Takes the reader by value, so looking at the key does not use it up; read_body still has to read
// the same key from its start.
bool is_tag_key(MsgpackReader key) {
  auto head = key.read_head();
  if (!head || (head->type != MsgpackType::str && head->type != MsgpackType::bin)) return false;
  auto body = key.read_body(head->length);
  return body &&
         std::string_view(reinterpret_cast<const char*>(body->data()), body->size()) == "type";
}

}  // namespace

MsgpackResult<void> write_content_block(MsgpackWriter& writer, const ContentBlock& block) {
  return std::visit([&](const auto& body) { return write_block(writer, body); }, block.value);
}

MsgpackResult<ContentBlock> read_content_block(MsgpackReader& value) {
  // Only peeked at, so that msgpack_describe_next can still see the whole value if it is neither a
  // map nor an array.
  auto head = value.peek_head();
  if (!head) return std::unexpected(head.error());
  if (head->type != MsgpackType::map && head->type != MsgpackType::array) {
    auto found = msgpack_describe_next(value);
    if (!found) return std::unexpected(found.error());
    return std::unexpected(msgpack_invalid_type(*found, kExpected));
  }
  // The head was peeked above, so reading it cannot fail.
  (void)value.read_head();
  if (auto entered = value.enter(); !entered) return std::unexpected(entered.error());

  const bool named = head->type == MsgpackType::map;
  std::optional<MsgpackReader> tag;
  std::vector<BodyPart> parts;
  parts.reserve(msgpack_reserve_count(head->length, sizeof(BodyPart)));
  // Values are captured here and decoded later, because in a map the tag may follow the fields,
  // and until it is known there is no telling how to read them.
  for (std::uint32_t i = 0; i < head->length; ++i) {
    std::optional<MsgpackReader> key;
    if (named) {
      auto captured = value.capture_value();
      if (!captured) return std::unexpected(captured.error());
      key = *captured;
    }
    auto captured = value.capture_value();
    if (!captured) return std::unexpected(captured.error());
    // In an array the tag is the first element, so the duplicate check below can fire only for a
    // map.
    const bool is_tag = named ? is_tag_key(*key) : i == 0;
    if (is_tag) {
      if (tag) return std::unexpected(msgpack_duplicate_field("type"));
      tag = *captured;
    } else {
      parts.push_back(BodyPart{key, *captured});
    }
  }
  value.leave();
  // Reached with no tag by an empty array, and by a map without a "type" key.
  if (!tag) return std::unexpected(msgpack_missing_field("type"));

  auto variant = resolve_tag(*tag);
  if (!variant) return std::unexpected(variant.error());
  if (*variant == kUnknownIndex) {
    // A map body is dropped whatever it holds; an array must have held only the tag.
    if (!named && !parts.empty()) return std::unexpected(msgpack_length_mismatch(0));
    return ContentBlock{ContentBlock::Unknown{}};
  }
  return read_variant(*variant, parts, named);
}

// Reads the form that write_content_block gives in the named style: a map whose first key is
// "type". An empty result means that this path does not apply, not that the block is invalid. The
// caller's reader is then still at the start of the value, so read_content_block can be tried on
// it.
std::optional<ContentBlock> read_written_content_block(MsgpackReader& reader) {
  // All the work is done on this copy, which is given back to the caller only after the whole
  // block has been read.
  MsgpackReader in = reader;
  auto head = in.read_head();
  if (!head || head->type != MsgpackType::map || head->length == 0 || !in.enter()) {
    return std::nullopt;
  }
  auto key = str_view(in);
  if (!key || *key != "type") return std::nullopt;
  auto tag = str_view(in);
  if (!tag) return std::nullopt;
  std::size_t variant = 0;
  while (variant < kTags.size() && kTags[variant] != *tag) ++variant;
  // An unlisted tag is left to the general reading, which turns it into an Unknown block.
  if (variant == kTags.size()) return std::nullopt;
  const VariantShape& shape = kShapes[variant];
  auto block = with_variant_body(variant, [&](auto body) -> std::optional<ContentBlock> {
    std::size_t seen = 0;
    // Starts at 1 because the tag has already used up the first entry of the map. No capture is
    // needed, as the variant is known before the fields arrive.
    for (std::uint32_t i = 1; i < head->length; ++i) {
      auto name = str_view(in);
      // A second "type" gives up here, and the general reading reports it as a duplicate.
      if (!name || *name == "type") return std::nullopt;
      std::size_t index = 0;
      while (index < shape.fields.size() && shape.fields[index] != *name) ++index;
      if (index == shape.fields.size()) {
        // Unknown fields are passed over, as the general reading does.
        if (!in.skip_value()) return std::nullopt;
        continue;
      }
      // One bit for each field, numbered as in defaulted_mask. A repeated field or a value of the
      // wrong type gives up, so that the general reading can name the error.
      const std::size_t bit = std::size_t{1} << index;
      if ((seen & bit) != 0 || !read_field(body, index, in)) return std::nullopt;
      seen |= bit;
    }
    // Four fields give 0b1111. A tool result without `tool_name` has seen 0b1101, and with the
    // mask 0b0010 that is complete. Without `is_error` as well it has 0b0101, which makes 0b0111
    // and fails.
    const std::size_t all = (std::size_t{1} << shape.fields.size()) - 1;
    if (((seen | shape.defaulted_mask) & all) != all) return std::nullopt;
    return ContentBlock{std::move(body)};
  });
  if (!block) return std::nullopt;
  // Matches the enter() at the top and must come before the copy is handed back, or the caller's
  // reader would still count as inside the map.
  in.leave();
  reader = in;
  return block;
}

}  // namespace velmiros::types
