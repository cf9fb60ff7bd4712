// Media providers: the transcription provider configured or chosen by what is present, local voice
// files, and the vision provider's first key.
#include "velmiros/runtime/media/media_provider.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "test_env.hpp"

namespace velmiros::runtime {
namespace {

// The second argument says whether the local whisper files are usable, and only "whisper-local"
// depends on it. "groq" is accepted here without any key in the environment. Case matters, so
// "Groq" is unknown.
TEST(TranscriptionProvider, ConfiguredProviderIsMatchedExactly) {
  const auto env = test_env({});
  EXPECT_EQ(transcription_provider_from_env("groq", false, env), "groq");
  EXPECT_EQ(transcription_provider_from_env("parakeet-mlx", false, env), "parakeet-mlx");
  EXPECT_EQ(transcription_provider_from_env("whisper-local", true, env), "whisper-local");
  EXPECT_EQ(transcription_provider_from_env("whisper-local", false, env).error().text(),
            "media.audio_provider is 'whisper-local' but [local_voice] whisper_cli/whisper_model "
            "are missing or not files.");
  EXPECT_EQ(transcription_provider_from_env("Groq", false, env).error().text(),
            "Unknown media.audio_provider: Groq. Use whisper-local, parakeet-mlx, groq, or "
            "openai.");
}

// Without a configured provider the order is local whisper files, then the parakeet switch, then
// cloud keys. A variable that is set but empty counts as present, both for the switch and for the
// OpenAI key.
TEST(TranscriptionProvider, ChosenByWhatIsPresent) {
  const std::optional<std::string> unset;
  EXPECT_EQ(transcription_provider_from_env(unset, true, test_env({{"GROQ_API_KEY", "g"}})),
            "whisper-local");
  EXPECT_EQ(
      transcription_provider_from_env(
          unset, false, test_env({{"MARLQUIN_ENABLE_PARAKEET_MLX", ""}, {"GROQ_API_KEY", "g"}})),
      "parakeet-mlx");
  EXPECT_EQ(transcription_provider_from_env(unset, false, test_env({{"OPENAI_API_KEY", ""}})),
            "openai");
  const auto none = transcription_provider_from_env(unset, false, test_env({}));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().text().starts_with("No audio transcription provider. Local STT:"));
}

TEST(LocalVoiceFiles, RegularFilesOnlyWithLinksFollowed) {
  // The process id keeps test processes running at the same time out of each other's folder.
  const auto dir =
      std::filesystem::temp_directory_path() / ("velmiros-voice-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "models");
  std::ofstream(dir / "whisper-cli") << "x";
  std::ofstream(dir / "model.bin") << "x";
  std::filesystem::create_symlink(dir / "model.bin", dir / "link.bin");
  std::filesystem::create_symlink(dir / "whisper-cli", dir / "cli-link");
  std::filesystem::create_directory_symlink(dir / "models", dir / "dir-link");

  // `enabled` is left at its default, and the first check relies on that default being on.
  types::LocalVoiceConfig voice{.whisper_cli = dir / "whisper-cli",
                                .whisper_model = dir / "model.bin"};
  EXPECT_TRUE(local_voice_files_present(voice));
  EXPECT_EQ(transcription_provider_from_env(types::MediaConfig{}, voice, test_env({})),
            "whisper-local");
  auto disabled = voice;
  disabled.enabled = false;
  EXPECT_FALSE(local_voice_files_present(disabled));
  // The path exists but is a folder, so existing is not enough: both paths must lead to regular
  // files.
  auto directory = voice;
  directory.whisper_model = dir / "models";
  EXPECT_FALSE(local_voice_files_present(directory));
  // An installed whisper-cli is often a link into its package's folder.
  auto links = voice;
  links.whisper_cli = dir / "cli-link";
  links.whisper_model = dir / "link.bin";
  EXPECT_TRUE(local_voice_files_present(links));
  // Local files reached through links still win over a cloud key.
  EXPECT_EQ(transcription_provider_from_env(types::MediaConfig{}, links,
                                            test_env({{"GROQ_API_KEY", "g"}})),
            "whisper-local");
  // The link is judged by its target, and a folder behind it fails just as the folder itself does.
  auto dir_link = voice;
  dir_link.whisper_model = dir / "dir-link";
  EXPECT_FALSE(local_voice_files_present(dir_link));
  // One path left unset is enough to make the local voice unusable, even with the model in place.
  auto unset = voice;
  unset.whisper_cli.reset();
  EXPECT_FALSE(local_voice_files_present(unset));
  std::filesystem::remove_all(dir);
}

// Anthropic is preferred to OpenAI when both keys are there, and a Google key selects "gemini".
// With no key the result is empty and not an error, unlike the choice of a transcription provider.
TEST(VisionProvider, FirstKeyPresentWins) {
  EXPECT_EQ(
      vision_provider_from_env(test_env({{"OPENAI_API_KEY", "o"}, {"ANTHROPIC_API_KEY", "a"}})),
      "anthropic");
  EXPECT_EQ(vision_provider_from_env(test_env({{"GOOGLE_API_KEY", "g"}})), "gemini");
  EXPECT_EQ(vision_provider_from_env(test_env({})), std::nullopt);
}

}  // namespace
}  // namespace velmiros::runtime
