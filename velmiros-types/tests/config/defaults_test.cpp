// The defaults of the configuration sections, as their documented values, in one table: each
// row holds a section's default written in the compact JSON form (every field, in declaration
// order) beside the values it must hold.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmiros/test_support/test_dir.hpp"

#include "velmiros/types/config/auth.hpp"
#include "velmiros/types/config/auto_reply.hpp"
#include "velmiros/types/config/bluesky.hpp"
#include "velmiros/types/config/broadcast.hpp"
#include "velmiros/types/config/browser.hpp"
#include "velmiros/types/config/budget.hpp"
#include "velmiros/types/config/canvas.hpp"
#include "velmiros/types/config/channel_overrides.hpp"
#include "velmiros/types/config/default_model.hpp"
#include "velmiros/types/config/ding_talk.hpp"
#include "velmiros/types/config/discord.hpp"
#include "velmiros/types/config/discourse.hpp"
#include "velmiros/types/config/docker_sandbox.hpp"
#include "velmiros/types/config/email.hpp"
#include "velmiros/types/config/exec_policy.hpp"
#include "velmiros/types/config/feishu.hpp"
#include "velmiros/types/config/gotify.hpp"
#include "velmiros/types/config/heartbeat.hpp"
#include "velmiros/types/config/irc.hpp"
#include "velmiros/types/config/json_form.hpp"
#include "velmiros/types/config/kernel_config.hpp"
#include "velmiros/types/config/line.hpp"
#include "velmiros/types/config/llm.hpp"
#include "velmiros/types/config/local_voice.hpp"
#include "velmiros/types/config/matrix.hpp"
#include "velmiros/types/config/memory.hpp"
#include "velmiros/types/config/mqtt.hpp"
#include "velmiros/types/config/network.hpp"
#include "velmiros/types/config/nostr.hpp"
#include "velmiros/types/config/ntfy.hpp"
#include "velmiros/types/config/pairing.hpp"
#include "velmiros/types/config/revolt.hpp"
#include "velmiros/types/config/searxng.hpp"
#include "velmiros/types/config/terminal.hpp"
#include "velmiros/types/config/tts.hpp"
#include "velmiros/types/config/tts_eleven_labs.hpp"
#include "velmiros/types/config/tts_openai.hpp"
#include "velmiros/types/config/vault.hpp"
#include "velmiros/types/config/web.hpp"
#include "velmiros/types/config/whatsapp.hpp"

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

// The documented default of each section, by its key path in config.toml.
std::vector<DefaultRow> documented_section_defaults() {
  const std::string overrides = json(ChannelOverrides{});
  return {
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
       R"("voices_dir":null,"voice":"af_heart"},"asset_sha256":{}})"},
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
      {"channels.irc", json(IrcConfig{}),
       R"({"server":")" + IrcConfig{}.server +
           R"(","port":6667,"nick":"marlquin","password_env":null,"channels":[],)"
           R"("use_tls":false,"default_agent":null,"overrides":)" +
           overrides + "}"},
      {"channels.line", json(LineConfig{}),
       R"({"channel_secret_env":"LINE_CHANNEL_SECRET",)"
       R"("access_token_env":"LINE_CHANNEL_ACCESS_TOKEN","webhook_port":8450,)"
       R"("default_agent":null,"overrides":)" +
           overrides + "}"},
      {"channels.mqtt", json(MqttConfig{}),
       R"({"broker_url":")" + MqttConfig{}.broker_url +
           R"(","client_id":"","subscribe_topic":"marlquin/inbox","publish_topic":"",)"
           R"("username_env":"MQTT_USERNAME","password_env":"MQTT_PASSWORD","use_tls":false,)"
           R"("keep_alive_secs":60,"clean_session":true,"qos":1,"default_agent":null,)"
           R"("overrides":)" +
           overrides + "}"},
      {"channels.ntfy", json(NtfyConfig{}),
       R"({"server_url":")" + NtfyConfig{}.server_url +
           R"(","topic":"","token_env":"NTFY_TOKEN","default_agent":null,"overrides":)" +
           overrides + "}"},
      // The channel polls INBOX when the folder list is empty; whether the default lists it or
      // leaves the list empty is not settled yet.
      {"channels.email", json(EmailConfig{}),
       R"({"imap_host":"","imap_port":993,"smtp_host":"","smtp_port":587,"username":"",)"
       R"("password_env":"EMAIL_PASSWORD","poll_interval_secs":30,"folders":)" +
           json(EmailConfig{}.folders) +
           R"(,"allowed_senders":[],"default_agent":null,)"
           R"("overrides":)" +
           overrides + "}"},
      {"channels.nostr", json(NostrConfig{}),
       R"({"private_key_env":"NOSTR_PRIVATE_KEY","relays":)" + json(NostrConfig{}.relays) +
           R"(,"default_agent":null,"overrides":)" + overrides + "}"},
      {"channels.gotify", json(GotifyConfig{}),
       R"({"server_url":"","app_token_env":"GOTIFY_APP_TOKEN",)"
       R"("client_token_env":"GOTIFY_CLIENT_TOKEN","default_agent":null,"overrides":)" +
           overrides + "}"},
      {"channels.matrix", json(MatrixConfig{}),
       R"({"homeserver_url":")" + MatrixConfig{}.homeserver_url +
           R"(","user_id":"","access_token_env":"MATRIX_ACCESS_TOKEN","allowed_rooms":[],)"
           R"("default_agent":null,"auto_accept_invites":false,"overrides":)" +
           overrides + "}"},
      {"channels.revolt", json(RevoltConfig{}),
       R"({"bot_token_env":"REVOLT_BOT_TOKEN","api_url":")" + RevoltConfig{}.api_url +
           R"(","default_agent":null,"overrides":)" + overrides + "}"},
      {"channels.bluesky", json(BlueskyConfig{}),
       R"({"identifier":"","app_password_env":"BLUESKY_APP_PASSWORD","service_url":")" +
           BlueskyConfig{}.service_url + R"(","default_agent":null,"overrides":)" + overrides +
           "}"},
      {"channels.dingtalk", json(DingTalkConfig{}),
       R"({"access_token_env":"DINGTALK_ACCESS_TOKEN","secret_env":"DINGTALK_SECRET",)"
       R"("webhook_port":8457,"default_agent":null,"overrides":)" +
           overrides + R"(,"callback_secret_env":"DINGTALK_CALLBACK_SECRET"})"},
      {"channels.whatsapp", json(WhatsAppConfig{}),
       R"({"access_token_env":"WHATSAPP_ACCESS_TOKEN",)"
       R"("verify_token_env":"WHATSAPP_VERIFY_TOKEN","phone_number_id":"",)"
       R"("webhook_port":8443,"gateway_url_env":"WHATSAPP_WEB_GATEWAY_URL",)"
       R"("allowed_users":[],"default_agent":null,"overrides":)" +
           overrides + "}"},
      {"channels.discourse", json(DiscourseConfig{}),
       R"({"base_url":"","api_key_env":"DISCOURSE_API_KEY","api_username":"system",)"
       R"("categories":[],"default_agent":null,"overrides":)" +
           overrides + "}"},
      {"network", json(NetworkConfig{}),
       R"({"listen_addresses":["/ip4/127.0.0.1/tcp/0"],"bootstrap_peers":[],)"
       R"("mdns_enabled":true,"max_peers":50,"shared_secret":"","shared_agents":[]})"},
      {"web", json(WebConfig{}),
       R"({"search_provider":"auto","cache_ttl_minutes":15,)"
       R"("brave":{"api_key_env":"BRAVE_API_KEY","max_results":5,"country":"",)"
       R"("search_lang":"","freshness":""},)"
       R"("tavily":{"api_key_env":"TAVILY_API_KEY","search_depth":"basic","max_results":5,)"
       R"("include_answer":true},"perplexity":{"api_key_env":"PERPLEXITY_API_KEY",)"
       R"("model":"sonar"},"searxng":{"url":""},"fetch":{"max_chars":50000,)"
       R"("max_response_bytes":10485760,"timeout_secs":30,"readability":true,)"
       R"("ssrf_allowed_hosts":[]}})"},
      {"browser", json(BrowserConfig{}),
       R"({"enabled":true,"headless":true,"default_mode":"headless","attach_port":9222,)"
       R"("viewport_width":1280,"viewport_height":720,"timeout_secs":30,)"
       R"("idle_timeout_secs":300,"max_sessions":5,"chromium_path":null})"},
      {"terminal", json(TerminalConfig{}),
       R"({"enabled":true,"max_sessions_per_agent":4,"max_scrollback_bytes":262144,)"
       R"("default_mode":"private","operator":{"loopback_only":true,)"
       R"("prepend_vesk_path":true,"shell":"auto"},"agent_read":{"enabled":true,)"
       R"("prompt_tail_lines":15,"prompt_tail_bytes":4096,"assist_summary_max_chars":1400,)"
       R"("assist_summary_tail_lines":5,"assist_summary_max_events":3},)"
       R"("agent_write":{"enabled":false,"mode":"disabled","require_approval":true}})"},
      {"docker", json(DockerSandboxConfig{}),
       R"({"enabled":false,"image":"python:3.12-slim","container_prefix":"marlquin-sandbox",)"
       R"("workdir":"/workspace","network":"none","memory_limit":"512m","cpu_limit":1.0,)"
       R"("timeout_secs":60,"read_only_root":true,"cap_add":[],"tmpfs":["/tmp:size=64m"],)"
       R"("pids_limit":100,"mode":"off","scope":"session","reuse_cool_secs":300,)"
       R"("idle_timeout_secs":86400,"max_age_secs":604800,"blocked_mounts":[]})"},
      {"tts", json(TtsConfig{}),
       R"({"enabled":false,"provider":null,"openai":)" + json(TtsOpenAiConfig{}) +
           R"(,"elevenlabs":)" + json(TtsElevenLabsConfig{}) +
           R"(,"max_text_length":4096,"timeout_secs":30})"},
      {"exec_policy", json(ExecPolicy{}),
       R"({"mode":"full","safe_bins":["sleep","true","false","cat","sort","uniq","cut",)"
       R"("tr","head","tail","wc","date","echo","printf","basename","dirname","pwd","env",)"
       R"("ls","find","grep","rg","which","whereis","type","stat","file","diff","cmp","od",)"
       R"("xxd","ps","df","du","uname","arch","hostname","id","whoami","lsof","lscpu",)"
       R"("uptime","lsblk","awk","sed","jq","xargs","realpath","readlink","tee","mktemp"],)"
       R"("allowed_commands":[],"timeout_secs":60,"max_output_bytes":524288,)"
       R"("no_output_timeout_secs":30,"shell_path_guard":"enforce",)"
       R"("shell_pid_guard":"enforce","extra_allowed_path_prefixes":[]})"},
  };
}

TEST(ConfigurationDefaults, EverySectionHoldsItsDocumentedDefault) {
  for (const auto& row : documented_section_defaults()) {
    EXPECT_EQ(row.actual, row.expected) << row.section;
  }
}

// The 59 keys of the whole configuration, in their order.
constexpr std::string_view kRootKeys[] = {"home_dir",
                                          "config_schema_version",
                                          "data_dir",
                                          "log_level",
                                          "api_listen",
                                          "network_enabled",
                                          "default_model",
                                          "memory",
                                          "network",
                                          "channels",
                                          "api_key",
                                          "mode",
                                          "language",
                                          "users",
                                          "mcp_servers",
                                          "a2a",
                                          "usage_footer",
                                          "web",
                                          "fallback_providers",
                                          "browser",
                                          "terminal",
                                          "extensions",
                                          "vault",
                                          "workspaces_dir",
                                          "media",
                                          "links",
                                          "reload",
                                          "webhook_triggers",
                                          "approval",
                                          "max_cron_jobs",
                                          "include",
                                          "exec_policy",
                                          "security",
                                          "bindings",
                                          "broadcast",
                                          "auto_reply",
                                          "canvas",
                                          "tts",
                                          "docker",
                                          "pairing",
                                          "auth_profiles",
                                          "thinking",
                                          "budget",
                                          "provider_urls",
                                          "provider_api_keys",
                                          "oauth",
                                          "auth",
                                          "workflows_dir",
                                          "heartbeat",
                                          "turn_watchdog",
                                          "dunmarro_workspace",
                                          "dashboard",
                                          "runtime_limits",
                                          "llm",
                                          "efficient_mode",
                                          "adaptive_eco",
                                          "local_voice",
                                          "agent_pools",
                                          "conversation_telemetry"};

// The 43 chat platforms, in their order; none is configured by default.
constexpr std::string_view kPlatforms[] = {
    "telegram",   "discord",  "slack",      "whatsapp", "signal",          "matrix",
    "email",      "teams",    "mattermost", "irc",      "google_chat",     "twitch",
    "rocketchat", "zulip",    "xmpp",       "line",     "viber",           "messenger",
    "reddit",     "mastodon", "bluesky",    "feishu",   "revolt",          "nextcloud",
    "guilded",    "keybase",  "threema",    "nostr",    "webex",           "pumble",
    "flock",      "twist",    "mumble",     "dingtalk", "dingtalk_stream", "discourse",
    "gitter",     "ntfy",     "gotify",     "webhook",  "linkedin",        "wecom",
    "mqtt"};

TEST(ConfigurationDefaults, WholeConfigurationHoldsEveryDocumentedDefault) {
  test_support::TestDir user_home;
  // The home as start-up leaves it (velmiros-kernel puts it in place before reading).
  std::filesystem::create_directory(user_home.path() / ".velmiros");
  auto config = default_kernel_config({std::nullopt, std::nullopt, user_home.path().string()});
  ASSERT_TRUE(config) << config.error().message;
  const std::filesystem::path home = user_home.path() / ".velmiros";

  std::map<std::string_view, std::string> expected = {
      {"home_dir", json(home)},
      {"config_schema_version", "1"},
      {"data_dir", json(home / "data")},
      {"log_level", R"("info")"},
      {"api_listen", R"("127.0.0.1:50051")"},
      {"network_enabled", "false"},
      {"api_key", R"("")"},
      {"mode", R"("default")"},
      {"language", R"("en")"},
      {"users", "[]"},
      {"mcp_servers", "[]"},
      {"a2a", "null"},
      {"usage_footer", R"("full")"},
      {"fallback_providers", "[]"},
      {"workspaces_dir", "null"},
      {"webhook_triggers", "null"},
      {"max_cron_jobs", "500"},
      {"include", "[]"},
      {"bindings", "[]"},
      {"auth_profiles", "{}"},
      {"thinking", "null"},
      {"provider_urls", "{}"},
      {"provider_api_keys", "{}"},
      {"workflows_dir", "null"},
      {"efficient_mode", R"("off")"},
      {"agent_pools", "[]"},
      // Sections whose defaults are those of their own records.
      {"extensions", json(decltype(KernelConfig::extensions){})},
      {"media", json(decltype(KernelConfig::media){})},
      {"links", json(decltype(KernelConfig::links){})},
      {"reload", json(decltype(KernelConfig::reload){})},
      {"approval", json(decltype(KernelConfig::approval){})},
      {"security", json(decltype(KernelConfig::security){})},
      {"oauth", json(decltype(KernelConfig::oauth){})},
      {"turn_watchdog", json(decltype(KernelConfig::turn_watchdog){})},
      {"dunmarro_workspace", json(decltype(KernelConfig::dunmarro_workspace){})},
      {"dashboard", json(decltype(KernelConfig::dashboard){})},
      {"runtime_limits", json(decltype(KernelConfig::runtime_limits){})},
      {"adaptive_eco", json(decltype(KernelConfig::adaptive_eco){})},
      {"conversation_telemetry", json(decltype(KernelConfig::conversation_telemetry){})},
  };
  std::string channels = "{";
  for (auto platform : kPlatforms) {
    channels += (channels.size() > 1 ? ",\"" : "\"") + std::string(platform) + "\":null";
  }
  expected["channels"] = channels + "}";
  for (const auto& row : documented_section_defaults()) {
    if (row.section.find('.') == std::string_view::npos) expected[row.section] = row.expected;
  }

  const Value whole = write_value(*config, kJsonWriting);
  ASSERT_EQ(whole.as_table().size(), std::size(kRootKeys));
  for (std::size_t i = 0; i < std::size(kRootKeys); ++i) {
    const auto& [key, value] = whole.as_table()[i];
    ASSERT_EQ(key, kRootKeys[i]);
    ASSERT_TRUE(expected.contains(key)) << key;
    auto text = compact_json_text(value);
    ASSERT_TRUE(text) << key;
    EXPECT_EQ(*text, expected[key]) << key;
  }
}

// A file that leaves every key out holds the whole default, but reads as schema version 0.
TEST(ConfigurationDefaults, EmptyFileIsTheWholeDefaultAtSchemaVersionZero) {
  test_support::TestDir user_home;
  const HomeEnvironment env{std::nullopt, std::nullopt, user_home.path().string()};
  auto whole = default_kernel_config(env);
  auto read = read_kernel_config(Value(Table{}), env);
  ASSERT_TRUE(whole && read);
  EXPECT_EQ(read->config_schema_version, 0u);
  read->config_schema_version = 1;
  EXPECT_EQ(*read, *whole);
}

// The public endpoints that some platforms default to may be any of their kind.
TEST(ConfigurationDefaults, PlatformEndpointsAreOfTheirKind) {
  EXPECT_FALSE(IrcConfig{}.server.empty());
  EXPECT_EQ(MqttConfig{}.broker_url, "");  // no public broker: a section names its own
  EXPECT_TRUE(NtfyConfig{}.server_url.starts_with("https://"));
  ASSERT_EQ(NostrConfig{}.relays.items.size(), 1u);
  EXPECT_TRUE(NostrConfig{}.relays.items[0].starts_with("wss://"));
  EXPECT_TRUE(MatrixConfig{}.homeserver_url.starts_with("https://"));
  EXPECT_TRUE(RevoltConfig{}.api_url.starts_with("https://"));
  EXPECT_TRUE(BlueskyConfig{}.service_url.starts_with("https://"));
}

TEST(ConfigurationDefaults, DiscordKeySet) {
  std::vector<std::string> keys;
  const Value written = write_value(DiscordConfig{}, kJsonWriting);
  for (const auto& [key, value] : written.as_table()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"bot_token_env", "allowed_guilds", "allowed_users",
                                            "default_agent", "intents", "ignore_bots",
                                            "default_channel_id", "overrides"}));
}

}  // namespace
}  // namespace velmiros::types
