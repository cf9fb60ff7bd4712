// Plain substring tests shared by the phrase detectors of a turn's hardening steps.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace velmiros::runtime::text_match {

inline bool has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

inline bool has_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [&](std::string_view part) { return has(text, part); });
}

}  // namespace velmiros::runtime::text_match
