// The WhatsApp Web gateway's folder and the writer of its files, which touches a file only when
// its content changed (a content hash is kept beside each file).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "velmiros/base/files/io_error.hpp"

namespace velmiros::kernel {

// `whatsapp-gateway` directly under the home directory.
std::filesystem::path whatsapp_gateway_dir(const std::filesystem::path& home);

// FNV-1a, 64 bits, over the bytes; as 16 lower-case hexadecimal digits.
std::uint64_t fnv1a_64(std::string_view bytes);
std::string content_hash_text(std::string_view bytes);

// The hash file of a target: its extension replaced by `hash` (`index.js` → `index.hash`; a
// name without one gets `.hash` added).
std::filesystem::path hash_file_of(const std::filesystem::path& target);

// True when the content was written (with its hash file after it), false when the hash file
// already names this content (the target itself is never read), or the first write's error.
std::expected<bool, base::IoError> write_if_changed(const std::filesystem::path& target,
                                                    std::string_view content);

}  // namespace velmiros::kernel
