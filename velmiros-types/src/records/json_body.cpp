// The refusals of unreadable JSON request bodies.
#include "velmiros/types/records/json_body.hpp"

#include <cctype>

namespace velmiros::types {
namespace {

constexpr std::string_view kExpectedJson = "Expected request with `Content-Type: application/json`";
constexpr std::string_view kCannotParse = "Failed to parse the request body as JSON";
constexpr std::string_view kCannotDeserialize =
    "Failed to deserialize the JSON body into the target type";
constexpr std::string_view kTrailingCharacters = "trailing characters";

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// Whether `text` folded to lower case is `lower`.
bool folds_to(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(lower[i])) {
      return false;
    }
  }
  return true;
}

bool is_over_long_array(const ReadError& error) {
  return error.kind == document::ReadError::Kind::TooManyElements;
}

// The key path in front of the message and its place in the text.
std::string with_path(const ReadError& error) {
  if (error.key_path.empty()) return error.json_text();
  return error.dotted_path() + ": " + error.json_text();
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  // The media type before its parameters, without the blanks around it, read in place: every
  // request body's check, where a lowered copy cost an allocation.
  const std::string_view media = trimmed(content_type.substr(0, content_type.find(';')));
  const auto slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view subtype = media.substr(slash + 1);
  constexpr std::string_view kSuffix = "+json";
  return folds_to(media.substr(0, slash), "application") &&
         (folds_to(subtype, "json") ||
          (subtype.size() >= kSuffix.size() &&
           folds_to(subtype.substr(subtype.size() - kSuffix.size()), kSuffix)));
}

ReadError as_json_reader_error(ReadError error) {
  if (is_over_long_array(error)) error.message = std::string(kTrailingCharacters);
  return error;
}

JsonBodyRejection json_content_type_rejection() {
  return {415, std::string(kExpectedJson)};
}

JsonBodyRejection json_syntax_rejection(const ReadError& error) {
  return {400, std::string(kCannotParse) + ": " + with_path(error)};
}

JsonBodyRejection json_data_rejection(ReadError error) {
  if (is_over_long_array(error))
    return json_syntax_rejection(as_json_reader_error(std::move(error)));
  return {422, std::string(kCannotDeserialize) + ": " + with_path(error)};
}

}  // namespace velmiros::types
