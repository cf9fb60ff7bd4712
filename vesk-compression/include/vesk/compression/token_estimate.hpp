// The token estimate used throughout compression and the context compiler.
#pragma once

#include <cstdint>
#include <string_view>

namespace vesk::compression {

// UTF-8 bytes / 4 + 1.
constexpr std::uint64_t estimate_tokens(std::string_view text) {
  return text.size() / 4 + 1;
}

}  // namespace vesk::compression
