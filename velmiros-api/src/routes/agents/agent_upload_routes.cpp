// POST /api/agents/{id}/upload: one file from a chat client, typed by the upload policy, kept
// in the private uploads folder for its lifetime and named by a new file id that a later turn
// lists in its attachments.
#include <nlohmann/json.hpp>

#include "routes/agent_route_helpers.hpp"
#include "routes/multipart_form.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/routes/agents/agent_manage_routes.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/uploads/upload_registry.hpp"
#include "velmiros/kernel/uploads/upload_transcription.hpp"
#include "velmiros/kernel/uploads/upload_types.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::api {
namespace {

using routes::FormPart;
using routes::header_parameter;
using routes::read_form;

// Takes a multipart body, picks one file part out of it, settles its type, stores the bytes under
// a fresh id and answers 201 with that id. The checks on the request come before the write:
// boundary, agent id, form, file part, type, size. A request that one of them turns away has
// therefore stored nothing. The bytes go to disk first and the registry entry follows, with audio
// transcribed in between, so an entry is entered with its transcript already in place. Past the
// boundary check, errors go out through upload_error, which reports the route pattern below rather
// than the path that was asked for.
constexpr std::string_view kUploadPath = "/api/agents/:id/upload";
const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::routes");
  return instance;
}

Response upload_error(const Request& request, unsigned status, std::string error,
                      std::string detail, std::optional<std::string> hint = std::nullopt) {
  return api_error(status, request, std::string(kUploadPath), std::move(error), std::move(detail),
                   std::move(hint));
}

// `file` points into the vector given to find_file_part, so that vector must outlive this record.
// Null means the form had no `file` part.
struct FilePart {
  const FormPart* file = nullptr;
  std::optional<std::string> explicit_name;  // a `filename` field, when it is UTF-8
};

// Reads to the end of the form without stopping at a match, so the last part of a name wins: with
// two `file` parts, the second is the one stored.
FilePart find_file_part(const std::vector<FormPart>& parts) {
  FilePart found;
  for (const auto& part : parts) {
    if (part.name == "file") {
      found.file = &part;
    } else if (part.name == "filename") {
      // A later `filename` that is not UTF-8 also clears an earlier good one, and the name then
      // falls back to the file part's own.
      found.explicit_name =
          text::is_valid_utf8(part.body) ? std::optional(std::string(part.body)) : std::nullopt;
    }
  }
  return found;
}

Response write_failure(const Request& request, const kernel::UploadError& failure) {
  const std::string& error = failure.text();
  switch (failure.kind) {
    case kernel::UploadErrorKind::Folder:
      logger().warn("Failed to create upload dir: " + error);
      return upload_error(request, 500, "Failed to create upload directory", error);
    default:
      logger().warn("Failed to write upload: " + error);
      return upload_error(request, 500, "Failed to save file", error);
  }
}

// The upload's transcript; a failure is logged and leaves the upload without one.
std::optional<std::string> transcribe_audio_upload(const std::shared_ptr<AppState>& state,
                                                   const std::filesystem::path& path,
                                                   const std::string& content_type,
                                                   std::uint64_t size) {
  auto core = routes::kernel_of(state);
  auto engine = core ? core->media_engine() : nullptr;
  // A missing kernel and a kernel without a media engine both arrive here as a null engine.
  if (!engine) {
    logger().warn("Audio transcription failed: no media engine runs in this server");
    return std::nullopt;
  }
  auto heard = kernel::transcribe_upload_file(*engine, content_type, path, size);
  if (!heard) {
    logger().warn("Audio transcription failed: " + heard.error().text());
    return std::nullopt;
  }
  logger().info("Audio transcribed",
                {{"chars", text::utf8_length(heard->description)}, {"provider", heard->provider}});
  // Moved explicitly because `heard` only wraps the string, and done last because the log line
  // above still reads it.
  return std::move(heard->description);
}

}  // namespace

Response post_api_agents_id_upload(const std::shared_ptr<AppState>& state, Request& request) {
  auto content_type = request.headers.first("content-type");
  std::optional<std::string> boundary;
  if (content_type && kernel::mime_essence(*content_type) == "multipart/form-data") {
    boundary = header_parameter(*content_type, "boundary");
  }
  // A body of another media type and a multipart header without a boundary both leave `boundary`
  // unset, so one test covers them.
  if (!boundary || boundary->empty()) {
    return Response::text(400, "Invalid `boundary` for `multipart/form-data` request");
  }
  const std::string& id_text = routes::id_param(request);
  auto agent = base::parse_uuid_any_form(id_text);
  if (!agent)
    return upload_error(request, 400, "Invalid agent ID", "Agent id must be a valid UUID.");
  auto parts = read_form(request.body, *boundary);
  // Must come before the general test below, which would otherwise catch a form that broke off
  // inside the file as well.
  if (!parts && parts.error().unfinished_part == "file") {
    return upload_error(request, 400, "File read failed",
                        "Failed to read file: " + parts.error().text());
  }
  if (!parts) {
    return upload_error(request, 400, "Multipart read failed",
                        "Failed to read field: " + parts.error().text());
  }
  const auto [file, explicit_name] = find_file_part(*parts);
  if (!file) {
    return upload_error(request, 400, "No file provided",
                        "Multipart request must include a `file` field.");
  }
  // The `filename` field goes first, then the name on the file part, then the literal "upload".
  std::string filename = explicit_name.value_or(file->filename.value_or("upload"));
  auto accepted = kernel::resolve_upload_content_type(
      filename, file->content_type.value_or("application/octet-stream"));
  if (!accepted) {
    return upload_error(request, 415, "Unsupported file type", accepted.error().text(),
                        "Use a known extension or supported MIME type (documents, code, images, "
                        "audio, video, fonts, Office, PDF, CSV, etc.). Executables and installers "
                        "are blocked.");
  }
  const std::string kept_type = kernel::mime_essence(*accepted);
  // Exactly kMaxUploadBytes still passes. The type is judged first, so an oversized file of a
  // refused type gets 415 and not 413.
  if (file->body.size() > kernel::kMaxUploadBytes) {
    return upload_error(request, 413, "File too large", "Max size is 128 MB.");
  }
  if (file->body.empty())
    return upload_error(request, 400, "Empty file body", "Upload body was empty.");
  if (!state->uploads) {
    return upload_error(request, 500, "Failed to create upload directory",
                        "uploads are not served by this server");
  }
  kernel::UploadRegistry& uploads = *state->uploads;
  // The file on disk is named by this id; the client's file name goes only into the entry and the
  // reply.
  const std::string file_id = base::to_string(base::new_uuid_v4());
  if (auto written = kernel::write_new_upload(uploads, file_id, file->body); !written) {
    return write_failure(request, written.error());
  }
  kernel::UploadEntry entry;
  entry.file_name = filename;
  entry.content_type = kept_type;
  entry.agent_id = base::to_string(*agent);
  if (kept_type.starts_with("audio/")) {
    // Done ahead of the transcription and whatever its outcome, so a voice upload is remembered
    // even when no transcript comes of it.
    kernel::remember_agent_voice_upload(uploads, base::to_string(*agent), file_id);
    entry.transcript =
        transcribe_audio_upload(state, uploads.folder / file_id, kept_type, file->body.size());
  }
  entry.expires_at = kernel::upload_expiry_for_content_type(kept_type);
  // The entry is passed without a move because its transcript is still read for the reply below.
  uploads.entries.insert_or_assign(file_id, entry);
  nlohmann::json reply = {{"content_type", kept_type},
                          {"file_id", file_id},
                          {"filename", filename},
                          {"size", file->body.size()}};
  if (entry.transcript) reply["transcription"] = *entry.transcript;
  return Response::json(201, reply.dump());
}

}  // namespace velmiros::api
