// Speech to text: the provider choice, the permits of the media engine and the cloud services.
#include "velmiros/runtime/media/media_engine.hpp"

#include <algorithm>
#include <fstream>

#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/http/http_status.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/media/media_provider.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime::media {
namespace {

// Turns an audio attachment into a transcript. transcribe_audio checks the attachment, picks a
// provider, waits for one of a limited number of permits and then hands the work to a local
// program or to transcribe_cloud. The cloud path loads the audio into memory, wraps it in a
// multipart form and posts it to the provider's transcription endpoint. The permit count is the
// state that concurrent calls share; it is guarded by the mutex, and a permit is held until the
// transcription has returned, whether it succeeded or failed.
const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::media_understanding");
  return log;
}

// Bounds for the configured concurrency. A limit of zero would leave callers waiting for a permit
// that can't come, so it is raised to one.
constexpr std::size_t kMinPermits = 1;
constexpr std::size_t kMaxPermits = 8;
constexpr std::chrono::seconds kCloudTimeout{60};
// A transcript is text; an answer past this is not one.
constexpr std::size_t kMaxTranscriptBytes = 8 * 1024 * 1024;

// One row per cloud service. The base address is a pointer to a member of CloudEndpoints, so the
// table can be static while the addresses come from each engine's own endpoints.
struct CloudProvider {
  std::string_view name;
  std::string_view key_variable;
  std::string CloudEndpoints::*base;
  std::string_view model;
};

// The names must match those returned by transcription_provider_from_env, since transcribe_cloud
// finds its row by comparing them.
const CloudProvider kCloudProviders[] = {
    {"groq", "GROQ_API_KEY", &CloudEndpoints::groq, "whisper-large-v3-turbo"},
    {"openai", "OPENAI_API_KEY", &CloudEndpoints::openai, "whisper-1"},
};
constexpr std::string_view kTranscriptionsPath = "/audio/transcriptions";

// type "/" subtype, each a token of visible ASCII without separators.
bool valid_mime(std::string_view essence) {
  const auto slash = essence.find('/');
  if (slash == 0 || slash == std::string_view::npos || slash + 1 == essence.size()) return false;
  for (char c : essence) {
    // Where char is signed, bytes above 127 are negative and caught by the first test; where it is
    // unsigned, the second test catches them.
    if (c <= ' ' || c >= 127 ||
        std::string_view("()<>@,;:\\\"[]?={}").find(c) != std::string_view::npos)
      return false;
  }
  return essence.find('/', slash + 1) == std::string_view::npos;
}

// Builds the form with three parts: file, model and response_format. The boundary must not occur
// inside the audio, because the receiver splits the body on it.
std::string multipart_body(const std::string& boundary, const std::string& filename,
                           const std::string& content_type, const std::string& audio,
                           std::string_view model) {
  std::string body;
  body.reserve(audio.size() + 512);
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + filename + "\"\r\n";
  // The empty line ends the part's headers; what follows is content, byte for byte.
  body += "Content-Type: " + content_type + "\r\n\r\n";
  body += audio;
  // The line break before the dashes belongs to the delimiter, so it adds nothing to the audio.
  body += "\r\n--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"model\"\r\n\r\n";
  body += model;
  body += "\r\n--" + boundary + "\r\n";
  // Asking for plain text lets the caller use the answer as the transcript without parsing JSON.
  body += "Content-Disposition: form-data; name=\"response_format\"\r\n\r\ntext";
  // The two trailing dashes mark the end of the whole form.
  body += "\r\n--" + boundary + "--\r\n";
  return body;
}

}  // namespace

// The permit count is read from config_, not from the moved parameter, so config_ has to be
// initialized before permits_. A configured 0 gives 1 permit, 3 gives 3 and 20 gives 8.
MediaEngine::MediaEngine(types::MediaConfig config, types::LocalVoiceConfig local_voice,
                         CloudEndpoints endpoints, EnvLookup env, LocalSttLimits limits)
    : config_(std::move(config)),
      local_voice_(std::move(local_voice)),
      endpoints_(std::move(endpoints)),
      env_(std::move(env)),
      limits_(limits),
      permits_(static_cast<std::size_t>(
          std::clamp<std::uint64_t>(config_.max_concurrency, kMinPermits, kMaxPermits))) {}

MediaResult<MediaUnderstanding> MediaEngine::transcribe_audio(const MediaAttachment& attachment,
                                                              std::stop_token stop) const {
  if (auto refused = check_media_attachment(attachment))
    return std::unexpected(MediaError::invalid_input(*refused));
  if (attachment.media_type != MediaKind::Audio) {
    return std::unexpected(MediaError::invalid_input(std::string("Expected audio attachment")));
  }
  // The provider is settled before waiting, so a configuration error is reported at once and takes
  // no permit.
  auto provider = transcription_provider_from_env(config_, local_voice_, env_);
  if (!provider) return std::unexpected(provider.error());
  {
    std::unique_lock lock(mutex_);
    // The wait gives back the value of its condition, so false means that a stop was requested
    // while no permit was free. With a free permit the call goes on even if the stop has already
    // been requested, and the token is passed on to the work below.
    if (!released_.wait(lock, stop, [&] { return in_use_ < permits_; })) {
      return std::unexpected(MediaError::stopped(std::string("semaphore closed")));
    }
    ++in_use_;
  }
  // Gives the permit back on each way out, exceptions included. Nothing that can return or throw
  // may come between the increment and this object, or the permit would be lost.
  struct Permit {
    const MediaEngine& engine;
    ~Permit() {
      {
        std::lock_guard lock(engine.mutex_);
        --engine.in_use_;
      }
      // Notified after the mutex is released, so the woken caller need not block on it again. One
      // permit came free, so one waiter is enough.
      engine.released_.notify_one();
    }
  } permit{*this};
  if (*provider == "whisper-local") {
    return transcribe_whisper_local(attachment, local_voice_, env_, limits_, stop);
  }
  if (*provider == "parakeet-mlx") return transcribe_parakeet_mlx(attachment, limits_, stop);
  return transcribe_cloud(attachment, *provider, stop);
}

MediaResult<MediaUnderstanding> MediaEngine::transcribe_cloud(const MediaAttachment& attachment,
                                                              const std::string& provider_name,
                                                              std::stop_token stop) const {
  const std::string essence = mime_essence(attachment.mime_type);
  const std::string ext = audio_extension_for_mime(essence, "wav");
  std::string audio;
  if (const auto* file = std::get_if<FilePathSource>(&attachment.source)) {
    std::ifstream in(file->path, std::ios::binary);
    if (!in) {
      return std::unexpected(
          MediaError::io("Failed to read audio file '" + file->path.string() +
                         "': " + std::error_code(errno, std::generic_category()).message()));
    }
    audio.assign(std::istreambuf_iterator<char>(in), {});
  } else if (const auto* url = std::get_if<UrlSource>(&attachment.source)) {
    return std::unexpected(MediaError::invalid_input(
        "URL-based audio source not supported for transcription: " + url->url));
  } else {
    // The two other source kinds are handled above. A further kind added to the variant would make
    // std::get throw here unless it gets its own branch.
    auto decoded = base::base64_decode_canonical(std::get<Base64Source>(attachment.source).data);
    if (!decoded)
      return std::unexpected(
          MediaError::invalid_input(std::string("Failed to decode base64 audio: Invalid input")));
    audio = std::move(*decoded);
  }
  // The extension follows the MIME type: "Audio/MPEG" is reduced to "audio/mpeg", which gives
  // "audio.mp3".
  const std::string filename = "audio." + ext;
  const CloudProvider* provider = nullptr;
  for (const auto& candidate : kCloudProviders) {
    if (candidate.name == provider_name) provider = &candidate;
  }
  if (!provider)
    return std::unexpected(
        MediaError::not_configured("Unsupported audio provider: " + provider_name));
  // A provider named in the configuration is accepted without looking for its key, so a missing
  // key first shows up here.
  const auto key = env_(provider->key_variable);
  if (!key)
    return std::unexpected(
        MediaError::not_configured(std::string(provider->key_variable) + " not set"));
  logger().info("Sending audio for transcription", {{"provider", provider->name},
                                                    {"model", provider->model},
                                                    {"filename", filename},
                                                    {"size", audio.size()}});
  if (!valid_mime(essence))
    return std::unexpected(
        MediaError::invalid_input("Failed to set MIME type: invalid mime type '" + essence + "'"));
  const std::string boundary = "velmiros-" + base::to_string(base::new_uuid_v4());
  base::HttpRequest request;
  request.method = "POST";
  // The base and the path are joined as they are, so the base must not end in a slash.
  request.url = endpoints_.*(provider->base) + std::string(kTranscriptionsPath);
  request.headers = {{"Authorization", "Bearer " + *key},
                     {"Content-Type", "multipart/form-data; boundary=" + boundary}};
  request.body = multipart_body(boundary, filename, essence, audio, provider->model);
  request.timeout = kCloudTimeout;
  request.stop = stop;
  request.max_body_bytes = kMaxTranscriptBytes;
  // The transcript is gathered as it arrives, so that a transfer broken once the answer has
  // begun is told apart from a request that got none.
  std::string answer;
  // Kept apart from the text itself, so the error below depends on whether the body had begun, not
  // on how much of it was gathered.
  bool answer_arrived = false;
  // The body of an error answer bypasses the callback and stays in response->body, where the
  // status check below reads it.
  request.on_body_for_success_only = true;
  request.on_body = [&](std::string_view chunk) {
    answer_arrived = true;
    answer.append(chunk);
    return true;
  };
  auto response = base::http_request(std::move(request));
  if (!response) {
    if (answer_arrived) {
      return std::unexpected(
          MediaError::peer("Failed to read transcription response: " + response.error().message));
    }
    return std::unexpected(
        MediaError::peer("Transcription request failed: " + response.error().message));
  }
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(MediaError::peer("Transcription API error (" +
                                            base::http_status_text(response->status) +
                                            "): " + response->body));
  }
  // An answer of nothing but white space becomes empty here and is reported as an error, not as an
  // empty transcript.
  std::string transcript(text::trim_white_space(answer));
  if (transcript.empty())
    return std::unexpected(MediaError::peer(std::string("Transcription returned empty text")));
  logger().info(
      "Audio transcription complete",
      {{"provider", provider->name}, {"model", provider->model}, {"chars", transcript.size()}});
  return MediaUnderstanding{MediaKind::Audio, std::move(transcript), std::string(provider->name),
                            std::string(provider->model)};
}

}  // namespace velmiros::runtime::media
