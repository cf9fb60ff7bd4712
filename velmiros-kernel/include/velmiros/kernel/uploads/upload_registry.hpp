// Uploaded files: the registry of uploads and their private folder, storing and sweeping them,
// their ids, content types and retention. What a user turn makes of its attachments is
// uploads/attached_turn.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/base/concurrent_map.hpp"

namespace velmiros::kernel {

struct UploadEntry {
  std::string filename;
  std::string content_type;
  // A server transcript of an audio upload.
  std::optional<std::string> transcript;
  // Retained until this instant; none: until removed.
  std::optional<std::chrono::system_clock::time_point> expires_at;
};

// The uploads of this daemon: the entries by upload id (the id text exactly as sent) and the
// folder that holds each file under its id. The folder lies under the home directory and is
// open to its owner only, since uploads hold the user's own files and voice.
struct UploadRegistry {
  explicit UploadRegistry(std::filesystem::path folder_path) : folder(std::move(folder_path)) {}

  std::filesystem::path folder;
  base::ConcurrentMap<std::string, UploadEntry> entries;
  // The latest audio upload of each agent (agent id text to file id).
  base::ConcurrentMap<std::string, std::string> voice_by_agent;
};

// What the uploads kept at one time may add up to, in bytes.
inline constexpr std::uint64_t kMaxUploadStoreBytes = 1024ull * 1024 * 1024;

// Writes a new upload's file `<folder>/<file_id>`: the private folder made ready, the store's
// total size checked ("Upload store full" when the bytes would pass it), and the file created
// owner-only with O_EXCL|O_NOFOLLOW so that nothing already at the name, a link included, is
// written through. The error text otherwise.
enum class NewUploadFailure { folder, store_full, write };
std::expected<void, std::pair<NewUploadFailure, std::string>> write_new_upload(
    const UploadRegistry& registry, const std::string& file_id, std::string_view bytes);

// Removes the files a previous process left in the folder: their registry entries died with it.
std::size_t sweep_leftover_uploads(const UploadRegistry& registry);

// `<home>/uploads`.
std::filesystem::path uploads_folder(const std::filesystem::path& home);

// Creates the folder when missing and narrows it to its owner (0700).
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder);

// 1 to 128 bytes, no "/", "\" or "..", not starting with "."; a UUID in any standard text form,
// alone or followed by "." and an extension of 1 to 12 ASCII letters or digits.
bool is_valid_upload_file_id(std::string_view id);

// The content type of the file name's extension (any letter case), when the table knows it.
std::optional<std::string> content_type_from_extension(std::string_view filename);

// When an upload of this type stops being retained: now plus VELMIROS_VOICE_UPLOAD_TTL_SEC
// (3600) for "audio/" types, else now plus VELMIROS_UPLOAD_TTL_SEC (14400).
std::chrono::system_clock::time_point upload_ttl_for_content_type(
    std::string_view content_type,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Stores the bytes as a new upload (new id, owner-only file, entry with its retention time) and
// returns its download path "/api/uploads/{file_id}", or the error text.
std::expected<std::string, std::string> store_upload(UploadRegistry& registry,
                                                     std::string content_type, std::string filename,
                                                     std::string_view bytes);

// The id of an upload whose retention ended strictly before `now`.
std::optional<std::string> expired_upload_id(const std::string& id, const UploadEntry& entry,
                                             std::chrono::system_clock::time_point now);

// Removes every expired upload: its entry and its file. Returns how many were removed.
std::size_t sweep_expired_uploads(
    UploadRegistry& registry,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Sweeps the registry once a minute on its own thread, which ends once the registry is gone.
void spawn_upload_sweeper(std::weak_ptr<UploadRegistry> registry);

// The content type in lower case without parameters ("audio/webm;codecs=opus" -> "audio/webm").
std::string mime_essence(std::string_view content_type);

// The file name reduced to characters that are safe in a path and a header ("file" when
// nothing is left).
std::string safe_upload_file_name(std::string_view name);

}  // namespace velmiros::kernel
