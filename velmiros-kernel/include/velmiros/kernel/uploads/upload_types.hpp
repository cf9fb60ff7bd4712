// The content types of uploads: which files the upload route takes and as what, and the type a
// stored file without a registry entry is served with.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/kernel/uploads/upload_error.hpp"

namespace velmiros::kernel {

// The content type to record for an upload of this name and declared type (trimmed and
// lower-cased), or the refusal text: executables and installers are refused, a generic binary
// type needs a known extension, and an unsupported declared type gives way to the extension's.
std::expected<std::string, UploadError> resolve_upload_content_type(std::string_view file_name,
                                                                    std::string_view declared);

// The MIME type of a lower-cased extension; "text/plain" for every extension the table lacks.
std::string_view mime_for_upload_extension(std::string_view extension);

// True for the executable types a declared (lower-cased) type may not be.
bool is_blocked_upload_mime(std::string_view type);

// The type a stored file is served with, by the extension of its id; none for others.
std::optional<std::string_view> mime_for_served_upload(std::string_view file_id);

}  // namespace velmiros::kernel
