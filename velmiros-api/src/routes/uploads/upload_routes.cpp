// GET /api/uploads/{file_id}: an uploaded file by its id, with the fixed error bodies.
#include "velmiros/api/routes/uploads/upload_routes.hpp"

#include <filesystem>

#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/uploads/upload_registry.hpp"
#include "velmiros/kernel/uploads/upload_types.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;

Response fixed_error(unsigned status, std::string_view error) {
  return Response::json(status, std::string(R"({"error":")") + std::string(error) + "\"}");
}

}  // namespace

Response get_api_upload(const std::shared_ptr<AppState>& state, Request& request) {
  const std::string& id = request.path_params["file_id"];
  if (!kernel::is_valid_upload_file_id(id)) return fixed_error(400, "Invalid file ID");
  if (!state->uploads) return fixed_error(404, "File not found");
  const fs::path path = state->uploads->folder / id;
  std::string content_type;
  if (auto entry = state->uploads->entries.get(id)) {
    content_type = std::move(entry->content_type);
  } else {
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return fixed_error(404, "File not found");
    if (auto known = kernel::mime_for_served_upload(id)) {
      content_type = std::string(*known);
    } else if (base::parse_uuid_any_form(id)) {
      content_type = "image/png";
    } else {
      content_type = "application/octet-stream";
    }
  }
  auto bytes = base::read_whole_file(path);
  if (!bytes || fs::is_directory(path)) return fixed_error(404, "File not found on disk");
  // A registered type is whatever the upload declared; one that cannot be a header value gets
  // the framework's refusal rather than a broken header.
  if (!is_visible_header_value(content_type)) {
    return Response::text(500, "failed to parse header value");
  }
  Response reply;
  reply.status = 200;
  // Only pictures are shown inline; anything else, and SVG (which can carry script), is handed
  // over as a download under its upload name, and no type is guessed from the bytes.
  const std::string essence = kernel::mime_essence(content_type);
  if (!essence.starts_with("image/") || essence == "image/svg+xml") {
    std::string name = "upload";
    if (auto entry = state->uploads->entries.get(id))
      name = kernel::safe_upload_file_name(entry->file_name);
    reply.headers.set("content-disposition", "attachment; filename=\"" + name + "\"");
  }
  reply.headers.set("x-content-type-options", "nosniff");
  reply.headers.set("content-type", std::move(content_type));
  reply.body = std::move(*bytes);
  return reply;
}

}  // namespace velmiros::api
