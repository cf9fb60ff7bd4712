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

#include "velmiros/base/concurrency/concurrent_map.hpp"
#include "velmiros/kernel/uploads/upload_error.hpp"

namespace velmiros::kernel {

struct UploadEntry {
  // The display name the upload arrived with; never used as a path.
  std::string file_name;
  std::string content_type;
  // A server transcript of an audio upload.
  std::optional<std::string> transcript;
  // Retained until this instant of the monotonic clock; none: until removed.
  std::optional<std::chrono::steady_clock::time_point> expires_at;
  // The agent the upload was made for (its id as text); only that agent's tools read it.
  std::optional<std::string> agent_id;
};

// The uploads of this daemon: the entries by upload id (the id text exactly as sent) and the
// folder that holds each file under its id. The folder lies under the home directory and is
// open to its owner only, since uploads hold the user's own files and voice.
struct UploadRegistry {
  explicit UploadRegistry(std::filesystem::path folder_path) : folder(std::move(folder_path)) {}

  std::filesystem::path folder;
  base::ConcurrentMap<std::string, UploadEntry> entries;
  // The latest audio upload of each agent (agent id text to file id).
  base::ConcurrentMap<std::string, std::string> agent_voice_uploads;
};

// The largest single upload: 128 MiB, that many bytes included.
inline constexpr std::uint64_t kMaxUploadBytes = 134'217'728;

// Writes a new upload's file `<folder>/<file_id>`: the private folder made ready and the file
// created owner-only with O_EXCL|O_NOFOLLOW so that nothing already at the name, a link
// included, is written through. Only their expiry bounds the uploads kept. Fails Folder or Io.
std::expected<void, UploadError> write_new_upload(const UploadRegistry& registry,
                                                  const std::string& file_id,
                                                  std::string_view bytes);

// Removes the files a previous process left in the folder: their registry entries died with it.
std::size_t sweep_leftover_uploads(const UploadRegistry& registry);

// `<home>/uploads`.
std::filesystem::path uploads_folder(const std::filesystem::path& home);

// Creates the folder when missing and narrows it to its owner (0700).
std::expected<void, UploadError> ensure_private_folder(const std::filesystem::path& folder);

// 1 to 128 bytes, no "/" or "\", not ".." and not starting with "."; a UUID in any standard
// text form, alone or followed by "." and an extension of 1 to 12 ASCII letters or digits.
bool is_valid_upload_file_id(std::string_view id);

// When an upload of this type stops being retained: now plus VELMIROS_VOICE_UPLOAD_TTL_SEC
// (3600) for types beginning "audio/" (case-sensitive, as recorded), else now plus
// VELMIROS_UPLOAD_TTL_SEC (14400).
std::chrono::steady_clock::time_point upload_expiry_for_content_type(
    std::string_view content_type,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The extension a stored upload's id gets: an audio extension of the name, else the one of an
// audio content type ("bin" for an unknown audio type), else the name's own short extension,
// else "bin".
std::string stored_upload_extension(std::string_view content_type, std::string_view file_name);

// Stores the bytes (128 MiB at most) as a new upload under "{uuid}.{extension}" and registers
// it with its retention time; returns its download path "/api/uploads/{file_id}". Fails
// TooLarge, or as `write_new_upload` does.
std::expected<std::string, UploadError> store_upload(UploadRegistry& registry,
                                                     std::string content_type,
                                                     std::string file_name, std::string_view bytes);

// Deletes an upload everywhere: its file, its entry and any agent's voice reference to it. An
// id that fails `is_valid_upload_file_id` is left alone.
void remove_upload(UploadRegistry& registry, const std::string& file_id);

// Records the agent's newest audio upload; the one it replaces is removed.
void remember_agent_voice_upload(UploadRegistry& registry, const std::string& agent_id,
                                 const std::string& file_id);

// Removes every upload whose retention ended strictly before `now`. Returns how many.
std::size_t sweep_expired_uploads(
    UploadRegistry& registry,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// VELMIROS_UPLOAD_SWEEP_INTERVAL_SEC, 60 seconds when unset, malformed or 0.
std::chrono::seconds upload_sweep_interval();

// Sweeps the registry at once and then once per period on its own thread, which ends once the
// registry is gone.
void spawn_upload_sweeper(std::weak_ptr<UploadRegistry> registry, std::chrono::seconds period);

// The content type in lower case without parameters ("audio/webm;codecs=opus" -> "audio/webm").
std::string mime_essence(std::string_view content_type);

// The file name reduced to ASCII characters that are safe in a header ("file" when nothing is
// left).
std::string safe_upload_file_name(std::string_view name);

// The name of a workspace copy: Unicode letters and digits, "-", "." and "_" kept, every other
// character "_"; "file.bin" when that leaves nothing or ".".
std::string sanitize_upload_file_name(std::string_view name);

}  // namespace velmiros::kernel
