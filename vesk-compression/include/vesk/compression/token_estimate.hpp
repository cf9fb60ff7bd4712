// The token estimate used throughout compression and the context compiler.
#pragma once

#include <cstdint>
#include <string_view>

namespace vesk::compression {

// Bytes of UTF-8 text per token, the one ratio of every estimate.
inline constexpr std::uint64_t kBytesPerToken = 4;

// The tokens of `bytes` of text, rounded down: the estimate of a sum of texts (a history, a
// prompt's parts), where a part's remainder is not counted on its own.
constexpr std::uint64_t tokens_of_bytes(std::uint64_t bytes) {
  return bytes / kBytesPerToken;
}

// The tokens of one text of `bytes` bytes: bytes / 4 + 1, so that no text counts as nothing.
constexpr std::uint64_t estimate_tokens_of_bytes(std::uint64_t bytes) {
  return tokens_of_bytes(bytes) + 1;
}

// UTF-8 bytes / 4 + 1.
constexpr std::uint64_t estimate_tokens(std::string_view text) {
  return estimate_tokens_of_bytes(text.size());
}

}  // namespace vesk::compression
