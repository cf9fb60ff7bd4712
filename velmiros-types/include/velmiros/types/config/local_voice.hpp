// The `local_voice` section: speech on this machine without a cloud provider (Whisper for
// speech-to-text, Piper or the macOS `say` command for text-to-speech), with the Kokoro voice
// engine's settings nested under `kokoro`. Paths are kept exactly as written; whether they
// exist is checked where they are used.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct KokoroConfig {
  bool enabled = false;
  bool auto_download = true;
  std::optional<std::filesystem::path> model_path;
  std::optional<std::filesystem::path> voices_dir;
  std::string voice = "af_heart";

  bool operator==(const KokoroConfig&) const = default;
};
VELMIROS_RECORD(KokoroConfig, enabled, auto_download, model_path, voices_dir, voice)
VELMIROS_RECORD_CODEC(KokoroConfig)

struct LocalVoiceConfig {
  bool enabled = true;
  bool auto_download = true;
  std::optional<std::filesystem::path> whisper_cli;
  std::optional<std::filesystem::path> whisper_model;
  std::optional<std::filesystem::path> piper_binary;
  std::optional<std::filesystem::path> piper_voice;
  std::optional<std::filesystem::path> custom_voices_dir;
  std::optional<std::string> custom_piper_voice;
  std::optional<std::string> preferred_say_voice;
  bool prefer_macos_say = false;
  KokoroConfig kokoro;
  // The SHA-256 (hexadecimal) each downloaded voice asset must have, by its path in the voice
  // folder ("models/ggml-base.bin"): an asset without one is not downloaded.
  std::map<std::string, std::string> asset_sha256;

  bool operator==(const LocalVoiceConfig&) const = default;
};
VELMIROS_RECORD(LocalVoiceConfig, enabled, auto_download, whisper_cli, whisper_model, piper_binary,
                piper_voice, custom_voices_dir, custom_piper_voice, preferred_say_voice,
                prefer_macos_say, kokoro, asset_sha256)
VELMIROS_RECORD_CODEC(LocalVoiceConfig)

std::expected<LocalVoiceConfig, ReadError> read_local_voice_config(const Value& value);
std::expected<KokoroConfig, ReadError> read_kokoro_config(const Value& value);

}  // namespace velmiros::types
