// What a user turn makes of its uploaded attachments: image blocks, copies in the agent's
// workspace, voice transcripts and the notes that tell the agent about audio files. Every step
// skips an id that is not a UUID, so no attachment can name a file outside the uploads folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/kernel/uploads/upload_registry.hpp"
#include "velmiros/runtime/media/media_error.hpp"

namespace velmiros::types {
struct ContentBlock;
enum class Visibility;
}  // namespace velmiros::types

namespace velmiros::kernel {

struct MessageRequest;

// One uploaded file that belongs to a user turn.
struct AttachmentRef {
  std::string file_id;
  std::string filename;
  std::string content_type;
};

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
using Transcriber = std::function<std::expected<std::string, runtime::media::MediaError>(
    std::string_view essence, const std::filesystem::path& path, std::uint64_t size)>;

// The user turn's text: the message with the transcripts of its audio attachments merged in.
// Stored transcripts are reused; a file without one is transcribed by `transcribe` when given
// and the transcript is recorded in the registry.
std::string prepare_user_message(UploadRegistry& registry, std::string_view message,
                                 const std::vector<AttachmentRef>& attachments,
                                 const Transcriber& transcribe);

// True when the named tool can be called in this build.
using ToolCallable = std::function<bool(std::string_view tool)>;

// The voice policy appended to a turn whose audio was all transcribed by the server, naming
// only the tools for which `callable` is true: the whole text when every named tool is.
std::string compose_voice_policy_block(const ToolCallable& callable);
// The block for this build: a tool that awaits its handler is not named.
const std::string& voice_policy_block();

// True when an attachment is audio (its registered type when registered and not empty, else its
// own, in any letter case) and its upload holds no non-blank server transcript.
bool has_untranscribed_audio(const UploadRegistry& registry,
                             const std::vector<AttachmentRef>& attachments);

// The user turn the kernel receives for a message and its attachments, made alike for every
// entry that takes uploads: the transcripts merged in, the voice context block ahead of the
// text, then the workspace copies' note (when the agent has a `workspace`), the voice notes and
// the voice policy; image uploads become image blocks led by a text block with that text, since
// the turn stores its blocks in place of the text.
MessageRequest prepare_attached_turn(UploadRegistry& registry, std::string_view message,
                                     const std::vector<AttachmentRef>& attachments,
                                     const std::optional<std::filesystem::path>& workspace,
                                     const Transcriber& transcribe);

}  // namespace velmiros::kernel
