// UUID generation on Boost.UUID's generator that draws straight from the system's random source.
#include "velmiros/base/uuid.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include <algorithm>
#include <cstring>

namespace velmiros::base {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kHexDigits[] = "0123456789abcdef";

std::string hex_text(const Uuid& uuid, bool hyphens) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out += '-';
    out += kHexDigits[uuid.bytes[i] >> 4];
    out += kHexDigits[uuid.bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace

bool Uuid::is_nil() const {
  return std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; });
}

Uuid new_uuid_v4() {
  thread_local boost::uuids::random_generator_pure generator;
  boost::uuids::uuid fresh = generator();
  Uuid uuid;
  std::memcpy(uuid.bytes.data(), fresh.data, uuid.bytes.size());
  return uuid;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid uuid;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int high = hex_value(text[i]);
    int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    uuid.bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return uuid;
}

std::optional<Uuid> parse_uuid_any_form(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == 45 && text.substr(0, kUrn.size()) == kUrn) {
    return parse_uuid(text.substr(kUrn.size()));
  }
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return parse_uuid(text.substr(1, 36));
  }
  if (text.size() == 32) {
    Uuid uuid;
    for (std::size_t i = 0; i < 16; ++i) {
      int high = hex_value(text[2 * i]);
      int low = hex_value(text[2 * i + 1]);
      if (high < 0 || low < 0) return std::nullopt;
      uuid.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return uuid;
  }
  return parse_uuid(text);
}

std::string to_string(const Uuid& uuid) {
  return hex_text(uuid, true);
}

std::string to_simple_string(const Uuid& uuid) {
  return hex_text(uuid, false);
}

}  // namespace velmiros::base
