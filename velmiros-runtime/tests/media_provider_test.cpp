/*
 * Checks how a provider is picked for audio transcription and for vision from a configured name, a
 * flag for local whisper and a made-up environment. A configured name is taken as written or
 * refused with a message; without one, the choice follows what is present, and finding nothing
 * gives an error for audio but an empty result for vision.
 */
#include "velmiros/runtime/media_provider.hpp"

#include <gtest/gtest.h>

#include "test_env.hpp"

namespace velmiros::runtime {
namespace {

TEST(TranscriptionProvider, ConfiguredProviderIsMatchedExactly) {
  const auto env = test_env({});
  // The environment is empty, so a configured name is accepted without its key being looked for.
  EXPECT_EQ(transcription_provider_from_env("groq", false, env), "groq");
  EXPECT_EQ(transcription_provider_from_env("parakeet-mlx", false, env), "parakeet-mlx");
  EXPECT_EQ(transcription_provider_from_env("whisper-local", true, env), "whisper-local");
  EXPECT_EQ(transcription_provider_from_env("whisper-local", false, env).error(),
            "media.audio_provider is 'whisper-local' but [local_voice] whisper_cli/whisper_model "
            "are missing or not files.");
  EXPECT_EQ(transcription_provider_from_env("Groq", false, env).error(),
            "Unknown media.audio_provider: Groq. Use whisper-local, parakeet-mlx, groq, or "
            "openai.");
}

TEST(TranscriptionProvider, ChosenByWhatIsPresent) {
  const std::optional<std::string> unset;
  // Local whisper goes before a cloud key that is also present.
  EXPECT_EQ(transcription_provider_from_env(unset, true, test_env({{"GROQ_API_KEY", "g"}})),
            "whisper-local");
  // Being set is what counts, even with an empty value, and parakeet-mlx goes before groq.
  EXPECT_EQ(
      transcription_provider_from_env(
          unset, false, test_env({{"MARLQUIN_ENABLE_PARAKEET_MLX", ""}, {"GROQ_API_KEY", "g"}})),
      "parakeet-mlx");
  EXPECT_EQ(transcription_provider_from_env(unset, false, test_env({{"OPENAI_API_KEY", ""}})),
            "openai");
  const auto none = transcription_provider_from_env(unset, false, test_env({}));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("No audio transcription provider. Local STT:"));
}

TEST(VisionProvider, FirstKeyPresentWins) {
  // The order is the function's own: Anthropic wins although OpenAI is listed first.
  EXPECT_EQ(
      vision_provider_from_env(test_env({{"OPENAI_API_KEY", "o"}, {"ANTHROPIC_API_KEY", "a"}})),
      "anthropic");
  EXPECT_EQ(vision_provider_from_env(test_env({{"GOOGLE_API_KEY", "g"}})), "gemini");
  EXPECT_EQ(vision_provider_from_env(test_env({})), std::nullopt);
}

}  // namespace
}  // namespace velmiros::runtime
