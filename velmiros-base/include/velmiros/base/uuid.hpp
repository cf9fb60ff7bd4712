// UUIDs: random version-4 and time-ordered version-7 generation, strict parsing of the
// hyphenated form and the two text forms the system writes.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmiros::base {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  bool is_nil() const;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// A fresh random (version 4, RFC 4122 variant) UUID from the operating system's secure source.
Uuid new_uuid_v4();

// A fresh time-ordered (version 7, RFC 9562) UUID: the Unix time in milliseconds in its first
// 48 bits, then 74 random bits from the same source. Ids made in later milliseconds sort after
// earlier ones, bytes and text alike, so an index on a table's ids grows at its end and a write
// touches the index's last pages rather than any of them. Its first digits tell when it was
// made: never for a secret or a token, nor for ids shown by their first digits.
Uuid new_uuid_v7();

// Reads the hyphenated 36-character form (8-4-4-4-12 hex digits, either letter case). Any other
// shape (no hyphens, braces, "urn:uuid:", blanks) is refused.
std::optional<Uuid> parse_uuid(std::string_view text);

// Reads the forms stored rows may hold: hyphenated, the 32-digit simple form, the hyphenated
// form in braces, and "urn:uuid:" followed by the hyphenated form.
std::optional<Uuid> parse_uuid_any_form(std::string_view text);

// True when `text` is a UUID in the hyphenated form above.
inline bool is_valid_uuid_text(std::string_view text) {
  return parse_uuid(text).has_value();
}

// "0f8e3c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b": hyphenated, lower case.
std::string to_string(const Uuid& uuid);

// The same text held in place, for one that is only read where it is made (bound to a
// statement, compared, looked up): no allocation, where a turn would make dozens.
class UuidText {
 public:
  explicit UuidText(const Uuid& uuid);
  std::string_view view() const { return {chars_.data(), chars_.size()}; }
  operator std::string_view() const { return view(); }

 private:
  std::array<char, 36> chars_;
};

// "0f8e3c1a5b6d4e7f8a9b0c1d2e3f4a5b": 32 lower-case hex digits.
std::string to_simple_string(const Uuid& uuid);

}  // namespace velmiros::base

template <>
struct std::hash<velmiros::base::Uuid> {
  std::size_t operator()(const velmiros::base::Uuid& uuid) const noexcept {
    std::size_t h = 0;
    for (auto byte : uuid.bytes) h = h * 131 + byte;
    return h;
  }
};
