// Local speech output: which `[local_voice]` files count as ready, and Piper runs against a
// stand-in program that writes what it was given (or fails) the way the real one is called.
#include "velmiros/runtime/media/local_voice.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "velmiros/base/env/env_map.hpp"

#include "velmiros/test_support/test_dir.hpp"
#include "velmiros/types/config/local_voice.hpp"

namespace velmiros::runtime {
namespace {

namespace fs = std::filesystem;

// A Piper stand-in: "fail" on standard input exits 3 with 1000 bytes of error output, "short"
// writes 43 bytes, anything else a file holding the text, the model, ESPEAK_DATA_PATH and
// OPENAI_API_KEY (which must never reach it). With a model named "deaf.onnx" it reads nothing.
constexpr const char* kFakePiper = R"(#!/bin/sh
out="$4"
case "$2" in *deaf.onnx) exit 0 ;; esac
input=$(cat)
case "$input" in
  fail*) head -c 1000 /dev/zero | tr '\0' 'e' >&2; exit 3 ;;
  short*) head -c 43 /dev/zero > "$out" ;;
  *) { printf 'RIFF%s|%s|%s|%s|' "$input" "$2" "${ESPEAK_DATA_PATH:-none}" "${OPENAI_API_KEY:-nokey}"; head -c 40 /dev/zero; } > "$out" ;;
esac
)";

class LocalVoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "bin");
    piper_ = dir_.path() / "bin" / "piper";
    std::ofstream(piper_) << kFakePiper;
    fs::permissions(piper_, fs::perms::owner_all);
    voice_ = dir_.path() / "en.onnx";
    std::ofstream(voice_) << "model";
    config_.enabled = true;
    config_.piper_binary = piper_;
    config_.piper_voice = voice_;
  }

  test_support::TestDir dir_;
  fs::path piper_, voice_;
  types::LocalVoiceConfig config_;
};

TEST_F(LocalVoiceTest, ReadinessFollowsTheFilesThatArePresent) {
  EXPECT_TRUE(local_tts_voice_ready(config_));
  EXPECT_FALSE(kokoro_assets_ready(config_));

  // A custom voice whose file is missing falls back to `piper_voice`; once there, it is used.
  auto custom = config_;
  custom.custom_voices_dir = dir_.path() / "voices";
  custom.custom_piper_voice = "mine";
  EXPECT_EQ(local_tts_voice_model_path(custom), voice_);
  fs::create_directories(*custom.custom_voices_dir);
  std::ofstream(*custom.custom_voices_dir / "mine.onnx") << "model";
  EXPECT_EQ(local_tts_voice_model_path(custom), *custom.custom_voices_dir / "mine.onnx");

  auto missing_voice = config_;
  missing_voice.piper_voice = dir_.path() / "gone.onnx";
  EXPECT_EQ(local_tts_voice_model_path(missing_voice), dir_.path() / "gone.onnx");
  auto folder_binary = config_;
  folder_binary.piper_binary = dir_.path() / "bin";
  auto off = config_;
  off.enabled = false;
  for (const auto* c : {&missing_voice, &folder_binary, &off}) {
    EXPECT_FALSE(local_tts_voice_ready(*c));
    EXPECT_FALSE(local_voice_ready(*c));
  }

  // Kokoro assets count on their own, whatever the local-voice switch says.
  off.kokoro.enabled = true;
  off.kokoro.model_path = dir_.path() / "kokoro.onnx";
  off.kokoro.voices_dir = dir_.path();
  std::ofstream(*off.kokoro.model_path) << "m";
  EXPECT_FALSE(kokoro_assets_ready(off));  // no af_heart.bin yet
  std::ofstream(dir_.path() / "af_heart.bin") << "v";
  EXPECT_TRUE(kokoro_assets_ready(off));
  EXPECT_TRUE(local_voice_ready(off));
  auto spoken = synthesize_local_tts("hello", off);
  ASSERT_FALSE(spoken);
  EXPECT_EQ(spoken.error().text(),
            "local TTS unavailable — kokoro: Kokoro inference is not yet wired in this build "
            "(assets are downloaded — falling back to Piper / say). Track velmiros#kokoro-tts for "
            "the inference rollout.; piper: not configured (missing piper_binary or piper_voice)");
}

TEST_F(LocalVoiceTest, PiperGetsTheTextAndItsVoiceAndItsFailuresAreTold) {
  // A provider key of the daemon stays out of the child's environment, as with every child.
  ::setenv("OPENAI_API_KEY", "sk-local-voice-test", 1);
  base::process_env().set("OPENAI_API_KEY", "sk-local-voice-test");
  auto spoken = synthesize_local_tts("Hello there, friend", config_);
  ASSERT_TRUE(spoken) << spoken.error().text();
  EXPECT_TRUE(
      spoken->audio.starts_with("RIFFHello there, friend|" + voice_.string() + "|none|nokey|"))
      << spoken->audio;
  EXPECT_EQ(spoken->format, "wav");
  EXPECT_EQ(spoken->provider, "piper");
  EXPECT_EQ(spoken->duration_ms, 1200u);  // three words
  EXPECT_EQ(synthesize_local_tts("Hi", config_)->duration_ms, 500u);

  // Speech data beside the program is handed to it.
  fs::create_directories(dir_.path() / "bin" / "espeak-ng-data");
  auto with_data = synthesize_piper("Hi", config_);
  ASSERT_TRUE(with_data) << with_data.error().text();
  EXPECT_NE(with_data->find("|" + (dir_.path() / "bin" / "espeak-ng-data").string() + "|"),
            std::string::npos);

  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"   ", "Text cannot be empty"},
      {"short", "piper produced empty / truncated audio"},
      {"fail", "piper exited with exit status: 3: " + std::string(400, 'e')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = synthesize_piper(c.text, config_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
  }
  // A program that closes its input before taking the text fails the write, whatever its exit.
  auto deaf = config_;
  deaf.piper_voice = dir_.path() / "deaf.onnx";
  std::ofstream(*deaf.piper_voice) << "model";
  EXPECT_EQ(synthesize_piper(std::string(300 * 1024, 'w'), deaf).error().text(),
            "piper stdin: Broken pipe");
  EXPECT_EQ(
      synthesize_local_tts("fail", config_).error().text(),
      "local TTS unavailable — piper: piper exited with exit status: 3: " + std::string(400, 'e'));
  // No output file is left behind in the temporary folder.
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("marlquin_piper_"));
  }
  ::unsetenv("OPENAI_API_KEY");
  base::process_env().remove("OPENAI_API_KEY");
}

}  // namespace
}  // namespace velmiros::runtime
