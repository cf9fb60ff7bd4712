// The refusals of unreadable JSON request bodies.
#include "velmiros/types/json_body.hpp"

#include <cctype>

namespace velmiros::types {
namespace {

constexpr std::string_view kExpectedJson = "Expected request with `Content-Type: application/json`";
constexpr std::string_view kCannotParse = "Failed to parse the request body as JSON";
constexpr std::string_view kCannotDeserialize =
    "Failed to deserialize the JSON body into the target type";
constexpr std::string_view kTrailingCharacters = "trailing characters";

// Strips white space at both ends and lowers the rest, so that is_json_content_type can compare
// without regard to case or padding. The casts to unsigned char are needed because std::isspace
// and std::tolower are undefined for negative char values.
std::string lower_trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Matched at both ends because the length stands in between. The test rests on the reader's exact
// wording: if that changes, json_data_rejection answers 422 instead of 400.
bool is_over_long_array(const ReadError& error) {
  return error.message.starts_with("invalid length ") &&
         error.message.ends_with(", expected fewer elements in array");
}

// The key path in front of the message and its place in the text.
std::string with_path(const ReadError& error) {
  if (error.key_path.empty()) return error.json_text();
  return error.dotted_path() + ": " + error.json_text();
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  // Parameters are cut off first: "Application/JSON; charset=utf-8" becomes "application/json" and
  // passes. Without a ';' the whole text is kept. "application/problem+json" passes by its suffix,
  // while "text/json" fails on its type.
  std::string media = lower_trimmed(content_type.substr(0, content_type.find(';')));
  auto slash = media.find('/');
  if (slash == std::string::npos) return false;
  std::string_view type = std::string_view(media).substr(0, slash);
  std::string_view subtype = std::string_view(media).substr(slash + 1);
  return type == "application" && (subtype == "json" || subtype.ends_with("+json"));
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
  // This test must come before the 422 answer, and the message must be rewritten first, since
  // json_syntax_rejection prints it as it stands.
  if (is_over_long_array(error))
    return json_syntax_rejection(as_json_reader_error(std::move(error)));
  return {422, std::string(kCannotDeserialize) + ": " + with_path(error)};
}

}  // namespace velmiros::types
