// Cloud text to speech: the requests each provider is sent (at the address the configuration
// gives it), and how the speech service's answer becomes audio or an error text, over a table
// of answers played by a local server (whole audio, an error status, a declared length past the
// limit, audio cut off mid-body, no answer at all).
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
      {"cut off after the head", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n",
       "Failed to read audio response: "},
      {"error cut off", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\nbu",
       "OpenAI TTS failed (HTTP 503 Service Unavailable): "},
      {"error declared past the limit",
       "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 10485761\r\n\r\nbusy",
       "OpenAI TTS failed (HTTP 503 Service Unavailable): "},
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

TEST(TtsRequestTest, EachProviderIsSentItsBodyAndHeadersAtItsConfiguredAddress) {
  FakeHttpServer::Request seen;
  FakeHttpServer server(
      [&](const FakeHttpServer::Request& request, FakeHttpServer::Connection& link) {
        seen = request;
        link.respond(200, "Content-Type: audio/mpeg\r\n", "ID3");
      });
  types::TtsConfig config;
  config.enabled = true;
  config.openai.speed = 1.1f;
  const CloudEndpoints endpoints{.openai = server.url("/v1"), .elevenlabs = server.url("/el")};
  const auto env = test_env({{"OPENAI_API_KEY", "ok"}, {"ELEVENLABS_API_KEY", "ek"}});

  config.provider = "openai";
  auto spoken = TtsEngine(config, endpoints, env).synthesize_speech("hi", "", "wav");
  ASSERT_TRUE(spoken) << spoken.error().text();
  EXPECT_EQ(seen.target, "/v1/audio/speech");
  EXPECT_EQ(seen.header("authorization"), "Bearer ok");
  EXPECT_EQ(seen.body, R"({"input":"hi","model":"tts-1","response_format":"wav",)"
                       R"("speed":1.100000023841858,"voice":""})");
  EXPECT_EQ(spoken->format, "wav");

  config.provider = "elevenlabs";
  spoken = TtsEngine(config, endpoints, env).synthesize_speech("hi", "a/b?", "wav");
  ASSERT_TRUE(spoken) << spoken.error().text();
  EXPECT_EQ(seen.target, "/el/v1/text-to-speech/a%2Fb%3F");
  EXPECT_EQ(seen.header("xi-api-key"), "ek");
  EXPECT_EQ(seen.body, R"({"model_id":"eleven_monolingual_v1","text":"hi",)"
                       R"("voice_settings":{"similarity_boost":0.75,"stability":0.5}})");
  EXPECT_EQ(spoken->format, "mp3");
  EXPECT_EQ(spoken->provider, "elevenlabs");
}

}  // namespace
}  // namespace velmiros::runtime::media
