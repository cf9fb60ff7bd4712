// UUID generation from the system's random source, read a few hundred bytes at a time, and
// from the clock for the time-ordered ids.
#include "velmiros/base/uuid.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "velmiros/base/time.hpp"

namespace velmiros::base {
namespace {

// Each byte's value as a hex digit (either case), -1 for any other byte.
constexpr auto kHexValues = [] {
  std::array<std::int8_t, 256> values{};
  for (int c = 0; c < 256; ++c) {
    values[c] = c >= '0' && c <= '9'   ? static_cast<std::int8_t>(c - '0')
                : c >= 'a' && c <= 'f' ? static_cast<std::int8_t>(c - 'a' + 10)
                : c >= 'A' && c <= 'F' ? static_cast<std::int8_t>(c - 'A' + 10)
                                       : std::int8_t{-1};
  }
  return values;
}();

// Each byte's two lower-case hex digits.
constexpr auto kHexPairs = [] {
  constexpr char digits[] = "0123456789abcdef";
  std::array<std::array<char, 2>, 256> pairs{};
  for (int b = 0; b < 256; ++b) pairs[b] = {digits[b >> 4], digits[b & 0x0F]};
  return pairs;
}();

// Where each byte's two digits begin in the hyphenated text (8-4-4-4-12).
constexpr std::array<std::uint8_t, 16> kDigitsAt = {0,  2,  4,  6,  9,  11, 14, 16,
                                                    19, 21, 24, 26, 28, 30, 32, 34};

// The 36 or 32 digits (with or without hyphens) written at `text`.
void write_hex_text(char* text, const Uuid& uuid, bool hyphens) {
  for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
    std::memcpy(text + (hyphens ? kDigitsAt[i] : 2 * i), kHexPairs[uuid.bytes[i]].data(), 2);
  }
  if (hyphens) text[8] = text[13] = text[18] = text[23] = '-';
}

std::string hex_text(const Uuid& uuid, bool hyphens) {
  std::string out;
  const std::size_t size = hyphens ? 36 : 32;
  // The count written, not the size handed in: g++ 12's library hands in the capacity it made.
  out.resize_and_overwrite(size, [&](char* text, std::size_t) {
    write_hex_text(text, uuid, hyphens);
    return size;
  });
  return out;
}

}  // namespace

bool Uuid::is_nil() const {
  return std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; });
}

namespace {

// Raised in a child after fork, so that it never hands out the bytes its parent also holds.
std::atomic<unsigned> fork_generation{0};

// Random bytes from the kernel's source, fetched for 32 identifiers at once; each byte is
// handed out once.
class RandomBytes {
 public:
  void take(std::uint8_t* out, std::size_t count) {
    const unsigned generation = fork_generation.load(std::memory_order_relaxed);
    if (generation != generation_) {
      generation_ = generation;
      used_ = sizeof bytes_;
    }
    if (sizeof bytes_ - used_ < count) refill();
    std::memcpy(out, bytes_ + used_, count);
    std::memset(bytes_ + used_, 0, count);
    used_ += count;
  }

 private:
  void refill() {
    static const bool registered = [] {
      ::pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1); });
      return true;
    }();
    (void)registered;  // only the registration matters, made by the first refill
    std::size_t filled = 0;
    while (filled < sizeof bytes_) {
      const ssize_t got = ::getrandom(bytes_ + filled, sizeof bytes_ - filled, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error("the secure random source failed");
      }
      filled += static_cast<std::size_t>(got);
    }
    used_ = 0;
  }

  std::uint8_t bytes_[512];
  std::size_t used_ = sizeof bytes_;
  unsigned generation_ = 0;
};

// One per thread, shared by both kinds of id.
RandomBytes& thread_random_bytes() {
  thread_local RandomBytes source;
  return source;
}

}  // namespace

Uuid new_uuid_v4() {
  Uuid uuid;
  thread_random_bytes().take(uuid.bytes.data(), uuid.bytes.size());
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);  // version 4
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return uuid;
}

Uuid new_uuid_v7() {
  // A clock set before 1970 gives the first millisecond rather than a wrapped time.
  const auto time = static_cast<std::uint64_t>(std::max<std::int64_t>(now_unix_millis(), 0));
  Uuid uuid;
  for (int i = 0; i < 6; ++i) uuid.bytes[i] = static_cast<std::uint8_t>(time >> (40 - 8 * i));
  thread_random_bytes().take(uuid.bytes.data() + 6, uuid.bytes.size() - 6);
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x70);  // version 7
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return uuid;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return std::nullopt;
  }
  Uuid uuid;
  int refused = 0;  // negative once any digit is not one
  for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
    const int high = kHexValues[static_cast<unsigned char>(text[kDigitsAt[i]])];
    const int low = kHexValues[static_cast<unsigned char>(text[kDigitsAt[i] + 1])];
    refused |= high | low;
    uuid.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  if (refused < 0) return std::nullopt;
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
      const int high = kHexValues[static_cast<unsigned char>(text[2 * i])];
      const int low = kHexValues[static_cast<unsigned char>(text[2 * i + 1])];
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

UuidText::UuidText(const Uuid& uuid) {
  write_hex_text(chars_.data(), uuid, true);
}

std::string to_simple_string(const Uuid& uuid) {
  return hex_text(uuid, false);
}

}  // namespace velmiros::base
