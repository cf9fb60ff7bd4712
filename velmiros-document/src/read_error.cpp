// Texts of the record-reading errors.
#include "velmiros/document/read_error.hpp"

#include <fmt/format.h>

namespace velmiros::document {

std::string ReadError::dotted_path() const {
  std::string out;
  for (const auto& key : key_path) {
    if (!out.empty()) out += ".";
    out += key;
  }
  return out;
}

std::string ReadError::config_text() const {
  std::string out = message + "\n";
  if (!key_path.empty()) out += "in `" + dotted_path() + "`\n";
  return out;
}

std::string ReadError::json_text() const {
  SourcePos at = end_position.known() ? end_position : position;
  if (!at.known()) return message;
  return fmt::format("{} at line {} column {}", message, at.line, at.column);
}

std::string ReadError::toml_text() const {
  if (!position.known()) {
    if (key_path.empty()) return message + "\n";
    return message + "\nin `" + dotted_path() + "`\n";
  }
  std::string out =
      fmt::format("TOML parse error at line {}, column {}\n", position.line, position.column);
  if (source && !secret_value) {
    std::string_view text = *source;
    std::size_t start = 0;
    for (std::uint32_t line = 1; line < position.line && start < text.size(); ++line) {
      auto nl = text.find('\n', start);
      start = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    auto stop = text.find('\n', start);
    std::string_view line_text =
        text.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start);
    if (!line_text.empty() && line_text.back() == '\r') line_text.remove_suffix(1);
    std::string number = std::to_string(position.line);
    std::string gutter(number.size(), ' ');
    out += gutter + " |\n";
    out += number + " | " + std::string(line_text) + "\n";
    out += gutter + " | " + std::string(position.column > 0 ? position.column - 1 : 0, ' ') + "^\n";
  }
  out += message + "\n";
  if (!key_path.empty()) out += "in `" + dotted_path() + "`\n";
  return out;
}

namespace read_errors {

ReadError invalid_type(const Value& found, std::string_view expected) {
  return ReadError{fmt::format("invalid type: {}, expected {}", describe_found(found), expected),
                   {},
                   found.begin,
                   found.end,
                   nullptr,
                   false,
                   ReadError::Kind::InvalidType};
}

ReadError invalid_value(const Value& found, std::string_view expected) {
  return ReadError{fmt::format("invalid value: {}, expected {}", describe_found(found), expected),
                   {},
                   found.begin,
                   found.end,
                   nullptr,
                   false,
                   ReadError::Kind::InvalidValue};
}

ReadError missing_field(std::string_view key) {
  return ReadError{fmt::format("missing field `{}`", key), {}, {}, {}, nullptr, false,
                   ReadError::Kind::MissingField};
}

ReadError duplicate_field(std::string_view key) {
  return ReadError{fmt::format("duplicate field `{}`", key), {}, {}, {}, nullptr, false,
                   ReadError::Kind::DuplicateField};
}

ReadError invalid_length(std::size_t count, std::string_view expected) {
  return ReadError{fmt::format("invalid length {}, expected {}", count, expected),
                   {},
                   {},
                   {},
                   nullptr,
                   false,
                   ReadError::Kind::InvalidLength};
}

ReadError too_many_elements(std::size_t count) {
  ReadError error = invalid_length(count, "fewer elements in array");
  error.kind = ReadError::Kind::TooManyElements;
  return error;
}

ReadError unit_variant(std::string_view expected) {
  return ReadError{fmt::format("invalid type: unit variant, expected {}", expected),
                   {},
                   {},
                   {},
                   nullptr,
                   false,
                   ReadError::Kind::InvalidType};
}

std::string expected_names(const std::vector<std::string_view>& names) {
  if (names.empty()) return "no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

ReadError unknown_variant(std::string_view text, const std::vector<std::string_view>& names) {
  return ReadError{fmt::format("unknown variant `{}`, expected {}", text, expected_names(names)),
                   {},
                   {},
                   {},
                   nullptr,
                   false,
                   ReadError::Kind::UnknownVariant};
}

ReadError unknown_variant_of_list(std::string_view text,
                                  const std::vector<std::string_view>& names) {
  std::string listed = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) listed += ", ";
    listed += fmt::format("`{}`", names[i]);
  }
  return ReadError{fmt::format("unknown variant `{}`, expected {}", text, listed),
                   {},
                   {},
                   {},
                   nullptr,
                   false,
                   ReadError::Kind::UnknownVariant};
}

ReadError custom(std::string message) {
  return ReadError{std::move(message), {}, {}, {}, nullptr};
}

}  // namespace read_errors

}  // namespace velmiros::document
