// The root record of config.toml: absent keys and their two sources of defaults, the full
// fixture read key by key, second key names, the positional form, the channels section, and
// the errors with their key paths.
#include <gtest/gtest.h>

#include "config/config_test_support.hpp"
#include "velmiros/test_support/test_data.hpp"
#include "velmiros/types/config/kernel_config.hpp"

namespace velmiros::types {
namespace {

using testing::error_text;
using testing::toml_value;
using Texts = std::vector<std::string>;

// Only `velmiros_home` is set here. The defaults that depend on it are visible below: `home_dir`
// is this path as it stands, and `data_dir` is the same path with `/data` appended.
const HomeEnvironment kHome{.velmiros_home = "/home/ana/.velmiros"};

// Parses the text with `toml_value` and hands the resulting value to `read_kernel_config`. Leaving
// out `home` uses `kHome`, so the derived paths don't depend on the machine that runs the tests. A
// failed read comes back as a `ReadError`, which the tests render with `error_text`.
std::expected<KernelConfig, ReadError> read_root(std::string_view toml,
                                                 const HomeEnvironment& home = kHome) {
  return read_kernel_config(toml_value(toml), home);
}

TEST(KernelConfigRoot, EmptyFileGivesTheDocumentedDefaults) {
  auto r = read_root("");
  // The assertion has to end the test on failure, because the next line dereferences the result.
  // The same holds for the other `ASSERT_TRUE` checks that stand before a dereference.
  ASSERT_TRUE(r) << error_text(r);
  const KernelConfig& c = *r;
  EXPECT_EQ(c.home_dir, "/home/ana/.velmiros");
  EXPECT_EQ(c.data_dir, "/home/ana/.velmiros/data");
  // An absent version reads as 0, while `default_kernel_config` gives 1 below. This is the one key
  // where a missing entry and the default configuration disagree, so the two must not be made
  // equal by accident.
  EXPECT_EQ(c.config_schema_version, 0u);
  EXPECT_EQ(c.log_level, "info");
  EXPECT_EQ(c.api_listen, "127.0.0.1:50051");
  EXPECT_FALSE(c.network_enabled);
  EXPECT_EQ(c.api_key, "");
  EXPECT_EQ(c.mode, KernelMode::Default);
  EXPECT_EQ(c.language, "en");
  EXPECT_EQ(c.usage_footer, UsageFooterMode::Full);
  EXPECT_EQ(c.max_cron_jobs, 500u);
  EXPECT_EQ(c.efficient_mode, "off");
  EXPECT_TRUE(c.users.empty() && c.mcp_servers.empty() && c.fallback_providers.empty() &&
              c.include.empty() && c.bindings.empty() && c.agent_pools.empty());
  EXPECT_TRUE(c.auth_profiles.empty() && c.provider_urls.empty() && c.provider_api_keys.empty());
  // These are optionals, and the test is for presence, not for content. One section that came out
  // engaged, even with default content, would make the whole expression true and fail the check.
  EXPECT_FALSE(c.a2a || c.workspaces_dir || c.webhook_triggers || c.thinking || c.workflows_dir);
  EXPECT_EQ(c.channels, ChannelsConfig{});
  EXPECT_EQ(c.approval.require_approval, Texts{"shell_exec"});
  EXPECT_EQ(c.exec_policy, default_exec_policy());

  // Every key but the schema version equals the whole default configuration.
  auto defaults = default_kernel_config(kHome);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->config_schema_version, 1u);
  // The comparison starts from a copy of the defaults with only the version put back to 0. It
  // therefore also covers fields that have no line of their own above, and a new field whose
  // reader default differs from its configuration default shows up here.
  KernelConfig expected = *defaults;
  expected.config_schema_version = 0;
  EXPECT_EQ(c, expected);

  // The positional form of no elements reads the same.
  auto empty_array = read_kernel_config(Value(Array{}), kHome);
  ASSERT_TRUE(empty_array);
  EXPECT_EQ(*empty_array, expected);
}

// The expectations follow the fixture value by value, so the fixture and this test must be changed
// together. Sections are checked in one of three ways: a single telling field, a whole record
// written out by position, or a default record with the changed fields set.
TEST(KernelConfigRoot, FullFixtureIsReadKeyByKey) {
  const std::string text = test_support::read_test_file("config_full.toml");
  auto r = read_root(text);
  ASSERT_TRUE(r) << error_text(r);
  const KernelConfig& c = *r;

  EXPECT_EQ(c.home_dir, "/srv/velmiros");
  EXPECT_EQ(c.config_schema_version, 3u);
  // This path is not `home_dir` with `/data` appended, which shows that a `data_dir` given in the
  // file replaces the derived one.
  EXPECT_EQ(c.data_dir, "/srv/velmiros/state");
  // The level is plain text to the reader. A value that names no log level passes unchanged,
  // unlike `mode`, where an unknown word is an error.
  EXPECT_EQ(c.log_level, "2024-05-01T10:00:00Z");
  EXPECT_EQ(c.api_listen, "0.0.0.0:4200");
  EXPECT_TRUE(c.network_enabled);
  EXPECT_EQ(c.default_model.provider, "anthropic");
  EXPECT_EQ(c.memory.backend, "http");
  // The record is filled by position, so this depends on the order of the members in
  // `NetworkConfig`; swapping two members there changes what is compared. The outer parentheses
  // are needed because the preprocessor would otherwise split the macro's arguments at the commas
  // inside the braces.
  EXPECT_EQ(c.network, (NetworkConfig{{"/ip4/127.0.0.1/tcp/9090", "0.0.0.0:9091"},
                                      {"/ip4/10.0.0.2/tcp/9090"},
                                      false,
                                      7,
                                      "peer-secret",
                                      {}}));
  EXPECT_EQ(c.api_key, "sk-root-0123");
  EXPECT_EQ(c.mode, KernelMode::Dev);
  EXPECT_EQ(c.language, "de");
  ASSERT_EQ(c.users.size(), 1u);
  EXPECT_EQ(c.users[0].name, "ana");
  ASSERT_EQ(c.mcp_servers.size(), 2u);
  EXPECT_EQ(c.mcp_servers[0].name, "files");
  // The comparison covers the kind of transport as well as its content. An entry read as the wrong
  // alternative fails even if its text is the same.
  EXPECT_EQ(c.mcp_servers[0].transport,
            (McpTransportEntry{McpTransportEntry::Stdio{"mcp-files", {"--root", "/tmp"}}}));
  EXPECT_EQ(c.mcp_servers[1].transport,
            (McpTransportEntry{McpTransportEntry::Http{"http://127.0.0.1:7000/mcp"}}));
  ASSERT_TRUE(c.a2a);
  EXPECT_TRUE(c.a2a->enabled);
  EXPECT_EQ(c.usage_footer, UsageFooterMode::Cost);

  // Starting from a default `WebConfig` and setting only what the fixture changes also checks the
  // rest: a field not assigned here must have kept its default after the read.
  WebConfig web;
  web.search_provider = WebSearchProvider::Tavily;
  web.cache_ttl_minutes = 30;
  web.brave.country = "DE";
  web.tavily = {"TAV", "advanced", 9, false};
  web.perplexity.model = "sonar-pro";
  web.searxng.url = "http://127.0.0.1:8888";
  web.fetch = {1000, 2048, 5, false, {"intranet.local", "*.corp.example", "10.0.0.0/8"}};
  EXPECT_EQ(c.web, web);

  // The last member tells an empty string from an absent key. The first provider holds `""`, which
  // is a value that was given, and the second holds `std::nullopt`. The order of the list is
  // compared too.
  EXPECT_EQ(c.fallback_providers,
            (std::vector<FallbackProviderConfig>{{"groq", "llama-3.3-70b", "GROQ_KEY_VAR", ""},
                                                 {"ollama", "qwen", "", std::nullopt}}));
  EXPECT_EQ(c.browser, (BrowserConfig{false, false, "attach", 9333, 1920, 1080, 45, 600, 2,
                                      "/usr/bin/chromium"}));
  EXPECT_EQ(c.terminal, (TerminalConfig{false,
                                        2,
                                        1024,
                                        "shared",
                                        {false, false, "/bin/zsh"},
                                        {false, 30, 8192, 700, 2, 1},
                                        {true, "execute_on_approve", false}}));
  EXPECT_EQ(c.extensions, (ExtensionsConfig{false, 3, 90, 0}));
  EXPECT_FALSE(c.vault.enabled);
  // Comparing the optional with a path directly covers presence as well, because an empty optional
  // is never equal to a value.
  EXPECT_EQ(c.workspaces_dir, std::filesystem::path("/srv/ws"));
  EXPECT_TRUE(c.media.video_description);
  EXPECT_EQ(c.links, (LinkConfig{true, 5, 4096, 3}));
  EXPECT_EQ(c.reload.mode, ReloadMode::Hot);
  ASSERT_TRUE(c.webhook_triggers);
  EXPECT_TRUE(c.webhook_triggers->enabled);
  // Given under its second name.
  EXPECT_EQ(c.approval, (ApprovalPolicy{{"shell_exec", "file_write"}, 120, true, false}));
  EXPECT_EQ(c.max_cron_jobs, 42u);
  EXPECT_EQ(c.include, (Texts{"extra.toml", "more.toml"}));
  EXPECT_EQ(c.exec_policy.mode, ExecSecurityMode::Allowlist);
  EXPECT_EQ(c.security.extra_allowed_path_prefixes, Texts{"/opt"});
  // The first rule names the members it sets and leaves the others at their defaults. The second
  // fills them by position and ends with an empty role list, so both a sparse and a nearly full
  // rule are compared.
  EXPECT_EQ(c.bindings,
            (std::vector<AgentBinding>{
                {"coder", {.channel = "discord", .guild_id = "g1", .roles = {"dev", "ops"}}},
                {"helper", {"telegram", "acct", "peer", "guild", {}}}}));
  EXPECT_EQ(c.broadcast.strategy, BroadcastStrategy::Sequential);
  EXPECT_TRUE(c.auto_reply.enabled);
  EXPECT_TRUE(c.canvas.enabled);

  // Built like `web` above, from the defaults. The stability of 0.25 has an exact binary form, so
  // comparing the floats for equality brings in no rounding.
  TtsConfig tts;
  tts.enabled = true;
  tts.provider = "elevenlabs";
  tts.max_text_length = 500;
  tts.timeout_secs = 12;
  tts.openai.voice = "nova";
  tts.elevenlabs.stability = 0.25f;
  EXPECT_EQ(c.tts, tts);

  // Eighteen values are given by position, with several neighbours of the same type, such as 10,
  // 20 and 30. Exchanging two such members in `DockerSandboxConfig` would still compile here, so a
  // change of their order needs a look at this list as well.
  EXPECT_EQ(c.docker, (DockerSandboxConfig{true,
                                           "alpine:3",
                                           "vm-box",
                                           "/work",
                                           "bridge",
                                           "1g",
                                           2.0,
                                           90,
                                           false,
                                           {"NET_ADMIN"},
                                           {"/run:size=8m", "/tmp:size=16m"},
                                           64,
                                           DockerSandboxMode::NonMain,
                                           DockerSandboxScope::Agent,
                                           10,
                                           20,
                                           30,
                                           {"/etc", "/root"}}));
  EXPECT_TRUE(c.pairing.enabled);
  // The count is asserted first because `at` throws on a missing key, and the size is asserted
  // next because `[1]` has no bounds check of its own.
  ASSERT_EQ(c.auth_profiles.count("openai"), 1u);
  ASSERT_EQ(c.auth_profiles.at("openai").size(), 2u);
  EXPECT_EQ(c.auth_profiles.at("openai")[1].name, "backup");
  ASSERT_TRUE(c.thinking);
  EXPECT_EQ(c.thinking->budget_tokens, 2048u);
  EXPECT_EQ(c.budget.max_daily_usd, 5.5);
  EXPECT_EQ(c.provider_urls,
            (std::map<std::string, std::string>{{"groq", "https://groq.example"},
                                                {"ollama", "http://127.0.0.1:11434"}}));
  EXPECT_EQ(c.provider_api_keys, (std::map<std::string, std::string>{{"groq", "GROQ_KEY_VAR"}}));
  EXPECT_EQ(c.oauth.github_client_id, "gh-client");
  EXPECT_TRUE(c.auth.enabled);
  EXPECT_EQ(c.workflows_dir, std::filesystem::path("/srv/workflows"));
  EXPECT_EQ(c.heartbeat.default_timeout_secs, 60u);
  EXPECT_EQ(c.turn_watchdog, (TurnWatchdogSettings{false, 60, 120, 180}));
  EXPECT_FALSE(c.dunmarro_workspace.enabled);
  EXPECT_FALSE(c.dashboard.home_edit_backup);
  EXPECT_EQ(c.runtime_limits.max_iterations, 40u);
  EXPECT_EQ(c.llm.driver_isolation, "isolated");
  // Free text is accepted here and kept as written. The reader does not compare it with a list of
  // known modes, so a word like this one is no read error.
  EXPECT_EQ(c.efficient_mode, "whatever");
  EXPECT_TRUE(c.adaptive_eco.enabled);
  EXPECT_FALSE(c.local_voice.enabled);
  // Both entries are named `workers`. The reader neither merges them nor rejects the second, and
  // it keeps them in file order.
  EXPECT_EQ(c.agent_pools,
            (std::vector<AgentPoolConfigEntry>{{"workers", "agents/worker/agent.toml", 3},
                                               {"workers", "agents/worker2/agent.toml", 8}}));
  EXPECT_TRUE(c.conversation_telemetry.enabled);

  // Channels: every platform of the file is configured; the rest stay at their defaults.
  const ChannelsConfig& ch = c.channels;
  // Each platform is an optional that is engaged when its section was read. The 28 named here and
  // the 15 compared in full below make 43, which is also the number of elements that the
  // positional form of `channels` accepts.
  EXPECT_TRUE(ch.telegram && ch.discord && ch.slack && ch.whatsapp && ch.signal && ch.email &&
              ch.teams && ch.mattermost && ch.irc && ch.google_chat && ch.twitch && ch.zulip &&
              ch.line && ch.messenger && ch.reddit && ch.bluesky && ch.revolt && ch.nextcloud &&
              ch.guilded && ch.keybase && ch.webex && ch.pumble && ch.flock && ch.twist &&
              ch.mumble && ch.dingtalk_stream && ch.linkedin && ch.wecom);
  // Presence and content are separate. The section is configured, yet it equals a default record,
  // so an engaged platform need not differ from its defaults in any field.
  EXPECT_EQ(*ch.telegram, TelegramConfig{});
  EXPECT_EQ(*ch.slack, SlackConfig{});

  // All ten overrides are set by position. Together with the variables below that change a single
  // override, this covers a fully filled record and sparse ones.
  ChannelOverrides xmpp_overrides{
      "small-model", "Answer in one line.",   DmPolicy::AllowedOnly, GroupPolicy::All,  10,
      true,          OutputFormat::PlainText, UsageFooterMode::Off,  TypingMode::Never, false};
  // Room entries are held as text, so the second one compares as the string `42` and not as a
  // number.
  EXPECT_EQ(ch.xmpp, (XmppConfig{"bot@chat.example",
                                 "XMPP_PW",
                                 "chat.example",
                                 5223,
                                 {{"lobby@conf.example", "42"}},
                                 "concierge",
                                 xmpp_overrides}));
  // Only the typing mode differs from a default `ChannelOverrides`. The comparison thus also
  // requires that the other overrides of this section stayed untouched.
  ChannelOverrides instant;
  instant.typing_mode = TypingMode::Instant;
  EXPECT_EQ(ch.mqtt,
            (MqttConfig{"mqtts://broker.example:8883", "velmiros-1", "in/topic", "out/topic",
                        "MQ_USER", "MQ_PASS", true, 30, false, 2, "mqtt-agent", instant}));
  EXPECT_EQ(ch.nostr, (NostrConfig{"NOSTR_KEY",
                                   {{"wss://relay.one.example", "wss://relay.two.example"}},
                                   "nostr-agent",
                                   {}}));
  EXPECT_EQ(ch.threema, (ThreemaConfig{"*VELMIRO", "THREEMA_S", 9454, "threema-agent", {}}));
  EXPECT_EQ(ch.ntfy, (NtfyConfig{"https://ntfy.example", "alerts", "", "ntfy-agent", {}}));
  EXPECT_EQ(ch.gotify,
            (GotifyConfig{"https://gotify.example", "G_APP", "G_CLIENT", "gotify-agent", {}}));
  // The same pattern with one changed field, this time the group policy.
  ChannelOverrides commands_only;
  commands_only.group_policy = GroupPolicy::CommandsOnly;
  EXPECT_EQ(ch.matrix, (MatrixConfig{"https://hs.example",
                                     "@bot:hs.example",
                                     "MX_TOKEN",
                                     {{"!a:hs.example", "!b:hs.example"}},
                                     "matrix-agent",
                                     true,
                                     commands_only}));
  // The channel list mixes a name with `7`, and both are compared as strings.
  EXPECT_EQ(ch.rocketchat,
            (RocketChatConfig{
                "https://rc.example", "RC_TOKEN", "rc-user", {{"GENERAL", "7"}}, "rc-agent", {}}));
  EXPECT_EQ(ch.gitter, (GitterConfig{"GT_TOKEN", "room-1", "gitter-agent", {}}));
  ChannelOverrides markdown;
  markdown.output_format = OutputFormat::Markdown;
  // Eleven values by position, among them an enumeration, a port, a list of names and the
  // overrides. The values differ from each other, so two strings that landed in each other's
  // fields would be noticed.
  EXPECT_EQ(ch.feishu, (FeishuConfig{"cli_a1",
                                     "FS_SECRET",
                                     FeishuConnectionMode::Webhook,
                                     9453,
                                     "Lark",
                                     "/fs/hook",
                                     "verify-me",
                                     "FS_ENCRYPT",
                                     {"Velmi", "Bot"},
                                     "feishu-agent",
                                     markdown}));
  EXPECT_EQ(ch.dingtalk, (DingTalkConfig{"DT_TOKEN", "DT_SECRET", 9457, "dingtalk-agent", {}}));
  EXPECT_EQ(
      ch.webhook,
      (WebhookConfig{"WH_SECRET", 9460, "http://127.0.0.1:9999/callback", "webhook-agent", {}}));
  EXPECT_EQ(ch.mastodon,
            (MastodonConfig{"https://social.example", "MASTO_TOKEN", "masto-agent", {}}));
  // The three categories come out as the strings `support`, `2.5` and `true`, so the list holds
  // text even where an entry looks like a number or a boolean.
  EXPECT_EQ(ch.discourse, (DiscourseConfig{"https://forum.example",
                                           "DISC_KEY",
                                           "velmi",
                                           {{"support", "2.5", "true"}},
                                           "forum-agent",
                                           {}}));
  EXPECT_EQ(ch.viber,
            (ViberConfig{"VB_TOKEN", "https://public.example/viber", 9451, "viber-agent", {}}));

  // A copy is equal and shares nothing with its source.
  ChannelsConfig copy = clone_channels_config(ch);
  EXPECT_EQ(copy, ch);
  // The copy's room list grows from two entries to three and its `feishu` section is dropped. If
  // the clone shared storage with `ch`, the size of 2 or the presence checked afterwards would
  // change as well.
  copy.xmpp->rooms.items.push_back("changed");
  copy.feishu.reset();
  EXPECT_EQ(ch.xmpp->rooms.items.size(), 2u);
  EXPECT_TRUE(ch.feishu);
}

// One field can be filled under either of two keys: `listen_addr` goes to `api_listen` and
// `skills_workspace` to `dunmarro_workspace`, while `approval` and `approval_policy` share one
// field. Giving both names in one file is a duplicate field error, shown in
// `BadInputsAndTheirKeyPaths`.
TEST(KernelConfigRoot, SecondKeyNames) {
  auto listen = read_root(R"(listen_addr = "127.0.0.1:9")");
  ASSERT_TRUE(listen);
  EXPECT_EQ(listen->api_listen, "127.0.0.1:9");
  auto approval = read_root("approval = { auto_approve = true }");
  ASSERT_TRUE(approval);
  EXPECT_TRUE(approval->approval.auto_approve);
  auto skills = read_root("skills_workspace = { enabled = false }");
  ASSERT_TRUE(skills);
  EXPECT_FALSE(skills->dunmarro_workspace.enabled);
}

TEST(KernelConfigRoot, ChannelsSection) {
  // Platform keys must match exactly. Variants with a hyphen, a missing or an added underscore, or
  // a capital letter count as unknown keys, and unknown keys are skipped without a look at their
  // value. That is why an integer, a list and a string all pass here, while `telegram = "t"` is an
  // error.
  auto unknown = read_root(R"(
[channels]
google-chat = 1
googlechat = { a = 1 }
rocket_chat = [1, 2]
dingtalkstream = "x"
[channels.Telegram]
bot_token_env = 5
)");
  ASSERT_TRUE(unknown) << error_text(unknown);
  EXPECT_EQ(unknown->channels, ChannelsConfig{});

  // An empty table is enough to configure a platform. The two names are similar, but they fill two
  // separate fields, so neither replaces the other nor counts as its duplicate.
  auto both = read_root("[channels.dingtalk]\n[channels.dingtalk_stream]\n");
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->channels.dingtalk && both->channels.dingtalk_stream);

  // By position: the first eleven platforms, telegram to google_chat.
  auto eleven = read_root("channels = [{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}]");
  ASSERT_TRUE(eleven) << error_text(eleven);
  EXPECT_TRUE(eleven->channels.telegram && eleven->channels.google_chat);
  // Places left off the end of a positional list stay unset, so `twitch`, which isn't among the
  // first eleven, and `mqtt` are both absent.
  EXPECT_FALSE(eleven->channels.twitch || eleven->channels.mqtt);

  // The text is left without its closing bracket so that it can be finished in two ways. It starts
  // with one table and the loop adds 42 more, which gives 43.
  std::string all = "channels = [{}";
  for (int i = 1; i < 43; ++i) all += ", {}";
  auto every = read_root(all + "]");
  ASSERT_TRUE(every) << error_text(every);
  EXPECT_TRUE(every->channels.telegram && every->channels.mqtt && every->channels.wecom);
  // The 44th element is an integer, which would be the wrong type for a platform. The error speaks
  // of the length instead, so a surplus element is counted and not judged by its type.
  auto too_many = read_root(all + ", 5]");
  EXPECT_EQ(error_text(too_many),
            "invalid length 44, expected fewer elements in array\nin `channels`\n");
  // The message names the expected record, but the path stops at `channels`. Elements read by
  // position add neither an index nor a platform name, whereas the keyed form reports
  // `channels.telegram`.
  EXPECT_EQ(error_text(read_root("channels = [{}, {}, \"slack\"]")),
            "invalid type: string \"slack\", expected struct SlackConfig\nin `channels`\n");
}

// The texts are compared in full: the message, a line break, then the key path on its own line
// with a final line break. Duplicate fields at the root have no path line. A change in the wording
// of the readers therefore has to be repeated in this table.
TEST(KernelConfigRoot, BadInputsAndTheirKeyPaths) {
  struct Case {
    std::string_view toml;
    std::string_view text;
  };
  // Keys are read in sorted order, so `telegram = 1` with `discord = 2` reports `discord`. A path
  // shows the key as the file spells it, such as `listen_addr`, while a duplicate error uses the
  // field's main name. List elements add no index, which gives `bindings.match_rule.roles`.
  // Besides `api_key`, `verification_token` and `shared_secret` also leave the value out of the
  // message. The value 4294967296 is 2 to the power of 32, one more than a u32 holds.
  const Case cases[] = {
      {"mode = \"Dev\"",
       "unknown variant `Dev`, expected one of `stable`, `default`, `dev`\nin `mode`\n"},
      {"usage_footer = \"none\"",
       "unknown variant `none`, expected one of `off`, `tokens`, `cost`, `full`\n"
       "in `usage_footer`\n"},
      {"usage_footer = {}", "wanted exactly 1 element, found 0 elements\nin `usage_footer`\n"},
      {"mode = { dev = {}, stable = {} }",
       "wanted exactly 1 element, more than 1 element\nin `mode`\n"},
      {"mode = 1", "invalid type: unit variant, expected string only\nin `mode`\n"},
      {"[runtime_limits]\nmax_iterations = -1",
       "invalid value: integer `-1`, expected u32\nin `runtime_limits.max_iterations`\n"},
      {"runtime_limits = \"x\"",
       "invalid type: string \"x\", expected struct RuntimeLimitsConfig\nin `runtime_limits`\n"},
      {"config_schema_version = -1",
       "invalid value: integer `-1`, expected u32\nin `config_schema_version`\n"},
      {"config_schema_version = 4294967296",
       "invalid value: integer `4294967296`, expected u32\nin `config_schema_version`\n"},
      {"max_cron_jobs = -5", "invalid value: integer `-5`, expected usize\nin `max_cron_jobs`\n"},
      {"max_cron_jobs = 5.0",
       "invalid type: floating point `5.0`, expected usize\nin `max_cron_jobs`\n"},
      {"network_enabled = \"yes\"",
       "invalid type: string \"yes\", expected a boolean\nin `network_enabled`\n"},
      {"home_dir = 1", "invalid type: integer `1`, expected path string\nin `home_dir`\n"},
      {"include = \"extra.toml\"",
       "invalid type: string \"extra.toml\", expected a sequence\nin `include`\n"},
      {"provider_urls = { b = 1, a = true }",
       "invalid type: boolean `true`, expected a string\nin `provider_urls.a`\n"},
      {"provider_api_keys = [\"x\"]",
       "invalid type: sequence, expected a map\nin `provider_api_keys`\n"},
      // The API key is never shown, even when it is no string.
      {"api_key = 1234567890", "invalid type: integer, expected a string\nin `api_key`\n"},
      {"api_listen = \"a\"\nlisten_addr = \"b\"", "duplicate field `api_listen`\n"},
      {"listen_addr = \"b\"\napi_listen = \"a\"", "duplicate field `api_listen`\n"},
      {"approval = {}\napproval_policy = {}", "duplicate field `approval`\n"},
      {"skills_workspace = {}\ndunmarro_workspace = {}", "duplicate field `dunmarro_workspace`\n"},
      {"listen_addr = 5", "invalid type: integer `5`, expected a string\nin `listen_addr`\n"},
      {"approval_policy = { timeout_secs = -1 }",
       "invalid value: integer `-1`, expected u64\nin `approval_policy.timeout_secs`\n"},
      {"skills_workspace = 1",
       "invalid type: integer `1`, expected struct DunmarroWorkspaceConfig\n"
       "in `skills_workspace`\n"},
      // Of two faulty keys, the one that sorts first is reported.
      {"web = \"x\"\nbrowser = \"y\"",
       "invalid type: string \"y\", expected struct BrowserConfig\nin `browser`\n"},
      {"channels = \"all\"",
       "invalid type: string \"all\", expected struct ChannelsConfig\n"
       "in `channels`\n"},
      {"[channels]\ntelegram = \"t\"",
       "invalid type: string \"t\", expected struct TelegramConfig\nin `channels.telegram`\n"},
      {"[channels]\ntelegram = 1\ndiscord = 2",
       "invalid type: integer `2`, expected struct DiscordConfig\nin `channels.discord`\n"},
      {"[channels.xmpp.overrides]\ndm_policy = \"never\"",
       "unknown variant `never`, expected one of `respond`, `allowed_only`, `ignore`\n"
       "in `channels.xmpp.overrides.dm_policy`\n"},
      {"[channels.feishu]\nverification_token = 99",
       "invalid type: integer, expected a string\nin `channels.feishu.verification_token`\n"},
      {"[network]\nshared_secret = 12",
       "invalid type: integer, expected a string\nin `network.shared_secret`\n"},
      {"[terminal.agent_write]\nmode = true",
       "invalid type: boolean `true`, expected a string\nin `terminal.agent_write.mode`\n"},
      {"[web.fetch]\nmax_chars = -1",
       "invalid value: integer `-1`, expected usize\nin `web.fetch.max_chars`\n"},
      {"[tts.openai]\nspeed = \"fast\"",
       "invalid type: string \"fast\", expected f32\nin `tts.openai.speed`\n"},
      {"[fallback_providers]\nprovider = \"p\"",
       "invalid type: map, expected a sequence\nin `fallback_providers`\n"},
      {"[[fallback_providers]]\nprovider = \"p\"\nmodel = \"m\"\n[[fallback_providers]]\n"
       "provider = \"q\"",
       "missing field `model`\nin `fallback_providers`\n"},
      {"[[agent_pools]]\nmanifest_path = \"m\"", "missing field `name`\nin `agent_pools`\n"},
      {"[[bindings]]\nagent = \"a\"\nmatch_rule = { roles = \"admin\" }",
       "invalid type: string \"admin\", expected a sequence\nin `bindings.match_rule.roles`\n"},
      {"[[bindings]]\nagent = \"a\"", "missing field `match_rule`\nin `bindings`\n"},
      {"[[mcp_servers]]\nname = \"m\"\ntransport = { type = \"ftp\" }",
       "unknown variant `ftp`, expected one of `stdio`, `sse`, `http`\n"
       "in `mcp_servers.transport.type`\n"},
      {"[[mcp_servers]]\nname = \"m\"\ntransport = { type = \"stdio\", command = 1 }",
       "invalid type: integer `1`, expected a string\nin `mcp_servers.transport`\n"},
      {"runtime_limits = 5",
       "invalid type: integer `5`, expected struct RuntimeLimitsConfig\nin `runtime_limits`\n"},
      {"[auth_profiles]\nopenai = [{ name = \"n\" }]",
       "missing field `api_key_env`\nin `auth_profiles.openai`\n"},
  };
  for (const auto& c : cases) {
    // The input is streamed into the failure message because the cases share this one line, and
    // the line number alone wouldn't tell which of them failed.
    EXPECT_EQ(error_text(read_root(c.toml)), c.text) << c.toml;
  }
}

TEST(KernelConfigRoot, AcceptedEdgeValues) {
  // Three things that must not fail: `Mode` with a capital is an unknown key and leaves `mode` at
  // its default, 4294967295 is the largest u32, and an unknown key may hold nested lists and
  // tables of any shape.
  auto r = read_root(R"(
Mode = "dev"
config_schema_version = 4294967295
unknown = [[1, 2], { a = { b = [] } }]
)");
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->mode, KernelMode::Default);
  EXPECT_EQ(r->config_schema_version, 4294967295u);
  // Reading the version alone gives an equal record, so the two unknown keys left no trace in any
  // compared field.
  EXPECT_EQ(*r, *read_root("config_schema_version = 4294967295"));

  // `data_dir` follows the resolved home, not a `home_dir` given in the file.
  auto home = read_root(R"(home_dir = "/elsewhere")");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->home_dir, "/elsewhere");
  EXPECT_EQ(home->data_dir, "/home/ana/.velmiros/data");
}

TEST(KernelConfigRoot, PositionalForm) {
  // A TOML document is a table at its root, so a list can't stand there directly. The list is put
  // under the key `c`, and the second argument of `toml_value` picks it out.
  auto one = read_kernel_config(toml_value(R"(c = ["/h"])", "c"), kHome);
  ASSERT_TRUE(one) << error_text(one);
  EXPECT_EQ(one->home_dir, "/h");
  // One element fills only `home_dir`. As in the keyed form, `data_dir` comes from the
  // environment's home and not from `/h`.
  EXPECT_EQ(one->data_dir, "/home/ana/.velmiros/data");
  EXPECT_EQ(one->config_schema_version, 0u);
  EXPECT_EQ(one->log_level, "info");

  // One element for each of the 59 fields in the order in which they are read, without the closing
  // bracket so that a 60th can be appended. A new or moved root field shifts what follows it, so
  // this text, the expected length of 60 and the checks below change together.
  const std::string all59 =
      R"(c = ["/h", 3, "/d", "debug", "0.0.0.0:1", true, {}, {}, {}, {}, "key", "dev", "fr", [],
              [], {}, "off", {}, [], {}, {}, {}, {}, "/w", {}, {}, {}, {}, {}, 7, [], {}, {}, [],
              {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, "/wf", {}, {}, {}, {}, {}, {},
              "balanced", {}, {}, [], {})";
  auto every = read_kernel_config(toml_value(all59 + "]", "c"), kHome);
  ASSERT_TRUE(every) << error_text(every);
  EXPECT_EQ(every->home_dir, "/h");
  EXPECT_EQ(every->config_schema_version, 3u);
  EXPECT_EQ(every->data_dir, "/d");
  EXPECT_EQ(every->api_key, "key");
  EXPECT_EQ(every->mode, KernelMode::Dev);
  EXPECT_EQ(every->usage_footer, UsageFooterMode::Off);
  // An empty table in the place of an optional section engages it with its defaults, whereas
  // leaving the place off, as in the one-element list above, leaves it unset.
  ASSERT_TRUE(every->a2a && every->webhook_triggers && every->thinking);
  EXPECT_EQ(every->workspaces_dir, std::filesystem::path("/w"));
  EXPECT_EQ(every->max_cron_jobs, 7u);
  EXPECT_EQ(every->workflows_dir, std::filesystem::path("/wf"));
  EXPECT_EQ(every->efficient_mode, "balanced");

  // The surplus element is reported by the total length, 60, and not by its content.
  auto sixty = read_kernel_config(toml_value(all59 + ", \"extra\"]", "c"), kHome);
  EXPECT_EQ(error_text(sixty), "invalid length 60, expected fewer elements in array\n");
  // A wrong element at the root has no path line at all, since positions add nothing to the path
  // and there is no enclosing key.
  auto second = read_kernel_config(toml_value(R"(c = ["/h", "three"])", "c"), kHome);
  EXPECT_EQ(error_text(second), "invalid type: string \"three\", expected u32\n");
  // The value is built directly, because the text of a file can't produce a bare string as the
  // root.
  auto scalar = read_kernel_config(Value("config"), kHome);
  EXPECT_EQ(error_text(scalar), "invalid type: string \"config\", expected struct KernelConfig\n");
}

TEST(KernelConfigRoot, UnresolvableHomeFailsOnlyWhenItIsNeeded) {
  // An environment with nothing set gives no home to derive paths from. An empty file needs one
  // for its default paths, so the read fails with an empty key path: the cause lies in the
  // environment and not in a key of the file.
  const HomeEnvironment nowhere{};
  auto without = read_root("", nowhere);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().message, std::string(kNoUserHomeMessage));
  EXPECT_TRUE(without.error().key_path.empty());
  // The default configuration needs the home as well, so it fails in the same environment.
  EXPECT_FALSE(default_kernel_config(nowhere));

  // With both paths in the file, nothing has to be derived from the home and the same environment
  // is enough. The other keys still get their defaults, as `log_level` shows.
  auto given = read_root("home_dir = \"/h\"\ndata_dir = \"/h/data\"", nowhere);
  ASSERT_TRUE(given) << error_text(given);
  EXPECT_EQ(given->data_dir, "/h/data");
  EXPECT_EQ(given->log_level, "info");
}

}  // namespace
}  // namespace velmiros::types
