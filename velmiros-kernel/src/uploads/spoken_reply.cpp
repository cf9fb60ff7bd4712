// Spoken replies: synthesis by the local engine, then the audio stored as an upload.
#include "velmiros/kernel/uploads/spoken_reply.hpp"

#include <expected>

#include "request_loggers.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/uploads/upload_registry.hpp"
#include "velmiros/runtime/media/local_voice.hpp"
#include "velmiros/types/config/local_voice.hpp"

namespace velmiros::kernel {

// Speaks an answer with the local voice engine and stores the audio as an upload whose path goes
// back to the caller. The steps run in order (readiness, synthesis, storing), and the first that
// fails puts its reason into the error field and ends the work, so audio_url and provider are
// filled only on full success. The source decides which logger and message prefix the warnings
// use.
SpokenReplyFields spoken_reply_fields(UploadRegistry* uploads, std::string_view answer,
                                      const types::LocalVoiceConfig& config,
                                      SpokenReplySource source, std::stop_token stop) {
  const bool socket = source == SpokenReplySource::chat_socket;
  const base::Logger& target = socket ? socket_logger() : route_logger();
  const std::string prefix = socket ? "WS: " : "";
  SpokenReplyFields fields;
  if (!runtime::local_voice_ready(config)) {
    fields.error =
        "local TTS not ready: no Piper bundle and no macOS `say` available — see "
        "/api/system/local-voice";
    return fields;
  }
  auto spoken = runtime::synthesize_local_tts(answer, config, stop);
  if (!spoken) {
    target.warn(prefix + "local TTS voice reply failed", {{"error", spoken.error().text()}});
    fields.error = spoken.error().text();
    return fields;
  }
  // Starts out as an error, so a null registry takes the same path as a failed store: one warning
  // and one error text cover both.
  std::expected<std::string, UploadError> stored =
      std::unexpected(UploadError::of(UploadErrorKind::Io, "no upload store is served"));
  if (uploads) stored = store_upload(*uploads, "audio/wav", "voice_reply.wav", spoken->audio);
  if (!stored) {
    target.warn(prefix + "voice reply upload failed", {{"error", stored.error().text()}});
    fields.error = "voice upload failed: " + stored.error().text();
    return fields;
  }
  fields.audio_url = std::move(*stored);
  fields.provider = spoken->provider;
  return fields;
}

}  // namespace velmiros::kernel
