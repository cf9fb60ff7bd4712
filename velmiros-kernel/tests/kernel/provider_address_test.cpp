// Where a booted kernel sends a provider's audio: the openai provider's transcriptions go to the
// address the configuration names for it ([provider_urls], else the default model's server when
// the default model is the openai provider's). Fake HTTP servers play the services.
#include "velmiros/kernel/kernel/provider_address.hpp"

#include <gtest/gtest.h>

#include "kernel_test_support.hpp"
#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/runtime/media/media_engine.hpp"
#include "velmiros/test_support/fake_http_server.hpp"

namespace velmiros::kernel {
namespace {

// The media engine reads keys from the process map; the key is there for one test only.
class ScopedProcessKey {
 public:
  ScopedProcessKey(std::string name, std::string value)
      : name_(std::move(name)), kept_(base::process_env().get(name_)) {
    base::process_env().set(name_, std::move(value));
  }
  ~ScopedProcessKey() {
    if (kept_) {
      base::process_env().set(name_, *kept_);
    } else {
      base::process_env().remove(name_);
    }
  }
  ScopedProcessKey(const ScopedProcessKey&) = delete;
  ScopedProcessKey& operator=(const ScopedProcessKey&) = delete;

 private:
  std::string name_;
  std::optional<std::string> kept_;
};

// A transcription service whose transcript is its own name.
struct NamedService {
  explicit NamedService(std::string name)
      : server([name](const test_support::FakeHttpServer::Request&,
                      test_support::FakeHttpServer::Connection& c) {
          c.respond(200, "Content-Type: text/plain\r\n", name);
        }) {}
  test_support::FakeHttpServer server;
};

TEST(ProviderAddress, SpeechToTextGoesToTheAddressConfiguredForItsProvider) {
  const ScopedProcessKey key("OPENAI_API_KEY", "test-key");
  NamedService model_server("model server");
  NamedService listed_server("listed server");
  struct Case {
    const char* what;
    bool listed;  // [provider_urls] names the second server for openai
    std::string heard_by;
  };
  const Case cases[] = {
      {"the default model's local server", false, "model server"},
      {"the provider's own entry first", true, "listed server"},
  };
  for (const auto& c : cases) {
    testing::TestHome home;
    types::KernelConfig config;
    config.home_dir = home.path();
    config.data_dir = home.path() / "data";
    config.memory.consolidation_interval_hours = 0;
    config.default_model.provider = "openai";
    config.default_model.model = "gpt-4o-mini";
    config.default_model.api_key_env = "OPENAI_API_KEY";
    config.default_model.base_url = model_server.server.url("/v1");
    if (c.listed) config.provider_urls["openai"] = listed_server.server.url("/v1");
    config.local_voice.enabled = false;
    config.media.audio_provider = "openai";
    auto booted = boot_with_config(config);
    ASSERT_TRUE(booted) << booted.error().text();

    auto heard = (*booted)->media_engine()->transcribe_audio(
        {"audio/webm", runtime::media::Base64Source{base::base64_encode("OPUS"), "audio/webm"}, 4,
         runtime::media::MediaKind::Audio});
    ASSERT_TRUE(heard) << c.what << ": " << heard.error().text();
    EXPECT_EQ(heard->description, c.heard_by) << c.what;
    (*booted)->shutdown();
  }
  const auto sent = model_server.server.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/audio/transcriptions");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer test-key");
}

}  // namespace
}  // namespace velmiros::kernel
