// Cloud text to speech: how the speech service's answer becomes audio or an error text, over a
// table of answers played by a local server (whole audio, an error status, a declared length
// past the limit, audio cut off mid-body, no answer at all).
#include "velmiros/runtime/media/tts.hpp"

#include <gtest/gtest.h>

#include "test_env.hpp"
#include "velmiros/test_support/fake_http_server.hpp"

namespace velmiros::runtime::media {
namespace {

using test_support::FakeHttpServer;

TEST(TtsResponseTest, EachAnswerGivesTheAudioOrItsOwnErrorText) {
  const struct {
    std::string name;
    std::string answer;                // the raw bytes sent before the connection closes
    std::optional<std::string> error;  // the start of the error text; none: the audio is taken
  } cases[] = {
      {"whole audio", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nID3abc", std::nullopt},
      {"error status", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 4\r\n\r\nnope",
       "OpenAI TTS failed (HTTP 401 Unauthorized): nope"},
      {"declared past the limit", "HTTP/1.1 200 OK\r\nContent-Length: 10485761\r\n\r\nID3",
       "Audio response too large: 10485761 bytes (max 10485760)"},
      {"cut off mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nID3",
       "Failed to read audio response: "},
      {"no answer", "", "OpenAI TTS request failed: "},
  };
  for (const auto& c : cases) {
    FakeHttpServer server([&](const FakeHttpServer::Request&, FakeHttpServer::Connection& link) {
      link.send(c.answer);
    });
    types::TtsConfig config;
    config.enabled = true;
    config.provider = "openai";
    const TtsEngine engine(
        config,
        CloudEndpoints{.openai = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1"},
        test_env({{"OPENAI_API_KEY", "k"}}));
    const auto spoken = engine.synthesize_speech("two words", std::nullopt, std::nullopt);
    if (!c.error) {
      ASSERT_TRUE(spoken) << c.name << ": " << spoken.error().text();
      EXPECT_EQ(spoken->audio_data, "ID3abc") << c.name;
      EXPECT_EQ(spoken->format, "mp3") << c.name;
      EXPECT_EQ(spoken->duration_estimate_ms, 800u) << c.name;
    } else {
      ASSERT_FALSE(spoken) << c.name;
      EXPECT_TRUE(spoken.error().text().starts_with(*c.error))
          << c.name << ": " << spoken.error().text();
    }
  }
}

}  // namespace
}  // namespace velmiros::runtime::media
