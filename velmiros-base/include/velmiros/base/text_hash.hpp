// A hash of text for unordered containers keyed by std::string that are looked up by
// std::string_view (with std::equal_to<>), so that a key is not copied to be found.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace velmiros::base {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

}  // namespace velmiros::base
