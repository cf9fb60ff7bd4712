// The body of `POST /api/agents/{id}/editor-context`, with which an external editor reports the
// document it has open, the selected text and its workspace root. Reading only builds the
// record; the route checks the agent id and the sizes and stores the context.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/record_reader.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {

// Texts are kept unchanged; an empty text is present and differs from an absent one. `uri` is
// a field of its own, used by the route only when `active_uri` is absent.
struct EditorContextRequest {
  std::optional<std::string> active_uri;
  std::optional<std::string> uri;
  std::optional<std::string> selection;
  std::optional<std::string> workspace_root;

  bool operator==(const EditorContextRequest&) const = default;
};
VELMIROS_RECORD(EditorContextRequest, active_uri, uri, selection, workspace_root)

// An object by its keys (null is absent, a key given twice fails), or an array of up to four
// elements in field order whose errors name the element's position.
template <>
struct ValueCodec<EditorContextRequest> {
  static std::expected<EditorContextRequest, ReadError> read(const Value& value,
                                                             const ReadOptions& options);
  static Value write(const EditorContextRequest& request, const WriteOptions& options);
};

// Reads the JSON text of the request body; an array of more than four elements is refused with
// "trailing characters" at its fifth element.
std::expected<EditorContextRequest, ReadError> read_editor_context_request_json(
    std::string_view text);

}  // namespace velmiros::types
