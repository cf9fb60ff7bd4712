// Stored forms of the main database: timestamps, ids, typed cells and JSON text.
#include "velmiros/memory/stored_values.hpp"

#include <chrono>

#include <fmt/format.h>

#include "velmiros/base/sqlite.hpp"
#include "velmiros/types/json_text.hpp"

namespace velmiros::memory {
namespace {

// Converts between values in memory and the forms the database columns hold. The strict cell
// readers compare the column's type first and return an error naming the column on a mismatch; the
// optional ones take NULL as an empty value as well, and the lenient ones turn a mismatch into
// nothing. Timestamps are written as UTC text, ids are read in several spellings, and JSON is
// parsed and written with failures returned as text. The functions share no state, and the cell
// readers need a statement that stands on a row.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Names the type the cell really has, read from the row itself, so it must be built while the
// statement still stands on that row.
MemoryError column_type_error(const base::Statement& row, int index) {
  return MemoryError::memory(fmt::format("Invalid column type {} at index: {}, name: {}",
                                         base::column_type_name(row.column_type(index)), index,
                                         row.column_name(index)));
}

}  // namespace

std::string db_timestamp(base::TimePoint time) {
  using namespace std::chrono;
  // Rounding down rather than towards zero keeps the remainder non-negative before 1970 too: -0.25
  // s becomes second -1 plus 750000000 ns, written ".750".
  auto seconds = floor<std::chrono::seconds>(time);
  auto nanos = duration_cast<nanoseconds>(time - seconds).count();
  std::string text = base::format_rfc3339(seconds, base::SecondsFraction::none);
  text.pop_back();  // the "Z"
  if (nanos != 0) {
    // Takes the shortest of 3, 6 or 9 digits that loses nothing: 250000000 ns gives ".250",
    // 250500000 gives ".250500" and 1 gives ".000000001".
    if (nanos % 1000000 == 0) {
      text += fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      text += fmt::format(".{:06}", nanos / 1000);
    } else {
      text += fmt::format(".{:09}", nanos);
    }
  }
  // "+" sorts before "." and before the digits, so within one second texts of different widths
  // still compare in time order, byte by byte: "+00:00", then ".250+00:00", then ".250500+00:00".
  return text + "+00:00";
}

std::string now_db_timestamp() {
  return db_timestamp(std::chrono::system_clock::now());
}

// Accepts 32 bare digits or the 36-character hyphenated form; the "urn:uuid:" prefix and the
// braces are taken off only around the latter. Positions in the errors count from 1 within what is
// left after that, while the length error gives the size of the whole text.
std::expected<base::Uuid, std::string> parse_stored_uuid(std::string_view text) {
  std::string_view body = text;
  if (body.size() == 45 && body.starts_with("urn:uuid:")) {
    body.remove_prefix(9);
  } else if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, 36);
  }
  bool hyphenated = body.size() == 36;
  if (!hyphenated && body.size() != 32) {
    return std::unexpected(
        fmt::format("invalid UUID length: expected 32 or 36 characters, found {}", text.size()));
  }
  base::Uuid uuid;
  std::size_t digit = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    // The hyphens of the 8-4-4-4-12 grouping are skipped without advancing `digit`, so both forms
    // end at 32 digits. In the bare form a hyphen fails as an invalid digit.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') {
        return std::unexpected(fmt::format("invalid UUID: expected '-' at position {}", i + 1));
      }
      continue;
    }
    int value = hex_digit(c);
    if (value < 0) {
      return std::unexpected(fmt::format("invalid UUID: invalid character at position {}", i + 1));
    }
    auto& byte = uuid.bytes[digit / 2];
    // The high half comes first and overwrites the byte, the low half is merged into it: "4f"
    // gives 0x40, then 0x4f.
    byte = static_cast<std::uint8_t>(digit % 2 == 0 ? value << 4 : byte | value);
    ++digit;
  }
  return uuid;
}

MemoryResult<std::string> cell_text(const base::Statement& row, int index) {
  if (row.column_type(index) != base::ColumnType::Text) {
    return std::unexpected(column_type_error(row, index));
  }
  return row.column_text(index);
}

MemoryResult<std::string> cell_blob(const base::Statement& row, int index) {
  if (row.column_type(index) != base::ColumnType::Blob) {
    return std::unexpected(column_type_error(row, index));
  }
  return row.column_blob(index);
}

MemoryResult<std::int64_t> cell_integer(const base::Statement& row, int index) {
  if (row.column_type(index) != base::ColumnType::Integer) {
    return std::unexpected(column_type_error(row, index));
  }
  return row.column_int64(index);
}

// An Integer cell counts as a real too, since SQLite can keep a whole number such as 3 as an
// integer.
MemoryResult<double> cell_real(const base::Statement& row, int index) {
  auto type = row.column_type(index);
  if (type != base::ColumnType::Float && type != base::ColumnType::Integer) {
    return std::unexpected(column_type_error(row, index));
  }
  return row.column_double(index);
}

// Two levels of result: NULL is a success holding nothing, while a number or a blob is an error.
MemoryResult<std::optional<std::string>> cell_optional_text(const base::Statement& row, int index) {
  auto type = row.column_type(index);
  if (type == base::ColumnType::Null) return std::optional<std::string>();
  if (type != base::ColumnType::Text) return std::unexpected(column_type_error(row, index));
  return std::optional<std::string>(row.column_text(index));
}

MemoryResult<std::optional<std::int64_t>> cell_optional_integer(const base::Statement& row,
                                                                int index) {
  auto type = row.column_type(index);
  if (type == base::ColumnType::Null) return std::optional<std::int64_t>();
  if (type != base::ColumnType::Integer) return std::unexpected(column_type_error(row, index));
  return std::optional<std::int64_t>(row.column_int64(index));
}

std::optional<std::string> lenient_text(const base::Statement& row, int index) {
  if (row.column_type(index) != base::ColumnType::Text) return std::nullopt;
  return row.column_text(index);
}

std::optional<std::int64_t> lenient_integer(const base::Statement& row, int index) {
  if (row.column_type(index) != base::ColumnType::Integer) return std::nullopt;
  return row.column_int64(index);
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > bytes.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each following byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // `kSmallest` is indexed by the sequence's length. C0 AF decodes to 0x2F, below the 0x80 that
    // two bytes must reach, and is refused.
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

std::expected<nlohmann::json, std::string> parse_json_document(std::string_view text) {
  auto parsed = types::parse_json(text);
  if (!parsed) return std::unexpected(parsed.error().json_text());
  return types::to_json(*parsed);
}

// `dump` throws for a string that is not valid UTF-8; the exception ends here and its text becomes
// the error.
std::expected<std::string, std::string> compact_json(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace velmiros::memory
