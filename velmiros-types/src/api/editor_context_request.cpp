// Reading of the editor-context request body.
#include "velmiros/types/api/editor_context_request.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "velmiros/document/json_text.hpp"
#include "velmiros/types/records/json_body.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {

std::expected<EditorContextRequest, ReadError> ValueCodec<EditorContextRequest>::read(
    const Value& value, const ReadOptions& options) {
  if (!value.is_array()) return read_record<EditorContextRequest>(value, options);

  EditorContextRequest request;
  const std::array<std::optional<std::string>*, 4> fields{
      &request.active_uri, &request.uri, &request.selection, &request.workspace_root};
  const Array& elements = value.as_array();
  for (std::size_t i = 0; i < fields.size() && i < elements.size(); ++i) {
    auto text = read_value<std::optional<std::string>>(elements[i], options);
    if (!text)
      return std::unexpected(std::move(text.error().in_key("[" + std::to_string(i) + "]")));
    *fields[i] = std::move(*text);
  }
  if (elements.size() > fields.size()) {
    ReadError e = read_errors::too_many_elements(elements.size());
    e.position = elements[fields.size()].begin;
    e.end_position = elements[fields.size()].begin;
    return std::unexpected(std::move(e));
  }
  return request;
}

Value ValueCodec<EditorContextRequest>::write(const EditorContextRequest& request,
                                              const WriteOptions& options) {
  return write_record(request, options);
}

std::expected<EditorContextRequest, ReadError> read_editor_context_request_json(
    std::string_view text) {
  auto doc = parse_json(text);
  if (!doc) return std::unexpected(doc.error());
  auto request = read_value<EditorContextRequest>(*doc, kTextReading);
  if (!request) return std::unexpected(as_json_reader_error(std::move(request.error())));
  return request;
}

}  // namespace velmiros::types
