// POST /api/agents/{id}/upload: one file from a chat client, typed by the upload policy, kept
// in the private uploads folder for its lifetime and named by a new file id that a later turn
// lists in its attachments.
#include <array>

#include <nlohmann/json.hpp>

#include "routes/agent_route_helpers.hpp"
#include "routes/multipart_form.hpp"
#include "velmiros/api/agent_manage_routes.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/base/log.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/uploads/upload_registry.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::api {
namespace {

using routes::FormPart;
using routes::header_parameter;
using routes::read_form;

// Takes a multipart form, picks its file part and name, settles one content type from the name's
// extension and the declared type, and stores the bytes under a fresh file id. The type policy
// runs before the size checks and before anything is written, so a refused upload leaves no trace
// in the folder or the registry. The registry in the application state is shared: `entries` maps
// file ids to their details, and `voice_by_agent` remembers one audio file id per agent. The bytes
// are written before the entry is inserted, so the entry added here names a file that is already
// stored.
constexpr std::string_view kUploadPath = "/api/agents/:id/upload";
// 128 * 1024 * 1024 bytes, the "128 MB" of the refusal text; a body of exactly this size still
// passes.
constexpr std::uint64_t kMaxUploadBytes = 134'217'728;
const base::Logger kLog{"velmiros_api::routes"};

// ---- the upload type policy ----

constexpr std::array<std::string_view, 17> kBlockedExtensions = {
    "exe", "dll", "com", "scr", "msi", "pif", "cpl", "sys", "drv",
    "app", "deb", "rpm", "dmg", "pkg", "iso", "bat", "cmd"};

// Keys are lower case and without the dot, the form extension_of returns, because the lookup
// compares them as they stand. An upload with a generic or unrecognised declared type is accepted
// only if its extension is listed here, so a new file kind for such clients needs a row in this
// table.
constexpr std::pair<std::string_view, std::string_view> kExtensionTypes[] = {
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"bmp", "image/bmp"},
    {"ico", "image/x-icon"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"avif", "image/avif"},
    {"svg", "image/svg+xml"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"opus", "audio/opus"},
    {"flac", "audio/flac"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},
    {"wma", "audio/x-ms-wma"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"mov", "video/quicktime"},
    {"mkv", "video/x-matroska"},
    {"m4v", "video/x-m4v"},
    {"pdf", "application/pdf"},
    {"csv", "text/csv"},
    {"tsv", "text/tab-separated-values"},
    {"tab", "text/tab-separated-values"},
    {"txt", "text/plain"},
    {"md", "text/markdown"},
    {"markdown", "text/markdown"},
    {"json", "application/json"},
    {"jsonl", "application/x-ndjson"},
    {"json5", "application/json5"},
    {"xml", "application/xml"},
    {"xsl", "application/xml"},
    {"xslt", "application/xslt+xml"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"xhtml", "application/xhtml+xml"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"jsx", "text/javascript"},
    {"mjs", "text/javascript"},
    {"cjs", "text/javascript"},
    {"ts", "text/typescript"},
    {"tsx", "text/typescript"},
    {"mts", "text/typescript"},
    {"cts", "text/typescript"},
    {"vue", "text/plain"},
    {"svelte", "text/plain"},
    {"php", "application/x-php"},
    {"phtml", "application/x-php"},
    {"py", "text/x-python"},
    {"pyw", "text/x-python"},
    {"pyi", "text/x-python"},
    {"rb", "text/x-ruby"},
    {"erb", "text/plain"},
    {"java", "text/x-java-source"},
    {"kt", "text/x-kotlin"},
    {"kts", "text/x-kotlin"},
    {"go", "text/x-go"},
    {"rs", "text/x-rust"},
    {"c", "text/x-c"},
    {"h", "text/x-c"},
    {"cpp", "text/x-c++"},
    {"hpp", "text/x-c++"},
    {"cc", "text/x-c++"},
    {"cxx", "text/x-c++"},
    {"cs", "text/x-csharp"},
    {"swift", "text/x-swift"},
    {"scala", "text/x-scala"},
    {"sc", "text/x-scala"},
    {"clj", "text/x-clojure"},
    {"cljs", "text/x-clojure"},
    {"edn", "application/edn"},
    {"sh", "application/x-sh"},
    {"bash", "application/x-sh"},
    {"zsh", "application/x-sh"},
    {"fish", "application/x-sh"},
    {"ps1", "text/plain"},
    {"psm1", "text/plain"},
    {"psd1", "text/plain"},
    {"sql", "application/sql"},
    {"ini", "text/plain"},
    {"cfg", "text/plain"},
    {"conf", "text/plain"},
    {"config", "text/plain"},
    {"toml", "application/toml"},
    {"yaml", "application/x-yaml"},
    {"yml", "application/x-yaml"},
    {"zip", "application/zip"},
    {"env", "text/plain"},
    {"properties", "text/plain"},
    {"vesk", "text/plain"},
    {"lang", "text/plain"},
    {"graphql", "application/graphql"},
    {"gql", "application/graphql"},
    {"r", "text/x-r"},
    {"lua", "text/x-lua"},
    {"pl", "text/x-perl"},
    {"pm", "text/x-perl"},
    {"dart", "text/x-dart"},
    {"ex", "text/x-elixir"},
    {"exs", "text/x-elixir"},
    {"hs", "text/x-haskell"},
    {"lhs", "text/x-haskell"},
    {"ml", "text/x-ocaml"},
    {"mli", "text/x-ocaml"},
    {"nim", "text/x-nim"},
    {"zig", "text/x-zig"},
    {"v", "text/x-verilog"},
    {"vh", "text/x-verilog"},
    {"sv", "text/x-systemverilog"},
    {"tex", "application/x-tex"},
    {"log", "text/plain"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsm", "application/vnd.ms-excel.sheet.macroEnabled.12"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"doc", "application/msword"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"rtf", "application/rtf"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"eot", "application/vnd.ms-fontobject"},
};

// A plain scan that returns the first matching row; a duplicate key further down would have no
// effect.
std::optional<std::string_view> mime_for_extension(std::string_view ext) {
  for (const auto& [key, type] : kExtensionTypes) {
    if (key == ext) return type;
  }
  return std::nullopt;
}

// The text after the last dot of the last path component, lower-cased, when text stands
// before that dot.
std::optional<std::string> extension_of(std::string_view name) {
  // Both separators count on every platform, since the name comes from the client's system:
  // "C:\docs\a.PNG" gives "png".
  auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  // A leading dot alone makes no extension: ".env" gives null, while "prod.env" gives "env". A
  // trailing dot, as in "name.", gives an empty extension, which is present but matches no row of
  // the table.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return text::to_ascii_lower(name.substr(dot + 1));
}

// Expects the type in lower case and without parameters: the exact names are compared whole, so
// "application/pdf; x=1" would not match.
bool accepted_declared_type(std::string_view type) {
  // Prefixes admit whole families: "application/vnd.ms-" covers "application/vnd.ms-excel" and
  // "application/vnd.ms-powerpoint" alike.
  static constexpr std::string_view kPrefixes[] = {"image/",
                                                   "audio/",
                                                   "video/",
                                                   "text/",
                                                   "font/",
                                                   "application/vnd.openxmlformats",
                                                   "application/vnd.oasis.opendocument",
                                                   "application/vnd.ms-"};
  static constexpr std::string_view kExact[] = {
      "application/pdf",           "application/xml",
      "application/rtf",           "application/sql",
      "application/csv",           "application/zip",
      "application/json",          "application/x-sh",
      "application/toml",          "application/x-php",
      "application/x-yaml",        "application/msword",
      "application/graphql",       "application/ld+json",
      "application/xhtml+xml",     "application/javascript",
      "application/ecmascript",    "application/typescript",
      "application/x-httpd-php",   "application/x-javascript",
      "application/x-shellscript", "application/x-zip-compressed"};
  for (auto p : kPrefixes) {
    if (type.starts_with(p)) return true;
  }
  for (auto e : kExact) {
    if (type == e) return true;
  }
  return false;
}

// The accepted content type, or the refusal text.
std::expected<std::string, std::string> classify_upload_type(std::string_view name,
                                                             std::string_view declared_type) {
  const auto ext = extension_of(name);
  // The blocked list comes first, so no declared type can override it: "setup.exe" sent as
  // "image/png" is refused here.
  if (ext && std::ranges::find(kBlockedExtensions, *ext) != kBlockedExtensions.end()) {
    return std::unexpected("This file extension is not allowed for security reasons.");
  }
  const std::string declared = text::to_ascii_lower(text::trim_white_space(declared_type));
  // Falls back on the file name alone. `none` is the refusal for a name without an extension,
  // `unknown` the one for an extension that has no row in the table.
  const auto by_extension = [&](std::string_view unknown,
                                std::string_view none) -> std::expected<std::string, std::string> {
    if (!ext) return std::unexpected(std::string(none));
    if (auto type = mime_for_extension(*ext)) return std::string(*type);
    return std::unexpected(std::string(unknown));
  };
  // A missing or generic binary type says nothing about the content, so the extension decides:
  // "note.mp3" sent as "application/octet-stream" becomes "audio/mpeg".
  if (declared.empty() || declared == "application/octet-stream" ||
      declared == "binary/octet-stream") {
    return by_extension("This file type is not allowed for generic binary uploads.",
                        "Unknown file type: add a known extension or use a supported MIME type.");
  }
  // These refusals must stay ahead of the extension fallback below; without them "notes.txt"
  // declared as "application/wasm" would be accepted as "text/plain".
  const std::string essence = kernel::mime_essence(declared);
  if (essence == "application/wasm" || essence == "application/x-msdownload" ||
      essence == "application/x-executable" || essence == "application/x-msdos-program" ||
      declared.starts_with("application/x-dosexec")) {
    return std::unexpected("This MIME type is not allowed.");
  }
  // The essence is what gets checked, but the declared type is returned with its parameters, such
  // as "text/plain; charset=utf-8"; the caller has to strip them.
  if (accepted_declared_type(essence)) return declared;
  // An unlisted type still passes on a known extension, and the table's type then replaces the
  // declared one: "main.go" sent as "application/x-foo" is kept as "text/x-go". The same type on a
  // name without an extension is refused.
  return by_extension("This file type is not allowed.",
                      "This MIME type is not allowed for this file.");
}

Response upload_error(const Request& request, unsigned status, std::string error,
                      std::string detail, std::optional<std::string> hint = std::nullopt) {
  return api_error(status, request, std::string(kUploadPath), std::move(error), std::move(detail),
                   std::move(hint));
}

// A later audio upload of the same agent replaces its earlier one, file and entry.
void remember_agent_voice_upload(kernel::UploadRegistry& uploads, const std::string& agent,
                                 const std::string& file_id) {
  // Set inside the callback and acted on after the slot is updated. With uploads A and then B, the
  // first call finds no earlier id and stores A; the second notes A as the earlier one, stores B,
  // and then drops A's entry and file.
  std::optional<std::string> earlier;
  uploads.voice_by_agent.update_or_insert(
      agent, [] { return std::string(); },
      [&](std::string& current) {
        // An empty string stands for an agent with no audio upload so far, so there is nothing to
        // replace.
        if (!current.empty() && current != file_id) earlier = current;
        current = file_id;
      });
  // Only a well-formed file id is joined to the folder path for the deletion below.
  if (earlier && kernel::is_valid_upload_file_id(*earlier)) {
    // The entry goes before the file, so the registry does not list an id whose file has just been
    // deleted. A failed deletion is ignored, and the new upload goes on regardless.
    uploads.entries.remove(*earlier);
    std::error_code ec;
    std::filesystem::remove(uploads.folder / *earlier, ec);
  }
}

}  // namespace

// The checks run in a fixed order and the first failure answers: the form's boundary, the agent
// id, the form itself, the `file` part, the type, the size, an empty body, and last whether there
// is an upload registry. A file that is both too large and of a refused type therefore gets 415,
// not 413.
Response post_api_agents_id_upload(const std::shared_ptr<AppState>& state, Request& request) {
  auto content_type = request.headers.first("content-type");
  std::optional<std::string> boundary;
  if (content_type && kernel::mime_essence(*content_type) == "multipart/form-data") {
    boundary = header_parameter(*content_type, "boundary");
  }
  // A different content type, a missing header and a missing or empty boundary all end in this one
  // plain-text reply, not in the JSON error shape used further down.
  if (!boundary || boundary->empty()) {
    return Response::text(400, "Invalid `boundary` for `multipart/form-data` request");
  }
  const std::string& id_text = routes::id_param(request);
  auto agent = base::parse_uuid_any_form(id_text);
  if (!agent)
    return upload_error(request, 400, "Invalid agent ID", "Agent id must be a valid UUID.");
  auto parts = read_form(request.body, *boundary);
  if (!parts) {
    return upload_error(request, 400, "Multipart read failed",
                        "Failed to read field: " + parts.error());
  }
  // Points into `parts`, which has to outlive each use of `file`. When a field is repeated, its
  // last occurrence wins.
  const FormPart* file = nullptr;
  std::optional<std::string> explicit_name;
  for (const auto& part : *parts) {
    if (part.name == "file") {
      file = &part;
    } else if (part.name == "filename") {
      // A name that is not valid UTF-8 counts as not sent, because dumping it into the JSON reply
      // would throw. It also discards a valid name from an earlier `filename` field.
      explicit_name =
          text::is_valid_utf8(part.body) ? std::optional(std::string(part.body)) : std::nullopt;
    }
  }
  if (!file) {
    return upload_error(request, 400, "No file provided",
                        "Multipart request must include a `file` field.");
  }
  // The separate `filename` field wins over the name in the file part's own header. The last
  // resort, "upload", has no extension, so such a file passes only with an accepted declared type.
  std::string filename = explicit_name.value_or(file->filename.value_or("upload"));
  // The policy judges the same name that is stored and returned, so an explicit "a.exe" is refused
  // whatever the part's own header calls the file.
  auto accepted =
      classify_upload_type(filename, file->content_type.value_or("application/octet-stream"));
  if (!accepted) {
    return upload_error(request, 415, "Unsupported file type", accepted.error(),
                        "Use a known extension or supported MIME type (documents, code, images, "
                        "audio, video, fonts, Office, PDF, CSV, etc.). Executables and installers "
                        "are blocked.");
  }
  // Drops the parameters: "text/plain; charset=utf-8" is stored and reported as "text/plain".
  const std::string kept_type = kernel::mime_essence(*accepted);
  if (file->body.size() > kMaxUploadBytes) {
    return upload_error(request, 413, "File too large", "Max size is 128 MB.");
  }
  if (file->body.empty())
    return upload_error(request, 400, "Empty file body", "Upload body was empty.");
  // The registry is optional in the application state, and it is dereferenced right after this
  // check.
  if (!state->uploads) {
    return upload_error(request, 500, "Failed to create upload directory",
                        "uploads are not served by this server");
  }
  kernel::UploadRegistry& uploads = *state->uploads;
  // The stored file is named by this new id and not by the client's file name, which lives only in
  // the entry and the reply.
  const std::string file_id = base::to_string(base::new_uuid_v4());
  // A failed write returns before the registry is touched, so the agent's earlier audio upload
  // survives it. A full store is answered with 413 and not logged; the other two failures are
  // logged and answered with 500.
  if (auto written = kernel::write_new_upload(uploads, file_id, file->body); !written) {
    const auto& [kind, error] = written.error();
    if (kind == kernel::NewUploadFailure::folder) {
      kLog.warn("Failed to create upload dir: " + error);
      return upload_error(request, 500, "Failed to create upload directory", error);
    }
    if (kind == kernel::NewUploadFailure::store_full) {
      return upload_error(request, 413, "Upload store full", error);
    }
    kLog.warn("Failed to write upload: " + error);
    return upload_error(request, 500, "Failed to save file", error);
  }
  kernel::UploadEntry entry;
  entry.filename = filename;
  entry.content_type = kept_type;
  if (kept_type.starts_with("audio/")) {
    // The key is the parsed id written out again, not the path text, so different spellings of one
    // UUID share a slot.
    remember_agent_voice_upload(uploads, base::to_string(*agent), file_id);
    // No speech-to-text service is part of this build; the agent is told of the audio file
    // through the voice notes of its turn instead.
    kLog.warn("Audio transcription failed: no speech-to-text service is configured");
  }
  entry.expires_at = kernel::upload_ttl_for_content_type(kept_type);
  // Comes last, once the entry is filled in: later changes to the local `entry` would not belong
  // to the registered upload.
  uploads.entries.insert_or_assign(file_id, entry);
  nlohmann::json reply = {{"content_type", kept_type},
                          {"file_id", file_id},
                          {"filename", filename},
                          {"size", file->body.size()}};
  if (entry.transcript) reply["transcription"] = *entry.transcript;
  return Response::json(201, reply.dump());
}

}  // namespace velmiros::api
