// MessagePack codec for the stored blobs (session messages, manifest rows).
//
// The writer always picks the smallest encoding of an integer or a length, and keeps str and bin
// apart. The reader is a forward cursor over the bytes that never trusts what the data announces:
// every array or map it enters costs one level of a nesting budget, skipped values are walked
// rather than sized up front, and a value can be "captured" (its byte range remembered) so that a
// caller can read it several times, as the untagged unions and the content-block reader need.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include "velmiros/text/utf8.hpp"

#include <nlohmann/json_fwd.hpp>

namespace velmiros::document {

enum class MsgpackErrorKind {
  truncated,        // the bytes end inside a value
  invalid_marker,   // the reserved type byte 0xc1
  invalid_type,     // a value of the wrong kind
  invalid_value,    // the right kind, but a value that does not fit
  invalid_length,   // an array too short for the record
  length_mismatch,  // an array too long, or a map of the wrong entry count
  missing_field,
  duplicate_field,
  unknown_variant,
  no_matching_form,  // an untagged union none of whose forms fits
  invalid_utf8,
  depth_limit,
  unencodable,  // the writer met a value that has no MessagePack form here
};

struct MsgpackError {
  MsgpackErrorKind kind;
  std::string message;
};

template <class T>
using MsgpackResult = std::expected<T, MsgpackError>;

// Error builders, so that every reader words its failures the same way.
MsgpackError msgpack_error(MsgpackErrorKind kind, std::string message);
MsgpackError msgpack_invalid_type(std::string_view found, std::string_view expected);
MsgpackError msgpack_invalid_value(std::string_view found, std::string_view expected);
MsgpackError msgpack_invalid_length(std::size_t length, std::string_view expected);
MsgpackError msgpack_length_mismatch(std::size_t expected_count);
MsgpackError msgpack_map_length_mismatch(std::size_t found_count);
MsgpackError msgpack_missing_field(std::string_view field);
MsgpackError msgpack_duplicate_field(std::string_view field);
MsgpackError msgpack_unknown_variant(std::string_view name,
                                     std::span<const std::string_view> expected);
MsgpackError msgpack_no_matching_form(std::string_view union_name);
MsgpackError msgpack_truncated();

// Whether a record is written as a map keyed by field name or as an array in declared order.
enum class MsgpackForm { named, positional };

// The bytes MsgpackWriter::write_str writes for each of `names`, one after another, made at
// compile time: field names that are written together again and again go out as one piece.
// Each name must be shorter than 32 bytes (the one-byte head).
template <std::size_t... N>
consteval std::array<std::uint8_t, (N + ...)> msgpack_fixstrs(const char (&... names)[N]) {
  std::array<std::uint8_t, (N + ...)> bytes{};
  std::size_t at = 0;
  auto put = [&](const char* name, std::size_t size) {
    if (size >= 32) throw "a name of 32 bytes or more has a longer head";
    bytes[at++] = static_cast<std::uint8_t>(0xa0 | size);
    for (std::size_t i = 0; i < size; ++i) bytes[at++] = static_cast<std::uint8_t>(name[i]);
  };
  (put(names, N - 1), ...);
  return bytes;
}

// The marker and length bytes that head an array of `count` values (a map of `count` entries),
// as MsgpackWriter::write_array_header (write_map_header) writes them (1 to 5 bytes), for a head
// put into a buffer of another kind than the writer's or before values written already.
struct MsgpackLengthHead {
  char bytes[5] = {};
  std::size_t size = 0;
  std::string_view view() const { return {bytes, size}; }
};
MsgpackLengthHead msgpack_array_head(std::uint32_t count);
MsgpackLengthHead msgpack_map_head(std::uint32_t count);

class MsgpackWriter {
 public:
  explicit MsgpackWriter(std::vector<std::uint8_t>& out, MsgpackForm form = MsgpackForm::named)
      : out_(out), form_(form) {}

  MsgpackForm form() const { return form_; }

  void write_nil();
  void write_bool(bool value);
  void write_uint(std::uint64_t value);
  // Non-negative values take the unsigned forms, negative ones the smallest signed form.
  void write_int(std::int64_t value);
  void write_float32(float value);
  void write_float64(double value);
  void write_str(std::string_view value);
  void write_bin(std::span<const std::uint8_t> value);
  void write_array_header(std::uint32_t count);
  void write_map_header(std::uint32_t count);
  // Appends values another writer wrote, as they are.
  void write_written(std::span<const std::uint8_t> values);

 private:
  void put(std::uint8_t byte) { out_.push_back(byte); }
  void put_be(std::uint64_t value, int bytes);
  void put_bytes(const void* data, std::size_t size);
  void write_length(std::uint32_t length, std::uint8_t fix_base, std::uint32_t fix_limit,
                    std::uint8_t marker8, std::uint8_t marker16, std::uint8_t marker32);

  std::vector<std::uint8_t>& out_;
  MsgpackForm form_;
};

enum class MsgpackType { nil, boolean, uint, sint, float32, float64, str, bin, array, map, ext };

// How an integer was stored; some readers accept a key or tag only in certain widths.
enum class MsgpackIntWidth { fix, w8, w16, w32, w64 };

// The head of one value: its marker decoded, with scalars complete. For str, bin and ext the
// body (`length` bytes) still follows; for array and map, `length` elements or entries.
struct MsgpackHead {
  MsgpackType type = MsgpackType::nil;
  MsgpackIntWidth width = MsgpackIntWidth::fix;
  bool boolean = false;
  std::uint64_t uint = 0;
  std::int64_t sint = 0;
  double number = 0.0;  // float32 values are widened
  std::uint32_t length = 0;
};

class MsgpackReader {
 public:
  static constexpr unsigned kDefaultDepthBudget = 1024;

  explicit MsgpackReader(std::span<const std::uint8_t> bytes,
                         unsigned depth_budget = kDefaultDepthBudget)
      : bytes_(bytes), depth_(depth_budget) {}

  std::size_t position() const { return pos_; }
  bool at_end() const { return pos_ >= bytes_.size(); }
  // Bytes left after the reader's position.
  std::size_t remaining() const { return pos_ < bytes_.size() ? bytes_.size() - pos_ : 0; }
  unsigned depth_budget() const { return depth_; }

  // The head of the next value without consuming it.
  MsgpackResult<MsgpackHead> peek_head() const {
    MsgpackHead head;
    if (short_head(pos_, head) != 0) return head;
    std::size_t pos = pos_;
    return decode_head(pos);
  }
  MsgpackResult<MsgpackHead> read_head() {
    MsgpackHead head;
    if (std::size_t size = short_head(pos_, head); size != 0) {
      pos_ += size;
      return head;
    }
    return decode_head(pos_);
  }
  // The body of a str, bin or ext whose head was just read.
  MsgpackResult<std::span<const std::uint8_t>> read_body(std::uint32_t length);

  // Nesting budget: every array or map entered takes a level, given back by leave(); a budget
  // of N allows N - 1 nested levels.
  MsgpackResult<void> enter();
  void leave() { ++depth_; }

  // Reads the next value whole and drops it (costs nesting levels like any read).
  MsgpackResult<void> skip_value();
  // Skips the next value and returns a reader over exactly its bytes, with the same budget.
  MsgpackResult<MsgpackReader> capture_value();

 private:
  MsgpackResult<MsgpackHead> decode_head(std::size_t& pos) const;
  // The heads most values have (a one-byte marker, or a str 8), decoded in line: the bytes they
  // take, 0 for any other head (decode_head then reads it, failures included).
  std::size_t short_head(std::size_t pos, MsgpackHead& head) const {
    if (pos >= bytes_.size()) return 0;
    const std::uint8_t marker = bytes_[pos];
    if (marker <= 0x7f) {
      head.type = MsgpackType::uint;
      head.uint = marker;
      return 1;
    }
    switch (marker & 0xe0) {
      case 0x80:  // fixmap or fixarray
        head.type = (marker & 0x10) != 0 ? MsgpackType::array : MsgpackType::map;
        head.length = marker & 0x0f;
        return 1;
      case 0xa0:
        head.type = MsgpackType::str;
        head.length = marker & 0x1f;
        return 1;
      default:
        break;
    }
    switch (marker) {
      case 0xc0:
        head.type = MsgpackType::nil;
        return 1;
      case 0xc2:
      case 0xc3:
        head.type = MsgpackType::boolean;
        head.boolean = marker == 0xc3;
        return 1;
      case 0xd9:
        if (bytes_.size() - pos < 2) return 0;
        head.type = MsgpackType::str;
        head.length = bytes_[pos + 1];
        return 2;
      default:
        return 0;
    }
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  unsigned depth_;
};

// A description of a value for error texts, such as "integer `5`" or "map".
std::string msgpack_describe(const MsgpackHead& head, std::span<const std::uint8_t> body = {});

// Room reserved up front from an announced count: never more than 1 MiB of elements, so that a
// damaged header cannot exhaust memory; the container grows as its elements actually arrive.
std::size_t msgpack_reserve_count(std::uint32_t announced, std::size_t element_size);
// The same for a list whose elements are still to be read from `remaining` bytes: each element
// takes at least one of them, so a count within them may reserve up to 16 MiB of elements (a
// session's whole message list at once, instead of growing it by copies).
std::size_t msgpack_reserve_count(std::uint32_t announced, std::size_t element_size,
                                  std::size_t remaining);

// Shared value readers. `expected` names the shape in the invalid-type error.
// A text: a str of valid UTF-8, or a bin whose bytes are valid UTF-8.
MsgpackResult<std::string> msgpack_read_text(MsgpackReader& reader,
                                             std::string_view expected = "a string");
// An unsigned integer in any integer encoding whose value lies in 0..max.
MsgpackResult<std::uint64_t> msgpack_read_uint(MsgpackReader& reader, std::uint64_t max,
                                               std::string_view expected);
MsgpackResult<bool> msgpack_read_bool(MsgpackReader& reader);
// True (and the nil consumed) when the next value is nil.
MsgpackResult<bool> msgpack_take_nil(MsgpackReader& reader);

// The JSON value of a MessagePack value: nil null, booleans, integers (unsigned when not
// negative), floats (a non-finite one becomes null), texts, arrays, and maps whose keys are texts;
// a bin or ext value anywhere inside fails. A key that comes again replaces the earlier value.
MsgpackResult<nlohmann::json> msgpack_read_json(MsgpackReader& reader);
// Writes a JSON value as the MessagePack value of the same shape; integers in their smallest
// form, other numbers as float 64, objects in ascending key order.
MsgpackResult<void> msgpack_write_json(MsgpackWriter& writer, const nlohmann::json& value);
// Writes a text, refusing one that is not valid UTF-8: every reader of the stored blobs insists
// on UTF-8, so such a text would make the whole blob unreadable later.
MsgpackResult<void> msgpack_write_text(MsgpackWriter& writer, std::string_view text,
                                       std::string_view field);

// The key of a named-form entry: a field name (str or bin) or a position (unsigned integer).
struct MsgpackFieldKey {
  bool is_index = false;
  std::string name;  // bytes of the name, not necessarily UTF-8
  std::uint64_t index = 0;
};
// Fails as an invalid type expecting "field identifier" on any other kind of key. When
// `all_uint_widths` is false only positive fixint, uint 8 and uint 64 are positions.
MsgpackResult<MsgpackFieldKey> msgpack_read_field_key(MsgpackReader& reader,
                                                      bool all_uint_widths = true);
// The position a key names among `fields`, or nullopt when it names none.
std::optional<std::size_t> msgpack_match_field(const MsgpackFieldKey& key,
                                               std::span<const std::string_view> fields);

// An enumeration without data: the name (str or bin), the index, or a one-entry map from name or
// index to nil. `enum_name` is the shape named by an invalid-type error, such as "enum Role".
MsgpackResult<std::size_t> msgpack_read_unit_enum(MsgpackReader& reader,
                                                  std::span<const std::string_view> names,
                                                  std::string_view enum_name);
// The variant named by a str/bin name or an unsigned index (the identifier of an enum).
MsgpackResult<std::size_t> msgpack_read_variant_identifier(MsgpackReader& reader,
                                                           std::span<const std::string_view> names);

// The positional form of a byte string: an array whose elements are its bytes as unsigned
// integers, encoded so that a reader can walk it like any stored array.
std::vector<std::uint8_t> msgpack_bytes_as_array(std::span<const std::uint8_t> bytes);

// Tracks which fields of a record were seen, for the duplicate-field check.
class MsgpackSeenFields {
 public:
  explicit MsgpackSeenFields(std::span<const std::string_view> names)
      : names_(names), seen_(names.size(), false) {}
  MsgpackResult<void> mark(std::size_t index);
  bool seen(std::size_t index) const { return seen_[index]; }

 private:
  std::span<const std::string_view> names_;
  std::vector<bool> seen_;
};

// The shape of a record for msgpack_read_record.
struct MsgpackFieldAlias {
  std::string_view name;
  std::size_t index;
};
struct MsgpackRecordShape {
  std::string_view expected;                 // "struct Message", named by invalid-type errors
  std::span<const std::string_view> fields;  // names in declared order
  std::span<const MsgpackFieldAlias> aliases = {};
  bool bin_as_positional = true;    // a bin stands for an array of its bytes
  bool ignore_extra_bytes = false;  // bytes beyond the last field are ignored, not refused
  bool all_uint_key_widths = true;  // positions in every unsigned width, or fixint/u8/u64 only
};
// What msgpack_read_record saw: the form, the element count of the positional form, and which
// fields the data held.
struct MsgpackRecordRead {
  bool positional = false;
  std::size_t count = 0;
  std::vector<bool> seen;
};

// Reads a record from a map (named form, keys by name, alias or position; unknown keys skipped;
// a field met twice fails) or from an array (positional form; more elements than fields fail with
// a length mismatch). `read_field(index, reader)` reads one field's value. Entering the map or
// array takes a nesting level. The caller settles the fields that were not seen.
template <class ReadField>
MsgpackResult<MsgpackRecordRead> msgpack_read_record(MsgpackReader& reader,
                                                     const MsgpackRecordShape& shape,
                                                     ReadField&& read_field);

// The error for a field that the data did not hold: a missing field in the named form, an
// invalid length expecting `expected_with_length` in the positional form.
MsgpackError msgpack_absent_field_error(const MsgpackRecordRead& read,
                                        const MsgpackRecordShape& shape, std::size_t index,
                                        std::string_view expected_with_length);

// -- implementation of the template -----------------------------------------------------------

MsgpackResult<std::optional<std::size_t>> msgpack_read_record_key(MsgpackReader& reader,
                                                                  const MsgpackRecordShape& shape);
MsgpackResult<std::string> msgpack_describe_next(MsgpackReader& reader);

template <class ReadField>
MsgpackResult<MsgpackRecordRead> msgpack_read_record(MsgpackReader& reader,
                                                     const MsgpackRecordShape& shape,
                                                     ReadField&& read_field) {
  auto head = reader.peek_head();
  if (!head) return std::unexpected(head.error());
  MsgpackRecordRead read;
  read.seen.assign(shape.fields.size(), false);
  if (head->type == MsgpackType::bin && shape.bin_as_positional) {
    // The head was peeked above, so reading it again cannot fail.
    (void)reader.read_head();
    auto body = reader.read_body(head->length);
    if (!body) return std::unexpected(body.error());
    auto bytes = *body;
    if (shape.ignore_extra_bytes && bytes.size() > shape.fields.size()) {
      bytes = bytes.first(shape.fields.size());
    }
    const std::vector<std::uint8_t> array = msgpack_bytes_as_array(bytes);
    MsgpackReader elements(array, reader.depth_budget());
    MsgpackRecordShape inner = shape;
    inner.bin_as_positional = false;
    return msgpack_read_record(elements, inner, read_field);
  }
  if (head->type == MsgpackType::array) {
    // The head was peeked above, so reading it again cannot fail.
    (void)reader.read_head();
    if (auto entered = reader.enter(); !entered) return std::unexpected(entered.error());
    read.positional = true;
    read.count = head->length;
    for (std::size_t i = 0; i < head->length; ++i) {
      if (i >= shape.fields.size()) {
        return std::unexpected(msgpack_length_mismatch(shape.fields.size()));
      }
      if (auto field = read_field(i, reader); !field) return std::unexpected(field.error());
      read.seen[i] = true;
    }
    reader.leave();
    return read;
  }
  if (head->type == MsgpackType::map) {
    // The head was peeked above, so reading it again cannot fail.
    (void)reader.read_head();
    if (auto entered = reader.enter(); !entered) return std::unexpected(entered.error());
    for (std::uint32_t i = 0; i < head->length; ++i) {
      auto index = msgpack_read_record_key(reader, shape);
      if (!index) return std::unexpected(index.error());
      if (!*index) {
        if (auto skipped = reader.skip_value(); !skipped) return std::unexpected(skipped.error());
        continue;
      }
      if (read.seen[**index]) {
        return std::unexpected(msgpack_duplicate_field(shape.fields[**index]));
      }
      read.seen[**index] = true;
      if (auto field = read_field(**index, reader); !field) return std::unexpected(field.error());
    }
    reader.leave();
    return read;
  }
  auto found = msgpack_describe_next(reader);
  if (!found) return std::unexpected(found.error());
  if (head->type == MsgpackType::str) {
    // A str that is not UTF-8 reports that, as the text readers do.
    MsgpackReader copy = reader;
    auto text = msgpack_read_text(copy);
    if (!text && text.error().kind == MsgpackErrorKind::invalid_utf8) {
      return std::unexpected(text.error());
    }
  }
  return std::unexpected(msgpack_invalid_type(*found, shape.expected));
}

// Reads an array whose elements `read_element(reader)` reads one by one; any other value fails
// as an invalid type expecting "a sequence". Room is reserved only as far as the cap allows.
template <class T, class ReadElement>
MsgpackResult<std::vector<T>> msgpack_read_list(MsgpackReader& reader, ReadElement&& read_element) {
  auto head = reader.peek_head();
  if (!head) return std::unexpected(head.error());
  if (head->type != MsgpackType::array) {
    auto found = msgpack_describe_next(reader);
    if (!found) return std::unexpected(found.error());
    return std::unexpected(msgpack_invalid_type(*found, "a sequence"));
  }
  // The head was peeked above, so reading it again cannot fail.
  (void)reader.read_head();
  if (auto entered = reader.enter(); !entered) return std::unexpected(entered.error());
  std::vector<T> list;
  list.reserve(msgpack_reserve_count(head->length, sizeof(T), reader.remaining()));
  for (std::uint32_t i = 0; i < head->length; ++i) {
    MsgpackResult<T> element = read_element(reader);
    if (!element) return std::unexpected(element.error());
    list.push_back(std::move(*element));
  }
  reader.leave();
  return list;
}

}  // namespace velmiros::document
