// The upload type policy and the served-type table.
#include "velmiros/kernel/uploads/upload_types.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::kernel {
namespace {

// Decides whether an upload is accepted and under which MIME type, and looks up the type for
// serving a stored one. An upload is refused for a blocked extension first; a supported declared
// type is then taken as it is, while a generic or unlisted one is settled by the extension.
// Extensions come out of extension_of in lower case and without the dot, which is the form the
// tables are written in. Serving has its own table and gives no type for an extension outside it,
// where the upload lookup defaults to text/plain.
constexpr std::array<std::string_view, 17> kBlockedExtensions = {
    "exe", "dll", "com", "scr", "msi", "pif", "cpl", "sys", "drv",
    "app", "deb", "rpm", "dmg", "pkg", "iso", "bat", "cmd"};

// Consulted when the declared type is generic or unlisted; a supported declared type passes
// without it. Keep the size in step with the list: too small fails to compile, too large pads the
// end with empty entries.
constexpr std::array<std::string_view, 136> kAllowedExtensions = {
    "png",    "jpg",     "jpeg",  "jpe",   "gif",  "webp", "bmp",   "ico",        "tif",
    "tiff",   "heic",    "heif",  "avif",  "svg",  "mp3",  "wav",   "ogg",        "oga",
    "opus",   "flac",    "m4a",   "aac",   "wma",  "mp4",  "webm",  "mov",        "mkv",
    "m4v",    "pdf",     "csv",   "tsv",   "tab",  "txt",  "md",    "markdown",   "json",
    "jsonl",  "json5",   "xml",   "xsl",   "xslt", "html", "htm",   "xhtml",      "css",
    "js",     "jsx",     "mjs",   "cjs",   "ts",   "tsx",  "mts",   "cts",        "vue",
    "svelte", "php",     "phtml", "py",    "pyw",  "pyi",  "rb",    "erb",        "java",
    "kt",     "kts",     "go",    "rs",    "c",    "h",    "cpp",   "hpp",        "cc",
    "cxx",    "cs",      "swift", "scala", "sc",   "clj",  "cljs",  "edn",        "sh",
    "bash",   "zsh",     "fish",  "ps1",   "psm1", "psd1", "sql",   "ini",        "cfg",
    "conf",   "config",  "toml",  "yaml",  "yml",  "zip",  "env",   "properties", "vesk",
    "lang",   "graphql", "gql",   "r",     "lua",  "pl",   "pm",    "dart",       "ex",
    "exs",    "hs",      "lhs",   "ml",    "mli",  "nim",  "zig",   "v",          "vh",
    "sv",     "tex",     "log",   "xlsx",  "xls",  "xlsm", "ods",   "docx",       "doc",
    "odt",    "rtf",     "pptx",  "ppt",   "odp",  "woff", "woff2", "ttf",        "otf",
    "eot"};

// A row of the two lookup tables. Lookups compare the extension exactly, so a row written with a
// dot or a capital would not be found.
struct ExtensionType {
  std::string_view extension;
  std::string_view type;
};

// An extension that is in kAllowedExtensions but has no row here, such as "kt" or "toml", resolves
// to text/plain through the lookup's default.
constexpr ExtensionType kUploadTypes[] = {
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"ico", "image/x-icon"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"heic", "image/heic"},
    {"heif", "image/heic"},
    {"avif", "image/avif"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"opus", "audio/ogg"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/mp4"},
    {"flac", "audio/flac"},
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"mov", "video/quicktime"},
    {"mkv", "video/x-matroska"},
    {"webm", "video/webm"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"csv", "text/csv"},
    {"tsv", "text/csv"},
    {"tab", "text/csv"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xlsm", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"jsx", "text/javascript"},
    {"mjs", "text/javascript"},
    {"cjs", "text/javascript"},
    {"ts", "text/typescript"},
    {"tsx", "text/typescript"},
    {"mts", "text/typescript"},
    {"cts", "text/typescript"},
    {"py", "text/x-python"},
    {"pyw", "text/x-python"},
    {"pyi", "text/x-python"},
    {"rb", "text/x-ruby"},
    {"erb", "text/x-ruby"},
    {"java", "text/x-java"},
    {"go", "text/x-go"},
    {"rs", "text/rust"},
    {"php", "application/x-httpd-php"},
    {"phtml", "application/x-httpd-php"},
    {"sql", "application/sql"},
    {"xml", "application/xml"},
    {"xsl", "application/xml"},
    {"xslt", "application/xml"},
    {"json", "application/json"},
    {"jsonl", "application/json"},
    {"json5", "application/json"},
    {"graphql", "application/graphql"},
    {"gql", "application/graphql"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
};

// The answers differ from kUploadTypes, so the two tables cannot simply be merged: "webm" is
// audio/webm here and video/webm there, and "opus" is audio/opus here and audio/ogg there. "html"
// and "css" have no row, so they get no served type.
constexpr ExtensionType kServedTypes[] = {
    {"png", "image/png"},        {"jpg", "image/jpeg"},      {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},      {"gif", "image/gif"},       {"bmp", "image/bmp"},
    {"svg", "image/svg+xml"},    {"ico", "image/x-icon"},    {"webp", "image/webp"},
    {"mp3", "audio/mpeg"},       {"mpeg", "audio/mpeg"},     {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},        {"oga", "audio/ogg"},       {"opus", "audio/opus"},
    {"m4a", "audio/mp4"},        {"aac", "audio/aac"},       {"flac", "audio/flac"},
    {"webm", "audio/webm"},      {"mp4", "video/mp4"},       {"mov", "video/quicktime"},
    {"mkv", "video/x-matroska"}, {"pdf", "application/pdf"}, {"json", "application/json"},
    {"txt", "text/plain"},       {"md", "text/plain"},       {"markdown", "text/plain"},
};

// The text after the last "." of the last path component, lower-cased; none when there is no
// ".", when the only "." comes first, or when the extension is not Unicode.
std::optional<std::string> extension_of(std::string_view name) {
  std::string ext = std::filesystem::path(std::string(name)).extension().string();
  // A size below 2 covers both an empty extension and a bare trailing dot, as in "notes."; past
  // this check substr(1) has at least one character left. "Report.tar.GZ" gives "gz".
  if (ext.size() < 2 || !text::is_valid_utf8(ext)) return std::nullopt;
  return text::to_ascii_lower(std::string_view(ext).substr(1));
}

// Expects a trimmed, lower-case type, because both comparisons are case-sensitive. A prefix admits
// a whole family, so any "text/" type passes, while a kExact entry must match to the last
// character: "application/json; charset=utf-8" does not.
bool supported_declared_type(std::string_view type) {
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
  return std::ranges::any_of(kPrefixes, [&](auto p) { return type.starts_with(p); }) ||
         std::ranges::find(kExact, type) != std::end(kExact);
}

bool allowed_extension(std::string_view ext) {
  return std::ranges::find(kAllowedExtensions, ext) != kAllowedExtensions.end();
}

}  // namespace

// The text/plain default also answers for extensions that are not allowed, so a caller deciding on
// acceptance must check the extension itself. The returned view points at a string literal and
// stays valid for the whole run.
std::string_view mime_for_upload_extension(std::string_view extension) {
  for (const auto& [key, type] : kUploadTypes) {
    if (key == extension) return type;
  }
  return "text/plain";
}

// Needs a lower-case type without surrounding space, as the comparisons are exact. The last test
// is a prefix, so longer names that begin with it are blocked too.
bool is_blocked_upload_mime(std::string_view type) {
  return type == "application/x-msdownload" || type == "application/x-executable" ||
         type == "application/x-msdos-program" || type == "application/wasm" ||
         type.starts_with("application/x-dosexec");
}

// Gives back the type to use, Refused for a blocked extension or MIME type, and Unsupported when
// neither the declared type nor the extension is on a list.
std::expected<std::string, UploadError> resolve_upload_content_type(std::string_view file_name,
                                                                    std::string_view declared) {
  const auto ext = extension_of(file_name);
  // Comes before the declared type is looked at, so "setup.EXE" declared as image/png is still
  // refused. A name without an extension goes on to the checks below.
  if (ext && std::ranges::find(kBlockedExtensions, *ext) != kBlockedExtensions.end()) {
    return std::unexpected(UploadError::of(
        UploadErrorKind::Refused, "This file extension is not allowed for security reasons."));
  }
  // Normalised once here for all the later comparisons: " Image/PNG " becomes "image/png", which
  // is also the form returned to the caller.
  const std::string type = text::to_ascii_lower(text::trim_white_space(declared));
  // Settles the type from the extension alone. The two messages let each caller word its own
  // error: the first is for an extension that is not on the list, the second for a name that has
  // none.
  const auto by_extension = [&](std::string_view unknown,
                                std::string_view none) -> std::expected<std::string, UploadError> {
    if (!ext)
      return std::unexpected(UploadError::of(UploadErrorKind::Unsupported, std::string(none)));
    // The list must be checked before the lookup, whose default would otherwise turn any unknown
    // extension into text/plain.
    if (allowed_extension(*ext)) return std::string(mime_for_upload_extension(*ext));
    return std::unexpected(UploadError::of(UploadErrorKind::Unsupported, std::string(unknown)));
  };
  // These values say nothing about the content, so the extension decides: "a.csv" sent as
  // application/octet-stream becomes text/csv.
  if (type.empty() || type == "application/octet-stream" || type == "binary/octet-stream") {
    return by_extension("This file type is not allowed for generic binary uploads.",
                        "Unknown file type: add a known extension or use a supported MIME type.");
  }
  // Has to come before the fallback at the end, or "notes.txt" declared as application/wasm would
  // be accepted as text/plain.
  if (is_blocked_upload_mime(type)) {
    return std::unexpected(
        UploadError::of(UploadErrorKind::Refused, "This MIME type is not allowed."));
  }
  // The extension is not compared with the type: "photo.zzz" declared as image/png is accepted as
  // image/png.
  if (supported_declared_type(type)) return type;
  // An unlisted type is replaced, not kept: "data.csv" declared as application/x-foo becomes
  // text/csv.
  return by_extension("This file type is not allowed.",
                      "This MIME type is not allowed for this file.");
}

// Gives no value when the name has no usable extension or the table has no row for it, which
// leaves the choice of a default to the caller. The view refers to the static table, not to
// file_id.
std::optional<std::string_view> mime_for_served_upload(std::string_view file_id) {
  const auto ext = extension_of(file_id);
  if (!ext) return std::nullopt;
  for (const auto& [key, type] : kServedTypes) {
    if (key == *ext) return type;
  }
  return std::nullopt;
}

}  // namespace velmiros::kernel
