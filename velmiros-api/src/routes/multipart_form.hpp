// Reading a multipart/form-data body whole: its parts with their names, file names and types.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/api/api_op_error.hpp"

namespace velmiros::api::routes {

struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string_view body;
};

// The value of `key` in a header's parameter list (`; key="value"` or `; key=value`).
std::optional<std::string> header_parameter(std::string_view header, std::string_view key);

// Why a body could not be read, and the part whose bytes it ended inside (none when the
// framing between parts is broken), so a route can tell a cut-off file from a broken form.
struct FormReadError {
  ApiOpError error;
  std::optional<std::string> unfinished_part;
  const std::string& text() const { return error.text(); }
};

// The parts of the body, or the reader's refusal (InvalidInput). The parts' bodies point into
// `body`.
std::expected<std::vector<FormPart>, FormReadError> read_form(std::string_view body,
                                                              const std::string& boundary);

// The boundary of a request declared as multipart/form-data; none otherwise.
std::optional<std::string> form_boundary(std::optional<std::string_view> content_type);

}  // namespace velmiros::api::routes
