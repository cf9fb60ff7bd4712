// The image, container name and command checks of docker_exec.
#include "velmiros/runtime/tools/process/container_checks.hpp"

#include <unicode/uchar.h>

#include "velmiros/runtime/tools/process/exec_gates.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime::tools {

// Letters of any script pass through the Alphabetic property, and the three number categories add
// digits and signs such as '½'. '_', '-', blanks and other punctuation do not count, so callers
// that accept some of them test for those first.
bool is_container_alphanumeric(char32_t c) {
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  auto category = u_charType(static_cast<UChar32>(c));
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

// Walks the name one code point at a time and stops at the first one outside the list, quoting the
// whole name in the error. "team/app:1.2" passes; "app@sha256:ab" is refused because of '@'.
std::expected<void, ProcessToolError> validate_container_spec(std::string_view image) {
  if (image.empty())
    return std::unexpected(ProcessToolError::invalid_input("Docker image name cannot be empty"));
  for (std::size_t at = 0; at < image.size();) {
    auto c = text::decode_utf8(image, at);
    at += c.length;
    if (!c.valid) {
      return std::unexpected(
          ProcessToolError::invalid_input("Invalid Docker image name: " + std::string(image)));
    }
    if (c.code_point == '.' || c.code_point == ':' || c.code_point == '/' || c.code_point == '-' ||
        c.code_point == '_' || is_container_alphanumeric(c.code_point)) {
      continue;
    }
    return std::unexpected(
        ProcessToolError::invalid_input("Invalid Docker image name: " + std::string(image)));
  }
  return {};
}

// Replaces what it cannot keep instead of refusing it: "my_box.1" becomes "my-box-1". Only an
// empty name leaves `out` empty, since each decoded step appends something.
std::expected<std::string, ProcessToolError> sanitize_container_name(std::string_view name) {
  std::string out;
  for (std::size_t at = 0; at < name.size();) {
    auto c = text::decode_utf8(name, at);
    if (c.valid && is_container_alphanumeric(c.code_point)) {
      out.append(name.substr(at, c.length));
    } else {
      // A malformed sequence also becomes one '-', so the result holds nothing but alphanumerics
      // and dashes.
      out += '-';
    }
    at += c.length;
  }
  if (out.empty())
    return std::unexpected(ProcessToolError::invalid_input("Container name cannot be empty"));
  // The limit counts bytes: 32 letters of two bytes each make 64 and are refused.
  if (out.size() > 63)
    return std::unexpected(
        ProcessToolError::invalid_input("Container name too long (max 63 chars)"));
  return out;
}

// An empty command is invalid input, while a metacharacter gives the Refused kind and names the
// first match: "ls; pwd" reports semicolon chaining. exec_in_sandbox depends on this because it
// hands the text to `sh -c`.
std::expected<void, ProcessToolError> validate_container_command(std::string_view command) {
  if (command.empty())
    return std::unexpected(ProcessToolError::invalid_input("Command cannot be empty"));
  if (auto label = classify_shell_metacharacters(command)) {
    return std::unexpected(ProcessToolError::of(
        ProcessToolErrorKind::Refused,
        "Command blocked: contains " + std::string(*label) + " — potential injection"));
  }
  return {};
}

}  // namespace velmiros::runtime::tools
