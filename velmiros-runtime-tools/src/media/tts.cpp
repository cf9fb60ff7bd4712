// Cloud text to speech over the OpenAI and ElevenLabs speech endpoints.
#include "velmiros/runtime/media/tts.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/http/http_status.hpp"
#include "velmiros/runtime/media/media_engine.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime::media {
namespace {

// Turns text into speech through a cloud service. synthesize_speech checks the configuration and
// the text, chooses a provider, and builds that provider's address, headers and JSON body into a
// SpeechRequest. send_speech_request posts it and returns either the raw audio bytes or an error
// that tells an error status, an oversized answer, a broken transfer and a failed request apart.
// The result also carries a duration estimated from the text, since the audio itself is never
// decoded.
constexpr std::size_t kErrorBodyBytes = 500;
constexpr std::uint64_t kMsPerWord = 400;
constexpr std::uint64_t kMinDurationMs = 500;

nlohmann::ordered_json float_value(float value) {
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}

// Encodes byte by byte, so a character of several bytes gives several escapes: "a/é" in UTF-8
// becomes "a%2F%C3%A9".
std::string percent_encode_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps the shift below within 0 to 15; a negative char would index outside
  // the digits.
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// What differs between providers. The label is a view used in error messages, so it must outlive
// the request; the callers pass literals.
struct SpeechRequest {
  std::string_view label;
  std::string url;
  std::vector<base::HttpHeader> headers;
  std::string body;
};

// Takes the request by value and moves its parts out. The callbacks refer to local variables here,
// which stay alive until the HTTP call has returned.
MediaResult<std::string> send_speech_request(SpeechRequest speech, std::uint64_t timeout_secs,
                                             std::stop_token stop) {
  base::HttpRequest request;
  request.method = "POST";
  request.url = std::move(speech.url);
  request.headers = std::move(speech.headers);
  request.body = std::move(speech.body);
  request.timeout = std::chrono::seconds(timeout_secs);
  // The time-out covers the connection too: the client's shorter default would end a slow
  // connection before it.
  request.connect_timeout = request.timeout;
  request.stop = stop;
  request.max_body_bytes = kMaxTtsAudioBytes;
  // The audio is gathered here so that a failure once it has begun to arrive is told apart from
  // a request that got no answer; an error answer's body is still collected whole.
  std::string audio;
  // Zero means that no head has arrived, which separates a request without an answer from a broken
  // answer.
  int answered_status = 0;
  request.on_body_for_success_only = true;
  // A head is the answer: a 2xx body that then stalls or breaks off is a failed read of the
  // audio, and an error answer whose body cannot be read is that error with an empty body.
  request.on_head = [&](int status, const std::vector<base::HttpHeader>&) {
    answered_status = status;
  };
  request.on_body = [&](std::string_view chunk) {
    audio.append(chunk);
    return true;
  };
  const std::string label(speech.label);
  auto response = base::http_request(std::move(request));
  if (!response) {
    // The status decides before the size: an error answer too large to read is that error.
    if (answered_status != 0 && (answered_status < 200 || answered_status > 299)) {
      return std::unexpected(MediaError::peer(label + " TTS failed (HTTP " +
                                              base::http_status_text(answered_status) + "): "));
    }
    if (response.error().kind == base::HttpErrorKind::body_too_large) {
      // With a declared length the message can give the real size. Without one, all that is known
      // is that the limit was passed.
      if (response.error().declared_length > 0) {
        return std::unexpected(MediaError::peer(
            "Audio response too large: " + std::to_string(response.error().declared_length) +
            " bytes (max " + std::to_string(kMaxTtsAudioBytes) + ")"));
      }
      return std::unexpected(MediaError::peer(std::string("Audio data exceeds 10MB limit")));
    }
    // Error statuses were dealt with above, so the head seen here was a success and it was the
    // audio that failed.
    if (answered_status != 0) {
      return std::unexpected(
          MediaError::peer("Failed to read audio response: " + response.error().message));
    }
    return std::unexpected(
        MediaError::peer(label + " TTS request failed: " + response.error().message));
  }
  if (response->status < 200 || response->status > 299) {
    // Made valid UTF-8 before the cut, because the cut looks for a character boundary. A
    // three-byte character starting at offset 499 would cross the limit of 500, so the text ends
    // at 499.
    std::string body = text::to_valid_utf8(response->body);
    body.resize(text::floor_char_boundary(body, std::min(body.size(), kErrorBodyBytes)));
    return std::unexpected(MediaError::peer(
        label + " TTS failed (HTTP " + base::http_status_text(response->status) + "): " + body));
  }
  return audio;
}

}  // namespace

// Counts 400 ms a word and never gives less than 500: one word gives 500, ten words give 4000, and
// text without words gives 500.
std::uint64_t speech_duration_estimate_ms(std::string_view text) {
  return std::max<std::uint64_t>(text::split_white_space(text).size() * kMsPerWord, kMinDurationMs);
}

// OpenAI comes first when both keys are set.
std::optional<std::string> tts_provider_from_env(const EnvLookup& env) {
  if (env("OPENAI_API_KEY")) return "openai";
  if (env("ELEVENLABS_API_KEY")) return "elevenlabs";
  return std::nullopt;
}

TtsEngine::TtsEngine(types::TtsConfig config, CloudEndpoints endpoints, EnvLookup env)
    : config_(std::move(config)), endpoints_(std::move(endpoints)), env_(std::move(env)) {}

// The checks run from cheap to costly, and nothing is sent until the key has been found. A voice
// given by the caller takes precedence over the configured one.
MediaResult<TtsResult> TtsEngine::synthesize_speech(std::string_view text,
                                                    const std::optional<std::string>& voice,
                                                    const std::optional<std::string>& format,
                                                    std::stop_token stop) const {
  if (!config_.enabled)
    return std::unexpected(
        MediaError::not_configured(std::string("TTS is disabled in configuration")));
  if (text.empty())
    return std::unexpected(MediaError::invalid_input(std::string("Text cannot be empty")));
  // The limit is compared with the length in characters, not bytes, so accented text isn't cut
  // short by its encoding.
  const std::size_t chars = text::utf8_length(text);
  if (chars > config_.max_text_length) {
    return std::unexpected(
        MediaError::invalid_input("Text too long: " + std::to_string(chars) + " chars (max " +
                                  std::to_string(config_.max_text_length) + ")"));
  }
  // A configured provider wins without a look at the environment. Its name and key are tested in
  // the branches below.
  const auto provider = config_.provider ? config_.provider : tts_provider_from_env(env_);
  if (!provider) {
    return std::unexpected(MediaError::not_configured(
        std::string("No TTS provider configured. Set OPENAI_API_KEY or ELEVENLABS_API_KEY")));
  }
  TtsResult result;
  SpeechRequest request;
  if (*provider == "openai") {
    const auto key = env_("OPENAI_API_KEY");
    if (!key)
      return std::unexpected(MediaError::not_configured(std::string("OPENAI_API_KEY not set")));
    result.format = format.value_or(config_.openai.format);
    nlohmann::ordered_json body;
    body["input"] = std::string(text);
    body["model"] = config_.openai.model;
    body["response_format"] = result.format;
    body["speed"] = float_value(config_.openai.speed);
    body["voice"] = voice.value_or(config_.openai.voice);
    // Bytes that are not valid UTF-8 are replaced in the JSON; the default handler would throw on
    // them.
    request = {"OpenAI",
               endpoints_.openai + "/audio/speech",
               {{"Authorization", "Bearer " + *key}, {"Content-Type", "application/json"}},
               body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  } else if (*provider == "elevenlabs") {
    const auto key = env_("ELEVENLABS_API_KEY");
    if (!key)
      return std::unexpected(MediaError::not_configured(std::string("ELEVENLABS_API_KEY not set")));
    // This branch reports mp3 whatever format the caller passed.
    result.format = "mp3";
    nlohmann::ordered_json body;
    body["model_id"] = config_.elevenlabs.model_id;
    body["text"] = std::string(text);
    body["voice_settings"]["similarity_boost"] = float_value(config_.elevenlabs.similarity_boost);
    body["voice_settings"]["stability"] = float_value(config_.elevenlabs.stability);
    // The voice becomes part of the path, so it is encoded; a slash or question mark in it would
    // otherwise change the address.
    request = {"ElevenLabs",
               endpoints_.elevenlabs + "/v1/text-to-speech/" +
                   percent_encode_segment(voice.value_or(config_.elevenlabs.voice_id)),
               {{"xi-api-key", *key}, {"Content-Type", "application/json"}},
               body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  } else {
    return std::unexpected(MediaError::not_configured("Unknown TTS provider: " + *provider));
  }
  auto audio = send_speech_request(std::move(request), config_.timeout_secs, stop);
  if (!audio) return std::unexpected(audio.error());
  result.audio_data = std::move(*audio);
  result.provider = *provider;
  result.duration_estimate_ms = speech_duration_estimate_ms(text);
  return result;
}

}  // namespace velmiros::runtime::media
