// The multipart/form-data reader: the boundary from the content type, then each part's headers
// (name, file name, type) and bytes.
#include "routes/multipart_form.hpp"

#include <algorithm>

#include "velmiros/kernel/uploads/upload_registry.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::api::routes {

// Splits a multipart body in one forward pass over text already held in memory. form_boundary
// takes the boundary out of the content type, and read_form then cuts the body at each delimiter
// and reads the part headers, both relying on header_parameter for quoted or bare values. Part
// bodies are views, so the caller's buffer must outlive the parts.
std::optional<std::string> header_parameter(std::string_view header, std::string_view key) {
  std::size_t at = header.find(';');
  while (at != std::string_view::npos && at < header.size()) {
    ++at;
    while (at < header.size() && (header[at] == ' ' || header[at] == '\t')) ++at;
    const std::size_t eq = header.find('=', at);
    if (eq == std::string_view::npos) return std::nullopt;
    // Only the header's side is lowercased, so `key` must be passed in lower case.
    const std::string name =
        text::to_ascii_lower(text::trim_white_space(header.substr(at, eq - at)));
    std::string value;
    std::size_t i = eq + 1;
    if (i < header.size() && header[i] == '"') {
      // Quoted values are read character by character, so a semicolon inside them does not end the
      // parameter and a backslash keeps the next character: "a;b" gives a;b.
      for (++i; i < header.size() && header[i] != '"'; ++i) {
        if (header[i] == '\\' && i + 1 < header.size()) ++i;
        value += header[i];
      }
      ++i;
    } else {
      const std::size_t stop = std::min(header.find(';', i), header.size());
      value = std::string(text::trim_white_space(header.substr(i, stop - i)));
      i = stop;
    }
    if (name == key) return value;
    // An unclosed quote leaves i one past the end; the clamp brings it back so that the search
    // finds nothing and the loop stops.
    at = header.find(';', std::min(i, header.size()));
  }
  return std::nullopt;
}

std::expected<std::vector<FormPart>, FormReadError> read_form(std::string_view body,
                                                              const std::string& boundary) {
  auto refused = [](std::string message, std::optional<std::string> part = std::nullopt) {
    return std::unexpected(
        FormReadError{ApiOpError::invalid_input(std::move(message)), std::move(part)});
  };
  const std::string delimiter = "--" + boundary;
  std::vector<FormPart> parts;
  std::size_t at = body.find(delimiter);
  if (at == std::string_view::npos) return refused("the opening boundary is missing");
  at += delimiter.size();
  // At the top of each round `at` stands just behind a delimiter, and the next two characters
  // decide between the end and another part.
  while (true) {
    if (body.substr(at, 2) == "--") return parts;  // the closing boundary
    if (body.substr(at, 2) != "\r\n") return refused("a boundary is not followed by CRLF");
    at += 2;
    auto headers_end = body.find("\r\n\r\n", at);
    if (headers_end == std::string_view::npos) return refused("a part's headers never end");
    FormPart part;
    std::string_view headers = body.substr(at, headers_end - at);
    bool disposition = false;
    while (!headers.empty()) {
      auto line_end = std::min(headers.find("\r\n"), headers.size());
      std::string_view line = headers.substr(0, line_end);
      // The last header line has no CRLF in this slice, so the step is clamped to what remains.
      headers.remove_prefix(std::min(line_end + 2, headers.size()));
      auto colon = line.find(':');
      if (colon == std::string_view::npos) return refused("a part header has no colon");
      std::string name = text::to_ascii_lower(text::trim_white_space(line.substr(0, colon)));
      std::string_view value = text::trim_white_space(line.substr(colon + 1));
      if (name == "content-disposition") {
        disposition = true;
        part.name = header_parameter(value, "name").value_or("");
        // Stays empty when the parameter is absent, which keeps a plain field distinct from a file
        // with an empty name.
        part.filename = header_parameter(value, "filename");
      } else if (name == "content-type") {
        part.content_type = std::string(value);
      }
    }
    if (!disposition) return refused("a part has no Content-Disposition");
    const std::size_t body_start = headers_end + 4;
    // The CRLF before a delimiter belongs to the delimiter, not to the data. With boundary B,
    // "hi\r\n--B" gives the body "hi", and `at` moves on by 2 + 3 characters.
    auto next = body.find("\r\n" + delimiter, body_start);
    // The only refusal that names a part, because its headers were read and only its end is
    // absent.
    if (next == std::string_view::npos) return refused("incomplete multipart stream", part.name);
    part.body = body.substr(body_start, next - body_start);
    parts.push_back(std::move(part));
    at = next + 2 + delimiter.size();
  }
}

std::optional<std::string> form_boundary(std::optional<std::string_view> content_type) {
  if (!content_type || kernel::mime_essence(*content_type) != "multipart/form-data")
    return std::nullopt;
  auto boundary = header_parameter(*content_type, "boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  return boundary;
}

}  // namespace velmiros::api::routes
