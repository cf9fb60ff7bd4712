// Uploaded audio files handed to the media engine.
#include "velmiros/kernel/uploads/upload_transcription.hpp"

#include "velmiros/runtime/media/media_engine.hpp"

namespace velmiros::kernel {

// Sends an uploaded audio file to the media engine and hands back what the engine made of it. The
// first function fills an attachment that points at the file on disk; the second wraps that call
// in a callable that keeps the description text and drops the rest of the result. An engine error
// passes through both unchanged.
std::expected<runtime::media::MediaUnderstanding, runtime::media::MediaError>
transcribe_upload_file(const runtime::media::MediaEngine& engine, std::string_view content_type,
                       const std::filesystem::path& path, std::uint64_t size) {
  runtime::media::MediaAttachment attachment;
  attachment.mime_type = std::string(content_type);
  attachment.source = runtime::media::FilePathSource{path};
  attachment.size_bytes = size;
  // Set whatever content_type says; the two are not compared here.
  attachment.media_type = runtime::media::MediaKind::Audio;
  auto heard = engine.transcribe_audio(attachment);
  if (!heard) return std::unexpected(std::move(heard.error()));
  return std::move(*heard);
}

Transcriber media_transcriber(std::shared_ptr<const runtime::media::MediaEngine> engine) {
  // A null engine gives a default-constructed Transcriber, since the lambda below dereferences the
  // engine.
  if (!engine) return {};
  // The capture shares ownership, so the engine lives at least as long as the callable.
  return [engine = std::move(engine)](
             std::string_view essence, const std::filesystem::path& path,
             std::uint64_t size) -> std::expected<std::string, runtime::media::MediaError> {
    auto heard = transcribe_upload_file(*engine, essence, path, size);
    if (!heard) return std::unexpected(std::move(heard.error()));
    return std::move(heard->description);
  };
}

}  // namespace velmiros::kernel
