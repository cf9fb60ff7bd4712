// Uploaded files: the registry of uploads and their private folder, storing, sweeping and
// serving them, and what a user turn makes of its attachments (image blocks, workspace copies,
// voice transcripts and the notes that tell the agent about audio files).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/api/http_message.hpp"
#include "velmiros/base/concurrent_map.hpp"

namespace velmiros::types {
struct ContentBlock;
enum class Visibility;
}  // namespace velmiros::types

namespace velmiros::kernel {
struct MessageRequest;
}

namespace velmiros::api {

struct AppState;
struct AttachmentRef;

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

// GET /api/uploads/{file_id}.
Response get_api_upload(const std::shared_ptr<AppState>& state, Request& request);

// The content type in lower case without parameters ("audio/webm;codecs=opus" -> "audio/webm").
std::string mime_essence(std::string_view content_type);

// An image content block for each image attachment with a UUID id whose file can be read.
std::vector<types::ContentBlock> load_upload_for_attachment(
    const UploadRegistry& registry, const std::vector<AttachmentRef>& attachments);

// Copies the attachments' files into `<workspace>/uploads` as "{file_id}_{safe name}" and
// returns the note that lists them for the agent (empty when nothing was copied).
std::string materialize_uploads_to_workspace(const UploadRegistry& registry,
                                             const std::filesystem::path& workspace,
                                             const std::vector<AttachmentRef>& attachments);

// True when every attachment is a registered UUID upload, at least one is audio, and every
// audio upload has a non-blank server transcript.
bool check_attachment_refs(const UploadRegistry& registry,
                           const std::vector<AttachmentRef>& attachments);

// The note that points the agent at audio attachments it must transcribe itself.
std::string voice_attachments_note(const UploadRegistry& registry,
                                   const std::vector<AttachmentRef>& attachments);

// The "[KELDRAN_VOICE_CONTEXT]" block for audio attachments without a server transcript.
std::string voice_context_block(const UploadRegistry& registry,
                                const std::vector<AttachmentRef>& attachments);

struct VoiceTurnMode {
  std::optional<bool> voice_transcribed;
  std::optional<types::Visibility> visibility;
};

// The turn's visibility ("both", "llm_only"/"llmonly", "user_only"/"useronly", trimmed, any
// letter case) and whether its voice was transcribed by the server.
VoiceTurnMode voice_transcript_mode(const UploadRegistry& registry,
                                    const std::optional<std::string>& visibility,
                                    const std::vector<AttachmentRef>& attachments);

// The message with the voice transcripts merged in.
std::string merge_voice_transcripts(std::string_view message,
                                    const std::vector<std::string>& transcripts);

// Speech to text of one file: MIME essence, path, size in bytes; the text or the error.
using Transcriber = std::function<std::expected<std::string, std::string>(
    std::string_view essence, const std::filesystem::path& path, std::uint64_t size)>;

// The user turn's text: the message with the transcripts of its audio attachments merged in.
// Stored transcripts are reused; a file without one is transcribed by `transcribe` when given
// and the transcript is recorded in the registry.
std::string prepare_user_message(UploadRegistry& registry, std::string_view message,
                                 const std::vector<AttachmentRef>& attachments,
                                 const Transcriber& transcribe);

// The block appended to a turn whose audio was all transcribed by the server.
extern const std::string_view kVoicePolicyBlock;

// True when an attachment is audio (its registered type when registered and not empty, else its
// own, in any letter case) and its upload holds no non-blank server transcript.
bool has_untranscribed_audio(const UploadRegistry& registry,
                             const std::vector<AttachmentRef>& attachments);

// The user turn the kernel receives for a message and its attachments, made alike for every
// entry that takes uploads: the transcripts merged in, the voice context block ahead of the
// text, then the workspace copies' note (when the agent has a `workspace`), the voice notes and
// the voice policy; image uploads become image blocks led by a text block with that text, since
// the turn stores its blocks in place of the text.
kernel::MessageRequest prepare_attached_turn(UploadRegistry& registry, std::string_view message,
                                             const std::vector<AttachmentRef>& attachments,
                                             const std::optional<std::filesystem::path>& workspace,
                                             const Transcriber& transcribe);

}  // namespace velmiros::api
