// Reading JSON text from outside (a request body, a peer's answer, a model's tool arguments, a
// file another program wrote) into nlohmann::json under a nesting limit.
//
// The library's parser keeps its own stack, but copying, comparing and writing a value recurse
// once per level: text nested some thousands of levels deep would end the process at the first
// copy of what was read. Such text is refused here, before it is parsed, like any text that is
// no JSON.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace velmiros::base {

// The deepest nesting of arrays and objects that outside JSON may have.
inline constexpr std::size_t kJsonNestingLimit = 128;

// A place in a text: line and column (in bytes) both count from 1.
struct TextPlace {
  std::size_t line = 1;
  std::size_t column = 1;
};

// The deepest nesting of arrays and objects in the text, not counting brackets inside strings
// (a scalar is 0). One pass, no recursion, whatever the text holds.
std::size_t json_nesting_depth(std::string_view text);

// The place of the first `[` or `{` outside strings that opens level `max_depth` + 1; nothing
// when the text stays within `max_depth` levels.
std::optional<TextPlace> json_nesting_beyond(std::string_view text,
                                             std::size_t max_depth = kJsonNestingLimit);

// nlohmann::json::parse(text, nullptr, false): the value, or a discarded value when the text is
// no JSON or nests deeper than `max_depth`.
nlohmann::json parse_json_or_discarded(std::string_view text,
                                       std::size_t max_depth = kJsonNestingLimit);

// nlohmann::json::parse(text): text nested deeper than `max_depth` throws the library's
// parse_error too, "... parse error at line L, column C: recursion limit exceeded".
nlohmann::json parse_json_or_throw(std::string_view text,
                                   std::size_t max_depth = kJsonNestingLimit);

// Why a text was refused: no JSON (the parser's message), nested beyond the limit, or an object
// that repeats a key ("duplicate field `NAME`").
enum class JsonTextErrorKind { Syntax, TooDeep, DuplicateKey };

struct JsonTextError {
  JsonTextErrorKind kind = JsonTextErrorKind::Syntax;
  std::string message;

  static JsonTextError syntax(std::string message) {
    return {JsonTextErrorKind::Syntax, std::move(message)};
  }
  static JsonTextError too_deep(std::string message) {
    return {JsonTextErrorKind::TooDeep, std::move(message)};
  }
  static JsonTextError duplicate_key(std::string message) {
    return {JsonTextErrorKind::DuplicateKey, std::move(message)};
  }

  const std::string& text() const { return message; }
  bool operator==(const JsonTextError&) const = default;
};

// The value of a text that must hold exactly one JSON value (white space around it allowed) and
// repeat no key within an object; otherwise why not.
std::expected<nlohmann::json, JsonTextError> parse_json_unique_keys(
    std::string_view text, std::size_t max_depth = kJsonNestingLimit);

}  // namespace velmiros::base
