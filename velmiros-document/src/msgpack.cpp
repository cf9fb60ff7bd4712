// The MessagePack writer, the bounded reader and the value readers shared by the blob records.
#include "velmiros/document/msgpack.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velmiros/document/read_error.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::document {

namespace {

// Only the views are copied into the vector; the text behind them must live until expected_names
// returns.
std::string quote_list(std::span<const std::string_view> names) {
  return read_errors::expected_names(std::vector<std::string_view>(names.begin(), names.end()));
}

}  // namespace

MsgpackError msgpack_error(MsgpackErrorKind kind, std::string message) {
  return MsgpackError{kind, std::move(message)};
}

MsgpackError msgpack_invalid_type(std::string_view found, std::string_view expected) {
  return {MsgpackErrorKind::invalid_type,
          fmt::format("invalid type: {}, expected {}", found, expected)};
}

MsgpackError msgpack_invalid_value(std::string_view found, std::string_view expected) {
  return {MsgpackErrorKind::invalid_value,
          fmt::format("invalid value: {}, expected {}", found, expected)};
}

MsgpackError msgpack_invalid_length(std::size_t length, std::string_view expected) {
  return {MsgpackErrorKind::invalid_length,
          fmt::format("invalid length {}, expected {}", length, expected)};
}

// For an array that goes on past the count the caller wanted. One that ends too early is reported
// with msgpack_invalid_length instead, as msgpack_absent_field_error does.
MsgpackError msgpack_length_mismatch(std::size_t expected_count) {
  return {MsgpackErrorKind::length_mismatch,
          fmt::format("length mismatch: array has more than {} elements", expected_count)};
}

// Shares its kind with the array error above, so only the message tells the two apart. An empty
// map lands here too: msgpack_read_unit_enum raises this for any entry count other than 1.
MsgpackError msgpack_map_length_mismatch(std::size_t found_count) {
  return {MsgpackErrorKind::length_mismatch,
          fmt::format("length mismatch: map of {} entries, expected a single entry", found_count)};
}

MsgpackError msgpack_missing_field(std::string_view field) {
  return {MsgpackErrorKind::missing_field, fmt::format("missing field `{}`", field)};
}

MsgpackError msgpack_duplicate_field(std::string_view field) {
  return {MsgpackErrorKind::duplicate_field, fmt::format("duplicate field `{}`", field)};
}

MsgpackError msgpack_unknown_variant(std::string_view name,
                                     std::span<const std::string_view> expected) {
  return {MsgpackErrorKind::unknown_variant,
          fmt::format("unknown variant `{}`, expected {}", name, quote_list(expected))};
}

MsgpackError msgpack_no_matching_form(std::string_view union_name) {
  return {MsgpackErrorKind::no_matching_form,
          fmt::format("data did not match any variant of untagged enum {}", union_name)};
}

MsgpackError msgpack_truncated() {
  return {MsgpackErrorKind::truncated, "unexpected end of MessagePack data"};
}

// ---------------------------------------------------------------------------------------------
// Writer

void MsgpackWriter::put_be(std::uint64_t value, int bytes) {
  // `bytes` must be 1 to 8, the size of this buffer. The most significant byte goes first: 0x1234
  // in 2 bytes shifts by 8 for 0x12, then by 0 for 0x34. Bits above the requested width are cut
  // off, which write_int relies on when it passes a sign-extended negative.
  std::uint8_t big_endian[8];
  for (int i = 0; i < bytes; ++i) {
    big_endian[i] = static_cast<std::uint8_t>(value >> ((bytes - 1 - i) * 8));
  }
  out_.insert(out_.end(), big_endian, big_endian + bytes);
}

// Appends raw bytes with no head of their own; callers that need a head write it first.
void MsgpackWriter::put_bytes(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out_.insert(out_.end(), bytes, bytes + size);
}

void MsgpackWriter::write_nil() {
  put(0xc0);
}

void MsgpackWriter::write_bool(bool value) {
  put(value ? 0xc3 : 0xc2);
}

// Picks the shortest form that holds the value: 127 is the single byte 7f, 128 becomes cc 80, 256
// becomes cd 01 00 and 65536 becomes ce 00 01 00 00. Readers here that look at the width see the
// size of the number, not the type it had in the program.
void MsgpackWriter::write_uint(std::uint64_t value) {
  if (value < 0x80) {
    put(static_cast<std::uint8_t>(value));
  } else if (value <= 0xff) {
    put(0xcc);
    put_be(value, 1);
  } else if (value <= 0xffff) {
    put(0xcd);
    put_be(value, 2);
  } else if (value <= 0xffffffffULL) {
    put(0xce);
    put_be(value, 4);
  } else {
    put(0xcf);
    put_be(value, 8);
  }
}

// Non-negative values go through write_uint, so a number gets the same bytes whether it was held
// signed or unsigned. The signed markers are therefore written for negatives only.
void MsgpackWriter::write_int(std::int64_t value) {
  if (value >= 0) {
    write_uint(static_cast<std::uint64_t>(value));
    return;
  }
  // The two's complement bits; each branch keeps just the low bytes, which are enough to restore
  // the sign on reading. -1 becomes ff, -32 becomes e0, -33 becomes d0 df and -200 becomes d1 ff
  // 38.
  const auto bits = static_cast<std::uint64_t>(value);
  if (value >= -32) {
    put(static_cast<std::uint8_t>(bits));
  } else if (value >= INT8_MIN) {
    put(0xd0);
    put_be(bits, 1);
  } else if (value >= INT16_MIN) {
    put(0xd1);
    put_be(bits, 2);
  } else if (value >= INT32_MIN) {
    put(0xd2);
    put_be(bits, 4);
  } else {
    put(0xd3);
    put_be(bits, 8);
  }
}

// The bits are written as they are, so negative zero and NaN payloads survive. A float is not
// turned into an integer or a narrower form even when its value would fit.
void MsgpackWriter::write_float32(float value) {
  put(0xca);
  put_be(std::bit_cast<std::uint32_t>(value), 4);
}

void MsgpackWriter::write_float64(double value) {
  put(0xcb);
  put_be(std::bit_cast<std::uint64_t>(value), 8);
}

namespace {

// A length's head: a fix form below `fix_limit` (none when 0), else the smallest of the 8
// (none when `marker8` is 0), 16 and 32 bit forms.
MsgpackLengthHead length_head(std::uint32_t length, std::uint8_t fix_base, std::uint32_t fix_limit,
                              std::uint8_t marker8, std::uint8_t marker16, std::uint8_t marker32) {
  // With the string arguments, length 5 gives a5 and length 300 gives da 01 2c. With the array
  // arguments, length 15 gives 9f and length 16 goes straight to dc 00 10, because there is no 8
  // bit form.
  MsgpackLengthHead head;
  // The fix form packs the length into the low bits of the base, so `fix_limit` must not exceed
  // what those bits can hold, or the OR would change the marker.
  if (fix_limit > 0 && length < fix_limit) {
    head.bytes[0] = static_cast<char>(fix_base | length);
    head.size = 1;
    return head;
  }
  // Starts at the widest form; the last branch sets only the marker and keeps these 4 bytes.
  int bytes = 4;
  if (marker8 != 0 && length <= 0xff) {
    head.bytes[0] = static_cast<char>(marker8);
    bytes = 1;
  } else if (length <= 0xffff) {
    head.bytes[0] = static_cast<char>(marker16);
    bytes = 2;
  } else {
    head.bytes[0] = static_cast<char>(marker32);
  }
  for (int i = 0; i < bytes; ++i) {
    head.bytes[1 + i] = static_cast<char>(length >> ((bytes - 1 - i) * 8));
  }
  // The marker plus the length bytes, so 2, 3 or 5. Only the first `size` bytes of the head are
  // meant to be used.
  head.size = static_cast<std::size_t>(bytes) + 1;
  return head;
}

}  // namespace

// Must pass the same arguments as write_array_header, so that a head built apart from a writer has
// the same bytes as one written in place. msgpack_map_head and write_map_header are paired the
// same way.
MsgpackLengthHead msgpack_array_head(std::uint32_t count) {
  return length_head(count, 0x90, 16, 0, 0xdc, 0xdd);
}

MsgpackLengthHead msgpack_map_head(std::uint32_t count) {
  return length_head(count, 0x80, 16, 0, 0xde, 0xdf);
}

void MsgpackWriter::write_length(std::uint32_t length, std::uint8_t fix_base,
                                 std::uint32_t fix_limit, std::uint8_t marker8,
                                 std::uint8_t marker16, std::uint8_t marker32) {
  // Gives the same byte as the first branch of length_head, without building a head for it.
  if (fix_limit > 0 && length < fix_limit) {
    put(static_cast<std::uint8_t>(fix_base | length));
    return;
  }
  // The marker and the length's bytes in one append.
  const MsgpackLengthHead head =
      length_head(length, fix_base, fix_limit, marker8, marker16, marker32);
  put_bytes(head.bytes, head.size);
}

// The short path builds its head by hand and must choose the same forms as the write_length call
// below it: 31 bytes get the head bf, 32 bytes get d9 20. The text is not checked for UTF-8 here;
// msgpack_write_text does that first.
void MsgpackWriter::write_str(std::string_view value) {
  if (value.size() <= 0xff) {
    // A short text and its head (fixstr, or str 8 from 32 bytes on) in one growth of the output.
    const std::size_t head = value.size() < 32 ? 1 : 2;
    // Kept as an offset, not a pointer, because the resize may move the storage. For the same
    // reason `value` must not view the output being written.
    const std::size_t at = out_.size();
    out_.resize(at + head + value.size());
    if (head == 1) {
      out_[at] = static_cast<std::uint8_t>(0xa0 | value.size());
    } else {
      out_[at] = 0xd9;
      out_[at + 1] = static_cast<std::uint8_t>(value.size());
    }
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!value.empty()) std::memcpy(out_.data() + at + head, value.data(), value.size());
    return;
  }
  write_length(static_cast<std::uint32_t>(value.size()), 0xa0, 32, 0xd9, 0xda, 0xdb);
  put_bytes(value.data(), value.size());
}

// Binary data has no fix form, hence the base and limit of 0: an empty span is written as c4 00,
// two bytes.
void MsgpackWriter::write_bin(std::span<const std::uint8_t> value) {
  write_length(static_cast<std::uint32_t>(value.size()), 0, 0, 0xc4, 0xc5, 0xc6);
  put_bytes(value.data(), value.size());
}

// Takes values that are already encoded, for example the result of msgpack_bytes_as_array, and
// adds no head. The caller must pass whole values and count them in the header of the array or map
// around them.
void MsgpackWriter::write_written(std::span<const std::uint8_t> values) {
  put_bytes(values.data(), values.size());
}

// Writes the head alone. The caller must follow it with exactly `count` values; nothing here
// checks that, and a wrong count makes a reader take later values for elements, or elements for
// later values.
void MsgpackWriter::write_array_header(std::uint32_t count) {
  write_length(count, 0x90, 16, 0, 0xdc, 0xdd);
}

// `count` is the number of entries, so twice as many values must follow, each key directly before
// its value.
void MsgpackWriter::write_map_header(std::uint32_t count) {
  write_length(count, 0x80, 16, 0, 0xde, 0xdf);
}

// ---------------------------------------------------------------------------------------------
// Reader

namespace {

// Has no bounds check; decode_head confirms that the bytes are there before calling. The bytes 01
// 2c give 1 * 256 + 44 = 300.
std::uint64_t read_be(std::span<const std::uint8_t> bytes, std::size_t pos, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[pos + i];
  return value;
}

}  // namespace

// Decodes one marker and the fixed-size part behind it, moving only the `pos` it is given. Scalars
// are complete afterwards; for strings, binary and ext `pos` ends at the body, for arrays and maps
// at the first element. On failure `pos` may already be past the marker, so a caller that wants to
// stay at the value has to put it back.
MsgpackResult<MsgpackHead> MsgpackReader::decode_head(std::size_t& pos) const {
  if (pos >= bytes_.size()) return std::unexpected(msgpack_truncated());
  const std::uint8_t marker = bytes_[pos++];
  MsgpackHead head;
  // Compares with what is left instead of adding to `pos`, so the sum cannot overflow. `pos` is at
  // most the input's size here, so the subtraction cannot wrap.
  auto need = [&](int count) -> bool {
    return bytes_.size() - pos >= static_cast<std::size_t>(count);
  };
  auto take = [&](int count) {
    const std::uint64_t value = read_be(bytes_, pos, count);
    pos += count;
    return value;
  };
  // Reads the length without comparing it to the input. An announced length can thus be far larger
  // than the data; read_body finds that out for bodies, and running out of elements does for
  // arrays and maps.
  auto sized = [&](MsgpackType type, int count) -> MsgpackResult<MsgpackHead> {
    if (!need(count)) return std::unexpected(msgpack_truncated());
    head.type = type;
    head.length = static_cast<std::uint32_t>(take(count));
    return head;
  };
  auto uint = [&](int count, MsgpackIntWidth width) -> MsgpackResult<MsgpackHead> {
    if (!need(count)) return std::unexpected(msgpack_truncated());
    head.type = MsgpackType::uint;
    head.width = width;
    head.uint = take(count);
    return head;
  };
  auto sint = [&](int count, MsgpackIntWidth width) -> MsgpackResult<MsgpackHead> {
    if (!need(count)) return std::unexpected(msgpack_truncated());
    head.type = MsgpackType::sint;
    head.width = width;
    const std::uint64_t raw = take(count);
    const int shift = 64 - count * 8;
    // Moves the sign bit of the short number up to bit 63, then shifts back arithmetically to copy
    // it down. For the one byte f6 the shift is 56 and the result is -10; for 8 bytes the shift is
    // 0.
    head.sint = static_cast<std::int64_t>(raw << shift) >> shift;
    return head;
  };

  // The fix ranges are tested before the switch, which is left with the markers c0 to df. Their
  // value or length sits in the marker itself, so nothing more is read; `width` is not assigned
  // and keeps the default of MsgpackHead.
  if (marker <= 0x7f) {
    head.type = MsgpackType::uint;
    head.uint = marker;
    return head;
  }
  // Read as a signed byte, e0 to ff are -32 to -1.
  if (marker >= 0xe0) {
    head.type = MsgpackType::sint;
    head.sint = static_cast<std::int8_t>(marker);
    return head;
  }
  if ((marker & 0xf0) == 0x80) {
    head.type = MsgpackType::map;
    head.length = marker & 0x0f;
    return head;
  }
  if ((marker & 0xf0) == 0x90) {
    head.type = MsgpackType::array;
    head.length = marker & 0x0f;
    return head;
  }
  // Five bits of length, so 0 to 31: a5 announces 5 bytes. Maps and arrays above have four bits,
  // so 0 to 15.
  if ((marker & 0xe0) == 0xa0) {
    head.type = MsgpackType::str;
    head.length = marker & 0x1f;
    return head;
  }
  switch (marker) {
    case 0xc0:
      head.type = MsgpackType::nil;
      return head;
    case 0xc2:
    case 0xc3:
      head.type = MsgpackType::boolean;
      head.boolean = marker == 0xc3;
      return head;
    case 0xc4:
      return sized(MsgpackType::bin, 1);
    case 0xc5:
      return sized(MsgpackType::bin, 2);
    case 0xc6:
      return sized(MsgpackType::bin, 4);
    case 0xc7: {
      // The length comes before the ext type byte and does not count it. Stepping over that byte
      // leaves `pos` at the data, so that read_body with this length takes exactly the data. The
      // type itself is not kept.
      auto h = sized(MsgpackType::ext, 1);
      if (h && !need(1)) return std::unexpected(msgpack_truncated());
      if (h) ++pos;  // the ext type byte
      return h;
    }
    case 0xc8: {
      auto h = sized(MsgpackType::ext, 2);
      if (h && !need(1)) return std::unexpected(msgpack_truncated());
      if (h) ++pos;
      return h;
    }
    case 0xc9: {
      auto h = sized(MsgpackType::ext, 4);
      if (h && !need(1)) return std::unexpected(msgpack_truncated());
      if (h) ++pos;
      return h;
    }
    case 0xca: {
      if (!need(4)) return std::unexpected(msgpack_truncated());
      head.type = MsgpackType::float32;
      head.number = std::bit_cast<float>(static_cast<std::uint32_t>(take(4)));
      return head;
    }
    case 0xcb: {
      if (!need(8)) return std::unexpected(msgpack_truncated());
      head.type = MsgpackType::float64;
      head.number = std::bit_cast<double>(take(8));
      return head;
    }
    case 0xcc:
      return uint(1, MsgpackIntWidth::w8);
    case 0xcd:
      return uint(2, MsgpackIntWidth::w16);
    case 0xce:
      return uint(4, MsgpackIntWidth::w32);
    case 0xcf:
      return uint(8, MsgpackIntWidth::w64);
    case 0xd0:
      return sint(1, MsgpackIntWidth::w8);
    case 0xd1:
      return sint(2, MsgpackIntWidth::w16);
    case 0xd2:
      return sint(4, MsgpackIntWidth::w32);
    case 0xd3:
      return sint(8, MsgpackIntWidth::w64);
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8: {
      // fixext: a type byte, then 1, 2, 4, 8 or 16 data bytes
      if (!need(1)) return std::unexpected(msgpack_truncated());
      // Here the type byte follows the marker directly, as the length is implied by the marker.
      ++pos;
      head.type = MsgpackType::ext;
      // Each marker doubles the length: d4 gives 1, d6 gives 1 << 2 = 4 and d8 gives 16.
      head.length = 1u << (marker - 0xd4);
      return head;
    }
    case 0xd9:
      return sized(MsgpackType::str, 1);
    case 0xda:
      return sized(MsgpackType::str, 2);
    case 0xdb:
      return sized(MsgpackType::str, 4);
    case 0xdc:
      return sized(MsgpackType::array, 2);
    case 0xdd:
      return sized(MsgpackType::array, 4);
    case 0xde:
      return sized(MsgpackType::map, 2);
    case 0xdf:
      return sized(MsgpackType::map, 4);
    // Of all 256 markers only c1 gets here; the others are handled above.
    default:
      return std::unexpected(
          msgpack_error(MsgpackErrorKind::invalid_marker,
                        fmt::format("invalid MessagePack marker 0x{:02x}", marker)));
  }
}

// Returns a view into the input, not a copy, so it is valid only while the input bytes are. Must
// be called right after the head it belongs to, with that head's length. On a short input the
// position does not move.
MsgpackResult<std::span<const std::uint8_t>> MsgpackReader::read_body(std::uint32_t length) {
  if (bytes_.size() - pos_ < length) return std::unexpected(msgpack_truncated());
  auto body = bytes_.subspan(pos_, length);
  pos_ += length;
  return body;
}

// Takes one level from the budget; the caller gives it back with leave() after the last element. A
// container that fails midway returns without doing so, so to go on after a failure, restore a
// copy of the reader taken before it.
MsgpackResult<void> MsgpackReader::enter() {
  // A budget of N allows N - 1 nested levels: entering the N-th fails.
  if (depth_ <= 1) {
    return std::unexpected(
        msgpack_error(MsgpackErrorKind::depth_limit, "MessagePack nesting depth limit exceeded"));
  }
  --depth_;
  return {};
}

// Moves past one whole value, with everything nested in it, without keeping anything. The
// recursion is bounded because each container must first pass enter().
MsgpackResult<void> MsgpackReader::skip_value() {
  auto head = read_head();
  if (!head) return std::unexpected(head.error());
  switch (head->type) {
    case MsgpackType::str:
    case MsgpackType::bin:
    case MsgpackType::ext: {
      auto body = read_body(head->length);
      if (!body) return std::unexpected(body.error());
      return {};
    }
    case MsgpackType::array:
    case MsgpackType::map: {
      if (auto entered = enter(); !entered) return entered;
      // Each element takes at least one byte, so a damaged count ends at the end of the input.
      const std::uint64_t count =
          head->type == MsgpackType::map ? 2ULL * head->length : head->length;
      // The count is 64 bits wide because a map's length is doubled for keys and values:
      // 0xffffffff entries would not fit in 32 bits.
      for (std::uint64_t i = 0; i < count; ++i) {
        if (auto skipped = skip_value(); !skipped) return skipped;
      }
      leave();
      return {};
    }
    // The other types are held entirely in the head, which is already read.
    default:
      return {};
  }
}

// Finds the end of the next value by skipping it, then hands out a second reader over exactly
// those bytes, while this one stands behind them. A successful skip returns the levels it took, so
// the new reader has the same depth budget as if the value were read in place. The bytes are
// shared, not copied.
MsgpackResult<MsgpackReader> MsgpackReader::capture_value() {
  const std::size_t start = pos_;
  if (auto skipped = skip_value(); !skipped) return std::unexpected(skipped.error());
  return MsgpackReader(bytes_.subspan(start, pos_ - start), depth_);
}

// Builds the "found" part of error messages. Only strings use `body`; the other types are
// described from the head alone.
std::string msgpack_describe(const MsgpackHead& head, std::span<const std::uint8_t> body) {
  switch (head.type) {
    case MsgpackType::nil:
      return "nil";
    case MsgpackType::boolean:
      return fmt::format("boolean `{}`", head.boolean);
    case MsgpackType::uint:
      return fmt::format("integer `{}`", head.uint);
    case MsgpackType::sint:
      return fmt::format("integer `{}`", head.sint);
    case MsgpackType::float32:
    case MsgpackType::float64:
      return fmt::format("floating point `{}`", head.number);
    case MsgpackType::str:
      // The text is quoted only when the body is complete, at most 200 bytes and valid UTF-8;
      // otherwise the message just says "string". The {:?} format escapes quotes and control
      // characters, so odd input cannot break up the message.
      if (body.size() == head.length && body.size() <= 200) {
        const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
        if (text::is_valid_utf8(text)) return fmt::format("string {:?}", text);
      }
      return "string";
    case MsgpackType::bin:
      return "byte array";
    case MsgpackType::array:
      return "sequence";
    case MsgpackType::map:
      return "map";
    case MsgpackType::ext:
      return "extension value";
  }
  return "value";
}

// Limits what is reserved on the word of an announced length to 1 MiB: with 16 byte elements at
// most 1048576 / 16 = 65536 of them. This is only a starting capacity, and the container still
// grows if more elements really arrive. A zero element size counts as 1 to avoid dividing by zero.
std::size_t msgpack_reserve_count(std::uint32_t announced, std::size_t element_size) {
  const std::size_t cap = (std::size_t{1} << 20) / (element_size == 0 ? 1 : element_size);
  return announced < cap ? announced : cap;
}

// Allows a larger reservation when `remaining` supports it. With 16 byte elements and 500000
// announced, a `remaining` of 300000 gives 300000, while 1000 gives the small cap, 65536. The
// result is never more than announced, nor more than 16 MiB worth of elements, except that an
// announced count within the small cap is returned as it is.
std::size_t msgpack_reserve_count(std::uint32_t announced, std::size_t element_size,
                                  std::size_t remaining) {
  const std::size_t size = element_size == 0 ? 1 : element_size;
  const std::size_t small_cap = (std::size_t{1} << 20) / size;
  if (announced <= small_cap) return announced;
  const std::size_t cap = std::min((std::size_t{16} << 20) / size, remaining);
  return std::max(small_cap, std::min<std::size_t>(announced, cap));
}

// ---------------------------------------------------------------------------------------------
// Value readers

namespace {

// A view of the same bytes with no UTF-8 check; callers that need valid text check it themselves.
std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// The description of the next value, for errors about it.
MsgpackResult<std::string> msgpack_describe_next(MsgpackReader& reader) {
  // Leaves the reader where it is: the head is peeked, and a string's body is read from a copy.
  // Only a string needs its body, so a cut-off string fails here while a cut-off binary value is
  // still described as "byte array".
  auto head = reader.peek_head();
  if (!head) return std::unexpected(head.error());
  if (head->type == MsgpackType::str) {
    MsgpackReader copy = reader;
    // The head was peeked above, so reading it again cannot fail.
    (void)copy.read_head();
    auto body = copy.read_body(head->length);
    if (!body) return std::unexpected(body.error());
    return msgpack_describe(*head, *body);
  }
  return msgpack_describe(*head);
}

namespace {

// The failure `make(description)` about the value `before` points at, the description made
// only now that it is needed. When that value cannot even be described (its bytes end early),
// the failure is that, and the reader is put back at the value, as if nothing had been read.
template <class T, class MakeError>
MsgpackResult<T> described_failure(MsgpackReader& reader, const MsgpackReader& before,
                                   MakeError&& make) {
  // `before` must be a copy taken ahead of the head, since the description is read again from
  // there. When it succeeds, `reader` stays wherever the caller has read to, which is past the
  // head.
  MsgpackReader probe = before;
  auto desc = msgpack_describe_next(probe);
  if (!desc) {
    reader = before;
    return std::unexpected(desc.error());
  }
  return std::unexpected(make(*desc));
}

// The failure of a head that does not decode; the reader stays at the value.
template <class T>
MsgpackResult<T> undecodable_head(MsgpackReader& reader, const MsgpackReader& before,
                                  MsgpackError error) {
  reader = before;
  return std::unexpected(std::move(error));
}

}  // namespace

// Accepts binary data as well as strings, as long as the bytes are UTF-8. Returns a copy, so the
// result does not depend on the input's lifetime. Failures do not put the reader back.
MsgpackResult<std::string> msgpack_read_text(MsgpackReader& reader, std::string_view expected) {
  auto head = reader.read_head();
  if (!head) return std::unexpected(head.error());
  if (head->type == MsgpackType::str || head->type == MsgpackType::bin) {
    auto body = reader.read_body(head->length);
    if (!body) return std::unexpected(body.error());
    const std::string_view text = as_chars(*body);
    if (!text::is_valid_utf8(text)) {
      // Binary data that is not text counts as the wrong type, whereas a string with bad bytes has
      // the right type and gets invalid_utf8.
      if (head->type == MsgpackType::bin)
        return std::unexpected(msgpack_invalid_type("byte array", expected));
      return std::unexpected(
          msgpack_error(MsgpackErrorKind::invalid_utf8, "invalid UTF-8 in MessagePack string"));
    }
    return std::string(text);
  }
  if (head->type == MsgpackType::array || head->type == MsgpackType::map ||
      head->type == MsgpackType::ext) {
    return std::unexpected(msgpack_invalid_type(msgpack_describe(*head), expected));
  }
  return std::unexpected(msgpack_invalid_type(msgpack_describe(*head), expected));
}

// `max` is inclusive and the encoded width does not matter. With a max of 255, cc ff gives 255 and
// d0 05 gives 5, while cd 01 00 (256) and d0 ff (-1) are invalid values. Anything that is not an
// integer, floats included, is an invalid type.
MsgpackResult<std::uint64_t> msgpack_read_uint(MsgpackReader& reader, std::uint64_t max,
                                               std::string_view expected) {
  const MsgpackReader before = reader;
  auto head = reader.read_head();
  if (!head) return undecodable_head<std::uint64_t>(reader, before, head.error());
  auto invalid_value = [&](const std::string& desc) {
    return msgpack_invalid_value(desc, expected);
  };
  if (head->type == MsgpackType::uint) {
    if (head->uint > max) return described_failure<std::uint64_t>(reader, before, invalid_value);
    return head->uint;
  }
  if (head->type == MsgpackType::sint) {
    // The sign is tested first because the cast turns -1 into the largest 64 bit number, which
    // would pass when `max` is that large.
    if (head->sint < 0 || static_cast<std::uint64_t>(head->sint) > max) {
      return described_failure<std::uint64_t>(reader, before, invalid_value);
    }
    return static_cast<std::uint64_t>(head->sint);
  }
  // Moves the reader past the whole value although the call fails. Elements of an array or map are
  // not skipped; for those only the head is consumed.
  if (head->type == MsgpackType::str || head->type == MsgpackType::bin ||
      head->type == MsgpackType::ext) {
    // Skips the unread body; a short buffer fails the next read instead.
    (void)reader.read_body(head->length);
  }
  return described_failure<std::uint64_t>(
      reader, before, [&](const std::string& desc) { return msgpack_invalid_type(desc, expected); });
}

// Integers 0 and 1 are not taken as booleans. On a mismatch only the head has been consumed, so a
// body or elements are still ahead of the reader.
MsgpackResult<bool> msgpack_read_bool(MsgpackReader& reader) {
  const MsgpackReader before = reader;
  auto head = reader.read_head();
  if (!head) return undecodable_head<bool>(reader, before, head.error());
  if (head->type == MsgpackType::boolean) return head->boolean;
  return described_failure<bool>(reader, before, [](const std::string& desc) {
    return msgpack_invalid_type(desc, "a boolean");
  });
}

// Has three outcomes: true when a nil was consumed, false when another value is next and still
// unread, and an error when the head does not decode. After false the caller can read the value
// from the same reader.
MsgpackResult<bool> msgpack_take_nil(MsgpackReader& reader) {
  auto head = reader.peek_head();
  if (!head) return std::unexpected(head.error());
  if (head->type != MsgpackType::nil) return false;
  // The head was peeked above, so reading it cannot fail.
  (void)reader.read_head();
  return true;
}

// Builds the JSON value recursively, with enter() bounding the depth. A failure at any level drops
// what was built and leaves the reader where it stopped.
MsgpackResult<nlohmann::json> msgpack_read_json(MsgpackReader& reader) {
  auto head = reader.read_head();
  if (!head) return std::unexpected(head.error());
  switch (head->type) {
    case MsgpackType::nil:
      return nlohmann::json(nullptr);
    case MsgpackType::boolean:
      return nlohmann::json(head->boolean);
    case MsgpackType::uint:
      return nlohmann::json(head->uint);
    case MsgpackType::sint:
      // Stored as unsigned so that 5 has the same JSON number type whether it came as 05 or as d0
      // 05.
      if (head->sint >= 0) return nlohmann::json(static_cast<std::uint64_t>(head->sint));
      return nlohmann::json(head->sint);
    case MsgpackType::float32:
    case MsgpackType::float64:
      // JSON has no NaN or infinity, so these become null, and writing the result back gives a
      // nil.
      if (!std::isfinite(head->number)) return nlohmann::json(nullptr);
      return nlohmann::json(head->number);
    case MsgpackType::str: {
      auto body = reader.read_body(head->length);
      if (!body) return std::unexpected(body.error());
      if (!text::is_valid_utf8(as_chars(*body))) {
        return std::unexpected(
            msgpack_error(MsgpackErrorKind::invalid_utf8, "invalid UTF-8 in MessagePack string"));
      }
      return nlohmann::json(std::string(as_chars(*body)));
    }
    case MsgpackType::bin:
    case MsgpackType::ext:
      return std::unexpected(msgpack_invalid_type(msgpack_describe(*head), "any valid JSON value"));
    case MsgpackType::array: {
      if (auto entered = reader.enter(); !entered) return std::unexpected(entered.error());
      nlohmann::json array = nlohmann::json::array();
      // The announced length is not yet backed by data, so the reservation goes through the 1 MiB
      // cap.
      array.get_ref<nlohmann::json::array_t&>().reserve(
          msgpack_reserve_count(head->length, sizeof(nlohmann::json)));
      for (std::uint32_t i = 0; i < head->length; ++i) {
        auto element = msgpack_read_json(reader);
        if (!element) return std::unexpected(element.error());
        array.push_back(std::move(*element));
      }
      reader.leave();
      return array;
    }
    case MsgpackType::map: {
      if (auto entered = reader.enter(); !entered) return std::unexpected(entered.error());
      nlohmann::json object = nlohmann::json::object();
      for (std::uint32_t i = 0; i < head->length; ++i) {
        // Keys must be text; an integer key, which other MessagePack maps may have, fails with "a
        // string key".
        auto key = msgpack_read_text(reader, "a string key");
        if (!key) return std::unexpected(key.error());
        auto value = msgpack_read_json(reader);
        if (!value) return std::unexpected(value.error());
        // A repeated key overwrites the earlier value: for "a" as 1 and then 2 the object holds 2.
        object[*key] = std::move(*value);
      }
      reader.leave();
      return object;
    }
  }
  return std::unexpected(msgpack_invalid_type("value", "any valid JSON value"));
}

// Checks before writing, so on failure nothing of this text is in the output. `field` serves only
// to name the text in the message.
MsgpackResult<void> msgpack_write_text(MsgpackWriter& writer, std::string_view text,
                                       std::string_view field) {
  if (!text::is_valid_utf8(text)) {
    return std::unexpected(msgpack_error(MsgpackErrorKind::unencodable,
                                         fmt::format("`{}` is not valid UTF-8", field)));
  }
  writer.write_str(text);
  return {};
}

// Integers get their shortest form and floats are always written as 64 bit, so 1.0 stays a float
// when read back. If a nested value fails, the header and the elements before it are already in
// the output, and the caller has to discard them.
MsgpackResult<void> msgpack_write_json(MsgpackWriter& writer, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
      writer.write_nil();
      return {};
    case Type::boolean:
      writer.write_bool(value.get<bool>());
      return {};
    case Type::number_unsigned:
      writer.write_uint(value.get<std::uint64_t>());
      return {};
    case Type::number_integer:
      writer.write_int(value.get<std::int64_t>());
      return {};
    case Type::number_float:
      writer.write_float64(value.get<double>());
      return {};
    case Type::string:
      return msgpack_write_text(writer, value.get_ref<const std::string&>(), "JSON string");
    case Type::array: {
      const auto& array = value.get_ref<const nlohmann::json::array_t&>();
      writer.write_array_header(static_cast<std::uint32_t>(array.size()));
      for (const auto& element : array) {
        if (auto written = msgpack_write_json(writer, element); !written) return written;
      }
      return {};
    }
    case Type::object: {
      // The members in the object's own (sorted) order, read from its map directly.
      const auto& object = value.get_ref<const nlohmann::json::object_t&>();
      writer.write_map_header(static_cast<std::uint32_t>(object.size()));
      for (const auto& [key, element] : object) {
        if (auto written = msgpack_write_text(writer, key, "JSON object key"); !written) {
          return written;
        }
        if (auto written = msgpack_write_json(writer, element); !written) return written;
      }
      return {};
    }
    // Neither has an encoding here; both leave the switch for the error below.
    case Type::binary:
    case Type::discarded:
      break;
  }
  return std::unexpected(msgpack_error(MsgpackErrorKind::unencodable,
                                       "binary JSON value has no MessagePack form here"));
}

// Reads a record key given either as a name or as the field's position. The name's bytes are
// copied without a UTF-8 check, and whether the key matches a field is left to
// msgpack_match_field.
MsgpackResult<MsgpackFieldKey> msgpack_read_field_key(MsgpackReader& reader, bool all_uint_widths) {
  const MsgpackReader before = reader;
  auto head = reader.read_head();
  if (!head) return undecodable_head<MsgpackFieldKey>(reader, before, head.error());
  MsgpackFieldKey key;
  if (head->type == MsgpackType::str || head->type == MsgpackType::bin) {
    auto body = reader.read_body(head->length);
    if (!body) {
      // A str too short to describe was never read; a bin's head was.
      if (head->type == MsgpackType::str) reader = before;
      return std::unexpected(body.error());
    }
    key.name.assign(as_chars(*body));
    return key;
  }
  // Without `all_uint_widths` the 16 and 32 bit forms are refused: index 3 is accepted as 03, cc
  // 03 or the 64 bit form, but cd 00 03 is an invalid type. Signed forms such as d0 03 are refused
  // in both modes.
  if (head->type == MsgpackType::uint &&
      (all_uint_widths || head->width == MsgpackIntWidth::fix ||
       head->width == MsgpackIntWidth::w8 || head->width == MsgpackIntWidth::w64)) {
    key.is_index = true;
    key.index = head->uint;
    return key;
  }
  return described_failure<MsgpackFieldKey>(reader, before, [](const std::string& desc) {
    return msgpack_invalid_type(desc, "field identifier");
  });
}

// No match is an empty result, not an error, for an index past the end as well as for a strange
// name; the caller decides what an unknown field means.
std::optional<std::size_t> msgpack_match_field(const MsgpackFieldKey& key,
                                               std::span<const std::string_view> fields) {
  if (key.is_index) {
    // Compared in 64 bits before the cast, so a huge index cannot be narrowed into range.
    if (key.index < fields.size()) return static_cast<std::size_t>(key.index);
    return std::nullopt;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] == key.name) return i;
  }
  return std::nullopt;
}

// Returns the variant's position in `names`, so the order of that list matters to data that uses
// indices. Unlike an unknown record field, an unknown variant is an error.
MsgpackResult<std::size_t> msgpack_read_variant_identifier(
    MsgpackReader& reader, std::span<const std::string_view> names) {
  const MsgpackReader before = reader;
  auto head = reader.read_head();
  if (!head) return undecodable_head<std::size_t>(reader, before, head.error());
  if (head->type == MsgpackType::str || head->type == MsgpackType::bin) {
    auto body = reader.read_body(head->length);
    if (!body) {
      // A str too short to describe was never read; a bin's head was.
      if (head->type == MsgpackType::str) reader = before;
      return std::unexpected(body.error());
    }
    // Views the input; the error message below copies it while the input is still there.
    const std::string_view name = as_chars(*body);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::unexpected(msgpack_unknown_variant(name, names));
  }
  if (head->type == MsgpackType::uint) {
    // Every unsigned width is accepted here. With three names, 2 is the last valid index and 3
    // fails with "variant index 0 <= i < 3".
    if (head->uint < names.size()) return static_cast<std::size_t>(head->uint);
    return described_failure<std::size_t>(reader, before, [&](const std::string& desc) {
      return msgpack_invalid_value(desc, fmt::format("variant index 0 <= i < {}", names.size()));
    });
  }
  // Skips the ext body; a short buffer fails the next read instead.
  if (head->type == MsgpackType::ext) (void)reader.read_body(head->length);
  return described_failure<std::size_t>(reader, before, [](const std::string& desc) {
    return msgpack_invalid_type(desc, "variant identifier");
  });
}

// Accepts two forms: the bare identifier, or a map of one entry with the identifier as key and nil
// as value. The map takes no level from the depth budget, since its only value must be a nil and
// nothing nested is read.
MsgpackResult<std::size_t> msgpack_read_unit_enum(MsgpackReader& reader,
                                                  std::span<const std::string_view> names,
                                                  std::string_view enum_name) {
  auto head = reader.peek_head();
  if (!head) return std::unexpected(head.error());
  if (head->type == MsgpackType::map) {
    // The head was peeked above, so reading it cannot fail.
    (void)reader.read_head();
    if (head->length != 1) return std::unexpected(msgpack_map_length_mismatch(head->length));
    auto variant = msgpack_read_variant_identifier(reader, names);
    if (!variant) return variant;
    const MsgpackReader before = reader;
    // Only peeks: a head that does not decode fails here as its description would.
    auto nil = msgpack_take_nil(reader);
    if (!nil) return std::unexpected(nil.error());
    // msgpack_take_nil has consumed nothing in this case, so the reader still stands at the value
    // that should have been nil.
    if (!*nil) {
      return described_failure<std::size_t>(reader, before, [](const std::string& desc) {
        return msgpack_invalid_type(desc, "unit variant");
      });
    }
    return variant;
  }
  if (head->type == MsgpackType::str || head->type == MsgpackType::bin ||
      head->type == MsgpackType::uint) {
    return msgpack_read_variant_identifier(reader, names);
  }
  // Only peeked so far, so after this failure the reader is still at the value, unlike after a
  // wrong map length.
  auto desc = msgpack_describe_next(reader);
  if (!desc) return std::unexpected(desc.error());
  return std::unexpected(msgpack_invalid_type(*desc, enum_name));
}

std::vector<std::uint8_t> msgpack_bytes_as_array(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out;
  // Each byte takes one encoded byte below 128 and two from there on, and the head at most 5, so
  // the output never outgrows this. The bytes 01 ff become 92 01 cc ff.
  out.reserve(bytes.size() * 2 + 5);
  MsgpackWriter writer(out);
  writer.write_array_header(static_cast<std::uint32_t>(bytes.size()));
  for (const std::uint8_t byte : bytes) writer.write_uint(byte);
  return out;
}

// `index` must be a valid field position, as it is not checked. The first mark of a field succeeds
// and each later one reports the duplicate by name.
MsgpackResult<void> MsgpackSeenFields::mark(std::size_t index) {
  if (seen_[index]) return std::unexpected(msgpack_duplicate_field(names_[index]));
  seen_[index] = true;
  return {};
}

// Has three outcomes: an error when the key cannot be read, a field index, or empty for a key that
// matches nothing. In the last two the key's value is still unread, so the caller must read or
// skip it before the next key.
MsgpackResult<std::optional<std::size_t>> msgpack_read_record_key(MsgpackReader& reader,
                                                                  const MsgpackRecordShape& shape) {
  auto key = msgpack_read_field_key(reader, shape.all_uint_key_widths);
  if (!key) return std::unexpected(key.error());
  if (auto index = msgpack_match_field(*key, shape.fields)) return index;
  // Aliases apply to names only and come after the real field names, so an alias equal to a field
  // name has no effect. An alias yields the index of its field, so marking both in
  // MsgpackSeenFields reports a duplicate.
  if (!key->is_index) {
    for (const auto& alias : shape.aliases) {
      if (alias.name == key->name) return std::optional<std::size_t>(alias.index);
    }
  }
  return std::optional<std::size_t>();
}

MsgpackError msgpack_absent_field_error(const MsgpackRecordRead& read,
                                        const MsgpackRecordShape& shape, std::size_t index,
                                        std::string_view expected_with_length) {
  // A record read by position has no names to miss; it simply ended too early, so the error gives
  // the count found. `index` matters only for the map form and must be within shape.fields.
  if (read.positional) return msgpack_invalid_length(read.count, expected_with_length);
  return msgpack_missing_field(shape.fields[index]);
}

}  // namespace velmiros::document
