// Speech to text of uploaded audio files through the kernel's media engine.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "velmiros/kernel/uploads/attached_turn.hpp"
#include "velmiros/runtime/media/media_understanding.hpp"

namespace velmiros::runtime::media {
class MediaEngine;
}

namespace velmiros::kernel {

// The stored file as an audio attachment of the given type and size, transcribed.
std::expected<runtime::media::MediaUnderstanding, runtime::media::MediaError>
transcribe_upload_file(const runtime::media::MediaEngine& engine, std::string_view content_type,
                       const std::filesystem::path& path, std::uint64_t size);

// The transcriber user turns use for audio uploads without a stored transcript; none when
// there is no engine.
Transcriber media_transcriber(std::shared_ptr<const runtime::media::MediaEngine> engine);

}  // namespace velmiros::kernel
