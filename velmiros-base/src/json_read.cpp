// The nesting scan in front of nlohmann::json's parser for JSON text from outside.
#include "velmiros/base/json_read.hpp"

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmiros::base {
namespace {

// Walks the text once; `on_open` sees each opening bracket outside strings with its new depth
// and its byte offset, and stops the walk by returning true.
template <typename OnOpen>
void walk_brackets(std::string_view text, OnOpen&& on_open) {
  // Counts brackets without pairing their kinds: "[}" returns to depth 0. Bad syntax is left to
  // the parser.
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The byte after a backslash never ends the string, so in "a\"[" the bracket is still inside
      // it.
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
      // For "[{" the callback gets depth 1 at offset 0, then depth 2 at offset 1.
      if (on_open(++depth, i)) return;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth is unsigned: a stray closing bracket at depth 0 would otherwise wrap it to a
      // huge value.
      --depth;
    }
  }
}

// Needs offset to be at most text.size(). Columns count bytes from 1: for a bracket at offset 3
// after a line break at offset 1, line_start is 2 and the column is 3 - 2 + 1 = 2.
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

// Stops at the first bracket that is too deep: "[[[" with a limit of 2 gives offset 2. A limit of
// 0 refuses every array and object but lets plain values through.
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

// Text without brackets gives 0, and "[[],[[]]]" gives 3.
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
  // The same discarded value stands for bad syntax below, so callers cannot tell the two refusals
  // apart.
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

// Keys are compared within one object only: {"a":{"a":1}} passes, {"a":1,"a":2} is refused.
std::expected<nlohmann::json, JsonTextError> parse_json_unique_keys(std::string_view text,
                                                                    std::size_t max_depth) {
  if (auto place = json_nesting_beyond(text, max_depth)) {
    return std::unexpected(JsonTextError::too_deep("recursion limit exceeded at line " +
                                                   std::to_string(place->line) + " column " +
                                                   std::to_string(place->column)));
  }
  // The parser forgets a repeated key (the last value wins), so the keys of every open object
  // are kept while it reads.
  std::vector<std::set<std::string>> open_objects;
  // Holds the first repeated key. It is reported only after the whole text has parsed, so a syntax
  // error further on takes precedence.
  std::optional<std::string> repeated;
  auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) {
      open_objects.emplace_back();
    } else if (event == Event::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == Event::key && !open_objects.empty() && !repeated) {
      // At a key event the parser passes the key itself as a string value.
      const auto& name = parsed.get_ref<const std::string&>();
      if (!open_objects.back().insert(name).second) repeated = name;
    }
    return true;
  };
  try {
    nlohmann::json value = nlohmann::json::parse(text, watch);
    if (repeated) {
      return std::unexpected(JsonTextError::duplicate_key("duplicate field `" + *repeated + "`"));
    }
    return value;
  } catch (const nlohmann::json::exception& error) {
    // The caught type is the base of the library's errors, so a number too large for a double is
    // reported here too.
    return std::unexpected(JsonTextError::syntax(error.what()));
  }
}

}  // namespace velmiros::base
