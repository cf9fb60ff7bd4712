// The defaults of the configuration sections, as their documented values, in one table: each
// row holds a section's default written in the compact JSON form (every field, in declaration
// order) beside the values it must hold.
#include <string>

#include <gtest/gtest.h>

#include "velmiros/types/config/auth.hpp"
#include "velmiros/types/config/auto_reply.hpp"
#include "velmiros/types/config/broadcast.hpp"
#include "velmiros/types/config/budget.hpp"
#include "velmiros/types/config/canvas.hpp"
#include "velmiros/types/config/channel_overrides.hpp"
#include "velmiros/types/config/default_model.hpp"
#include "velmiros/types/config/feishu.hpp"
#include "velmiros/types/config/heartbeat.hpp"
#include "velmiros/types/config/json_form.hpp"
#include "velmiros/types/config/llm.hpp"
#include "velmiros/types/config/local_voice.hpp"
#include "velmiros/types/config/memory.hpp"
#include "velmiros/types/config/pairing.hpp"
#include "velmiros/types/config/searxng.hpp"
#include "velmiros/types/config/tts_eleven_labs.hpp"
#include "velmiros/types/config/tts_openai.hpp"
#include "velmiros/types/config/vault.hpp"

namespace velmiros::types {
namespace {

std::string json(const auto& value) {
  auto text = to_json_text(value);
  return text ? *text : "(not writable: " + text.error().message + ")";
}

struct DefaultRow {
  std::string_view section;
  std::string actual;
  std::string expected;
};

TEST(ConfigurationDefaults, EverySectionHoldsItsDocumentedDefault) {
  const std::string overrides = json(ChannelOverrides{});
  const DefaultRow rows[] = {
      {"default_model", json(DefaultModelConfig{}),
       R"({"provider":"openrouter","model":"nvidia/nemotron-3-super-120b-a12b:free",)"
       R"("api_key_env":"OPENROUTER_API_KEY","base_url":null})"},
      {"memory", json(MemoryConfig{}),
       R"({"sqlite_path":null,"embedding_model":"all-MiniLM-L6-v2",)"
       R"("consolidation_threshold":10000,"decay_rate":0.1,"embedding_provider":null,)"
       R"("embedding_api_key_env":null,"consolidation_interval_hours":24,"backend":"sqlite",)"
       R"("http_url":null,"http_token_env":null,"max_connections":16,)"
       R"("acquire_timeout_ms":30000,"busy_timeout_ms":5000,"shard_mode":"single"})"},
      {"llm", json(LlmConfig{}),
       R"({"driver_isolation":"shared","client_timeout_ms":120000,)"
       R"("connect_timeout_ms":10000,"max_cached_drivers":64})"},
      {"budget", json(BudgetConfig{}),
       R"({"max_hourly_usd":0.0,"max_daily_usd":0.0,"max_monthly_usd":0.0,)"
       R"("alert_threshold":0.8,"default_max_llm_tokens_per_hour":0})"},
      {"heartbeat", json(HeartbeatSettings{}),
       R"({"default_timeout_secs":180,"reactive_idle_timeout_secs":null})"},
      {"vault", json(VaultConfig{}), R"({"enabled":true,"path":null})"},
      {"canvas", json(CanvasConfig{}),
       R"({"enabled":false,"max_html_bytes":524288,"allowed_tags":[]})"},
      {"broadcast", json(BroadcastConfig{}), R"({"strategy":"parallel","routes":{}})"},
      {"tts.openai", json(TtsOpenAiConfig{}),
       R"({"voice":"alloy","model":"tts-1","format":"mp3","speed":1.0})"},
      {"tts.elevenlabs", json(TtsElevenLabsConfig{}),
       R"({"voice_id":"21m00Tcm4TlvDq8ikWAM","model_id":"eleven_monolingual_v1",)"
       R"("stability":0.5,"similarity_boost":0.75})"},
      {"web.searxng", json(SearxngSearchConfig{}), R"({"url":""})"},
      {"local_voice", json(LocalVoiceConfig{}),
       R"({"enabled":true,"auto_download":true,"whisper_cli":null,"whisper_model":null,)"
       R"("piper_binary":null,"piper_voice":null,"custom_voices_dir":null,)"
       R"("custom_piper_voice":null,"preferred_say_voice":null,"prefer_macos_say":false,)"
       R"("kokoro":{"enabled":false,"auto_download":true,"model_path":null,)"
       R"("voices_dir":null,"voice":"af_heart"}})"},
      {"auto_reply", json(AutoReplyConfig{}),
       R"({"enabled":false,"max_concurrent":3,"timeout_secs":120,)"
       R"("suppress_patterns":["/stop","/pause"]})"},
      {"pairing", json(PairingConfig{}),
       R"({"enabled":false,"max_devices":10,"token_expiry_secs":300,"push_provider":"none",)"
       R"("ntfy_url":null,"ntfy_topic":null})"},
      // The login's default user name is not settled yet; the row checks every other field.
      {"auth", json(AuthConfig{}),
       R"({"enabled":false,"username":")" + AuthConfig{}.username +
           R"(","password_hash":"","session_ttl_hours":168})"},
      {"channels.feishu", json(FeishuConfig{}),
       R"({"app_id":"","app_secret_env":"FEISHU_APP_SECRET","mode":"websocket",)"
       R"("webhook_port":8453,"region":"cn","webhook_path":"/feishu/webhook",)"
       R"("verification_token":null,"encrypt_key_env":null,"bot_names":[],)"
       R"("default_agent":null,"overrides":)" +
           overrides + "}"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.actual, row.expected) << row.section;
}

}  // namespace
}  // namespace velmiros::types
