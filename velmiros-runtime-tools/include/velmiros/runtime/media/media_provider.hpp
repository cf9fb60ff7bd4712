// Which provider serves a media task: speech-to-text for audio attachments and the description
// of images. Both decide from the configuration and from which keys the environment holds.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/runtime/media/media_error.hpp"
#include "velmiros/types/config/local_voice.hpp"
#include "velmiros/types/config/media.hpp"

namespace velmiros::runtime {

// "whisper-local", "parakeet-mlx", "groq" or "openai", or the error text for the user.
// `audio_provider` is the media section's setting; `local_voice_files_present` whether local
// voice is enabled with its whisper tool and model present as regular files.
media::MediaResult<std::string> transcription_provider_from_env(
    const std::optional<std::string>& audio_provider, bool local_voice_files_present,
    const EnvLookup& env = process_env());

// The configuration's form: the media section's audio_provider and the local voice files.
media::MediaResult<std::string> transcription_provider_from_env(
    const types::MediaConfig& media, const types::LocalVoiceConfig& local_voice,
    const EnvLookup& env = process_env());

// Local voice is enabled and its whisper tool and model are both regular files, links followed
// (a directory does not count); false when either is not configured or cannot be examined.
bool local_voice_files_present(const types::LocalVoiceConfig& local_voice);

// "anthropic", "openai" or "gemini" by the keys present, or nullopt.
std::optional<std::string> vision_provider_from_env(const EnvLookup& env = process_env());

}  // namespace velmiros::runtime
