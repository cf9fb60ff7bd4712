// The nesting scan in front of nlohmann::json's parser for JSON text from outside.
#include "velmiros/base/json_read.hpp"

#include <nlohmann/json.hpp>

namespace velmiros::base {
namespace {

// Walks the text once; `on_open` sees each opening bracket outside strings with its new depth
// and its byte offset, and stops the walk by returning true.
template <typename OnOpen>
void walk_brackets(std::string_view text, OnOpen&& on_open) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (on_open(++depth, i)) return;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

TextPlace place_of(std::string_view text, std::size_t offset) {
  TextPlace place;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++place.line;
      line_start = i + 1;
    }
  }
  place.column = offset - line_start + 1;
  return place;
}

std::optional<std::size_t> offset_beyond(std::string_view text, std::size_t max_depth) {
  std::optional<std::size_t> found;
  walk_brackets(text, [&](std::size_t depth, std::size_t offset) {
    if (depth <= max_depth) return false;
    found = offset;
    return true;
  });
  return found;
}

}  // namespace

std::size_t json_nesting_depth(std::string_view text) {
  std::size_t deepest = 0;
  walk_brackets(text, [&](std::size_t depth, std::size_t) {
    deepest = std::max(deepest, depth);
    return false;
  });
  return deepest;
}

std::optional<TextPlace> json_nesting_beyond(std::string_view text, std::size_t max_depth) {
  auto offset = offset_beyond(text, max_depth);
  if (!offset) return std::nullopt;
  return place_of(text, *offset);
}

nlohmann::json parse_json_or_discarded(std::string_view text, std::size_t max_depth) {
  if (offset_beyond(text, max_depth)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, false);
}

nlohmann::json parse_json_or_throw(std::string_view text, std::size_t max_depth) {
  if (auto offset = offset_beyond(text, max_depth)) {
    const TextPlace place = place_of(text, *offset);
    // The library's own position record, so that the text reads like its other parse errors.
    const nlohmann::detail::position_t position{*offset + 1, place.column, place.line - 1};
    throw nlohmann::json::parse_error::create(101, position, "recursion limit exceeded", nullptr);
  }
  return nlohmann::json::parse(text);
}

}  // namespace velmiros::base
