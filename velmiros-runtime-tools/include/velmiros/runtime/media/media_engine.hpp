// The media engine: the one entry point of speech to text. It holds copies of the `media` and
// `local_voice` sections taken at boot and bounds how many transcriptions run at once, over
// all providers together.
//
//   media::MediaEngine engine(config.media, config.local_voice);
//   auto heard = engine.transcribe_audio(
//       {.mime_type = "audio/webm", .source = media::FilePathSource{path}, .size_bytes = n});
#pragma once

#include <condition_variable>
#include <expected>
#include <mutex>
#include <stop_token>
#include <string>

#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/runtime/media/media_error.hpp"
#include "velmiros/runtime/media/media_understanding.hpp"
#include "velmiros/types/config/local_voice.hpp"
#include "velmiros/types/config/media.hpp"

namespace velmiros::runtime::media {

// Where the cloud services' APIs live: the bases the configuration gives the groq, openai and
// elevenlabs providers, which the transcription, speech and image paths are appended to.
struct CloudEndpoints {
  std::string groq = "https://api.groq.com/openai/v1";
  std::string openai = "https://api.openai.com/v1";
  std::string elevenlabs = "https://api.elevenlabs.io";
};

class MediaEngine {
 public:
  MediaEngine(types::MediaConfig config, types::LocalVoiceConfig local_voice,
              CloudEndpoints endpoints = {}, EnvLookup env = process_env(),
              LocalSttLimits limits = {});

  const types::MediaConfig& config() const { return config_; }
  const types::LocalVoiceConfig& local_voice() const { return local_voice_; }
  std::size_t permits() const { return permits_; }

  // The attachment's transcript, or the error text of the step that failed. Waits for one of
  // the engine's permits first; a stop request ends the wait with "semaphore closed".
  MediaResult<MediaUnderstanding> transcribe_audio(const MediaAttachment& attachment,
                                                   std::stop_token stop = {}) const;

 private:
  MediaResult<MediaUnderstanding> transcribe_cloud(const MediaAttachment& attachment,
                                                   const std::string& provider,
                                                   std::stop_token stop) const;

  types::MediaConfig config_;
  types::LocalVoiceConfig local_voice_;
  CloudEndpoints endpoints_;
  EnvLookup env_;
  LocalSttLimits limits_;
  std::size_t permits_;
  mutable std::mutex mutex_;
  mutable std::condition_variable_any released_;
  mutable std::size_t in_use_ = 0;
};

}  // namespace velmiros::runtime::media
