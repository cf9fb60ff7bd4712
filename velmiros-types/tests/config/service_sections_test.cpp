// The top-level service sections of config.toml: every key read from one fixture, the defaults
// of an absent, empty or positional section, and the error texts of wrong values.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "config/config_section_support.hpp"
#include "velmiros/types/config/a2a.hpp"
#include "velmiros/types/config/adaptive_eco.hpp"
#include "velmiros/types/config/auth.hpp"
#include "velmiros/types/config/auto_reply.hpp"
#include "velmiros/types/config/conversation_telemetry.hpp"
#include "velmiros/types/config/dashboard.hpp"
#include "velmiros/types/config/dunmarro_workspace.hpp"
#include "velmiros/types/config/local_voice.hpp"
#include "velmiros/types/config/media.hpp"
#include "velmiros/types/config/oauth.hpp"
#include "velmiros/types/config/pairing.hpp"
#include "velmiros/types/config/reload.hpp"
#include "velmiros/types/config/runtime_limits.hpp"
#include "velmiros/types/config/search_providers.hpp"
#include "velmiros/types/config/security_shell_guards.hpp"
#include "velmiros/types/config/tts_eleven_labs.hpp"

namespace velmiros::types {
namespace {

using testing::error_text_of;
using testing::ErrorText;
using testing::expect_empty_forms_are_default;
using testing::read_section;

// A section of the fixture that sets every key.
template <typename T>
T section(testing::SectionReader<T> reader, std::string_view path) {
  // T is deduced from the reader passed in, so a call names only the reader and the dotted path.
  // The result is the config struct itself, not the checkable result that read_section returns,
  // which is why the fixture tests below use its fields directly without asserting success first.
  return testing::fixture_section(reader, "service_sections.toml", path);
}

// Every value expected here differs from the one an unset section gives (see the Defaults test),
// so a key that the reader drops or misspells fails instead of passing by accident. Keep that
// property when changing the fixture.
TEST(ServiceSections, SecuritySetsEveryKey) {
  auto guards = section(read_security_shell_guards, "security");
  EXPECT_EQ(guards.shell_path_guard, ShellPathGuardMode::Warn);
  EXPECT_EQ(guards.shell_pid_guard, ShellPidGuardMode::Enforce);
  // The vector comparison checks the order as well as the content, so the prefixes must come back
  // in the order in which the fixture lists them.
  EXPECT_EQ(guards.extra_allowed_path_prefixes,
            (std::vector<std::string>{"/opt/tools", "/srv/data"}));
}

// As with the security section, the values are chosen to differ from the defaults: 12 hours
// against 168, for example, and four identifiers that are otherwise unset.
TEST(ServiceSections, AuthAndOAuthSetEveryKey) {
  auto auth = section(read_auth_config, "auth");
  EXPECT_TRUE(auth.enabled);
  EXPECT_EQ(auth.username, "operator");
  // The whole text is compared, separators included, so the reader has to pass the hash through
  // unchanged. It does not parse it either: a text that is no hash is accepted in
  // AuthEnabledWithoutHashKeepsTheEmptyHash.
  EXPECT_EQ(auth.password_hash, "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo");
  EXPECT_EQ(auth.session_ttl_hours, 12u);

  auto oauth = section(read_o_auth_config, "oauth");
  // The identifiers are optionals. Comparing one with a text fails both when the text is wrong and
  // when the optional is unset, so no separate check for presence is needed.
  EXPECT_EQ(oauth.google_client_id, "google-client");
  EXPECT_EQ(oauth.github_client_id, "github-client");
  EXPECT_EQ(oauth.microsoft_client_id, "microsoft-client");
  EXPECT_EQ(oauth.slack_client_id, "slack-client");
}

// The path and the agent list both replace their defaults, which are "/a2a" and an empty list. The
// two agents differ only in their URL, so the test notices if one overwrites the other or if they
// change places.
TEST(ServiceSections, A2aSetsEveryKey) {
  auto a2a = section(read_a2a_config, "a2a");
  EXPECT_TRUE(a2a.enabled);
  EXPECT_EQ(a2a.listen_path, "/agents/a2a");
  // Two agents of one name are both kept, in file order.
  EXPECT_EQ(a2a.external_agents,
            (std::vector<ExternalAgent>{{"researcher", "https://agents.example.org/researcher"},
                                        {"researcher", "https://mirror.example.org/researcher"}}));
}

TEST(ServiceSections, AutoReplySetsEveryKey) {
  auto auto_reply = section(read_auto_reply_config, "auto_reply");
  // The switch and both numbers move away from their defaults of false, 3 and 120, so a skipped
  // key cannot go unnoticed.
  EXPECT_TRUE(auto_reply.enabled);
  EXPECT_EQ(auto_reply.max_concurrent, 8u);
  EXPECT_EQ(auto_reply.timeout_secs, 45u);
  // The given list replaces the default patterns; nothing is added to it.
  EXPECT_EQ(auto_reply.suppress_patterns, std::vector<std::string>{"/quiet"});
}

TEST(ServiceSections, ReloadAndAdaptiveEcoSetEveryKey) {
  auto reload = section(read_reload_config, "reload");
  // The expected mode must not be Hybrid, because that is what an unread key would leave behind.
  // The same goes for the delay: 2000 is expected where the default is 500.
  EXPECT_EQ(reload.mode, ReloadMode::Restart);
  EXPECT_EQ(reload.debounce_ms, 2000u);

  auto eco = section(read_adaptive_eco_config, "adaptive_eco");
  EXPECT_TRUE(eco.enabled);
  EXPECT_TRUE(eco.enforce);
  EXPECT_EQ(eco.enforce_min_consecutive_turns, 4u);
  EXPECT_TRUE(eco.allow_aggressive_on_structured);
  // Exact equality works because the field is a float and 0.9f is the float nearest to 0.9. A
  // field held in double precision would contain a slightly different number and fail here.
  EXPECT_EQ(eco.semantic_floor, 0.9f);
  // This switch and cache_ttl_dampens_raises are on by default, so the fixture has to turn them
  // off to prove that they are read. The other switches of the section start off and are turned
  // on.
  EXPECT_FALSE(eco.circuit_breaker_enabled);
  EXPECT_EQ(eco.circuit_breaker_window, 20u);
  EXPECT_EQ(eco.circuit_breaker_min_below_floor, 5u);
  EXPECT_EQ(eco.post_circuit_cooldown_secs, 60u);
  EXPECT_EQ(eco.min_secs_between_enforced_changes, 30u);
  EXPECT_EQ(eco.provider_prompt_cache_ttl_secs, 600u);
  EXPECT_FALSE(eco.cache_ttl_dampens_raises);
  EXPECT_EQ(eco.circuit_breaker_extra_window_when_prompt_cache, 9u);
}

TEST(ServiceSections, SearchProvidersSetEveryKey) {
  // The dotted path leads to a table nested in "web". The two search providers are read from there
  // by separate readers, so neither depends on the other being present.
  auto perplexity = section(read_perplexity_search_config, "web.perplexity");
  EXPECT_EQ(perplexity.api_key_env, "MY_PERPLEXITY_KEY");
  EXPECT_EQ(perplexity.model, "sonar-pro");

  auto brave = section(read_brave_search_config, "web.brave");
  EXPECT_EQ(brave.api_key_env, "MY_BRAVE_KEY");
  // The expected 12 stands against a default of 5, and the three texts after it against empty
  // defaults.
  EXPECT_EQ(brave.max_results, 12u);
  EXPECT_EQ(brave.country, "DE");
  EXPECT_EQ(brave.search_lang, "de");
  EXPECT_EQ(brave.freshness, "pw");
}

TEST(ServiceSections, VoiceSectionsSetEveryKey) {
  auto voice = section(read_local_voice_config, "local_voice");
  // Both top-level switches default to true, so the fixture turns them off. The rest of the
  // section is still read in full, which shows that a disabled section does not cut the reading
  // short.
  EXPECT_FALSE(voice.enabled);
  EXPECT_FALSE(voice.auto_download);
  // The path fields are optionals of filesystem paths. The explicit path on the right compares the
  // stored path itself, and an unset field makes the check fail.
  EXPECT_EQ(voice.whisper_cli, std::filesystem::path("/usr/local/bin/whisper-cli"));
  EXPECT_EQ(voice.whisper_model, std::filesystem::path("/models/ggml-base.en.bin"));
  EXPECT_EQ(voice.piper_binary, std::filesystem::path("/usr/local/bin/piper"));
  EXPECT_EQ(voice.piper_voice, std::filesystem::path("/voices/en_US-amy-medium.onnx"));
  EXPECT_EQ(voice.custom_voices_dir, std::filesystem::path("/voices/custom"));
  EXPECT_EQ(voice.custom_piper_voice, "narrator");
  EXPECT_EQ(voice.preferred_say_voice, "Samantha");
  EXPECT_TRUE(voice.prefer_macos_say);
  // The kokoro table is nested in local_voice and comes back as a member of the same struct,
  // filled by the one call above. Its two switches are the reverse of their defaults, which are
  // off for enabled and on for auto_download.
  EXPECT_TRUE(voice.kokoro.enabled);
  EXPECT_FALSE(voice.kokoro.auto_download);
  EXPECT_EQ(voice.kokoro.model_path, std::filesystem::path("/models/kokoro.onnx"));
  EXPECT_EQ(voice.kokoro.voices_dir, std::filesystem::path("/voices/kokoro"));
  EXPECT_EQ(voice.kokoro.voice, "bf_emma");

  auto eleven_labs = section(read_tts_eleven_labs_config, "tts.elevenlabs");
  EXPECT_EQ(eleven_labs.voice_id, "EXAVITQu4vr4xnSDxMaL");
  EXPECT_EQ(eleven_labs.model_id, "eleven_multilingual_v2");
  // Both settings are single precision, so the literals carry the f suffix. Compared with a plain
  // 0.3, which is a double, the stored value would be unequal.
  EXPECT_EQ(eleven_labs.stability, 0.3f);
  EXPECT_EQ(eleven_labs.similarity_boost, 0.9f);
}

TEST(ServiceSections, MediaAndDashboardSetEveryKey) {
  // The three description switches are expected to be the opposite of their defaults, true, true
  // and false, so a mix-up between neighbouring keys is more likely to be seen.
  auto media = section(read_media_config, "media");
  EXPECT_FALSE(media.image_description);
  EXPECT_FALSE(media.audio_transcription);
  EXPECT_TRUE(media.video_description);
  EXPECT_EQ(media.max_concurrency, 6u);
  EXPECT_EQ(media.image_provider, "openai");
  EXPECT_EQ(media.audio_provider, "whisper-local");

  auto dashboard = section(read_dashboard_config, "dashboard");
  // Order and duplicates are kept as written.
  EXPECT_EQ(dashboard.home_editable_globs,
            (std::vector<std::string>{"notes/**", "agents/*/agent.toml", "notes/**"}));
  EXPECT_FALSE(dashboard.home_edit_backup);
  // 1048576 is 1024 * 1024, twice the default of 524288.
  EXPECT_EQ(dashboard.home_edit_max_bytes, 1048576u);
}

TEST(ServiceSections, PairingAndTelemetrySetEveryKey) {
  // The two ntfy fields are optionals that start unset, whereas push_provider is a text that
  // defaults to "none". The reader takes these keys separately and does not tie the provider to
  // the address or the topic.
  auto pairing = section(read_pairing_config, "pairing");
  EXPECT_TRUE(pairing.enabled);
  EXPECT_EQ(pairing.max_devices, 3u);
  EXPECT_EQ(pairing.token_expiry_secs, 120u);
  EXPECT_EQ(pairing.push_provider, "ntfy");
  EXPECT_EQ(pairing.ntfy_url, "https://ntfy.example.org");
  EXPECT_EQ(pairing.ntfy_topic, "velmiros-devices");

  auto telemetry = section(read_conversation_telemetry_config, "conversation_telemetry");
  EXPECT_TRUE(telemetry.enabled);
  EXPECT_EQ(telemetry.database_path, std::filesystem::path("/var/lib/velmiros/telemetry.sqlite3"));
  // 65536 is 64 * 1024, a quarter of the default 262144, so the fixture lowers the limit here
  // where the dashboard one raises it.
  EXPECT_EQ(telemetry.max_event_payload_bytes, 65536u);
  EXPECT_TRUE(telemetry.redact_message_bodies);
}

TEST(ServiceSections, DunmarroWorkspaceSetsEveryKey) {
  // The fixture names the path by its alias.
  auto workspace = section(read_dunmarro_workspace_config, "dunmarro_workspace");
  // All three switches of this section are on by default, so each has to be off in the fixture to
  // show that it was read.
  EXPECT_FALSE(workspace.enabled);
  EXPECT_EQ(workspace.workspace_path, std::filesystem::path("/home/user/dunmarro/skills"));
  EXPECT_FALSE(workspace.run_export_on_startup);
  EXPECT_FALSE(workspace.show_pending_in_tray);
}

// The reader only reads: a soft threshold above the hard one and negative signed windows are
// kept as written; bringing them into bounds happens where the limits are used.
TEST(ServiceSections, RuntimeLimitsSetEveryKey) {
  // A maintainer who adds a limit should extend the fixture and this list together. ErrorTexts
  // covers the integer types: the counters and budgets tried there refuse -1, while the two window
  // fields below accept it.
  auto limits = section(read_runtime_limits_config, "runtime_limits");
  EXPECT_EQ(limits.max_iterations, 120u);
  EXPECT_EQ(limits.max_continuations, 8u);
  EXPECT_EQ(limits.max_history_messages, 90u);
  EXPECT_EQ(limits.max_agent_call_depth, 3u);
  EXPECT_EQ(limits.workflow_max_retained_runs, 50u);
  EXPECT_EQ(limits.workflow_run_ttl_secs, 3600u);
  // This switch stands next to max_iterations = 120 in the same section. The reader keeps both and
  // does not let one cancel the other.
  EXPECT_TRUE(limits.allow_unbounded_agent_loop);
  EXPECT_EQ(limits.orchestration_default_budget_ms, 45000u);
  // A negative number is possible because the field is a signed 64-bit integer. In an unsigned
  // field such as planner_max_replan_calls, a negative number is an error.
  EXPECT_EQ(limits.snapshot_episodic_window_secs, -60);
  EXPECT_EQ(limits.snapshot_episodic_max, 4u);
  EXPECT_EQ(limits.snapshot_semantic_top_n, 7u);
  EXPECT_EQ(limits.snapshot_procedural_top_n, 6u);
  EXPECT_EQ(limits.snapshot_persona_top_n, 2u);
  EXPECT_EQ(limits.snapshot_non_episodic_window_secs, -1);
  EXPECT_EQ(limits.planner_max_wall_ms, 20000u);
  EXPECT_EQ(limits.planner_max_replan_calls, 2u);
  EXPECT_EQ(limits.planner_max_repair_attempts, 1u);
  // The soft limit 9500 is deliberately larger than the hard limit 9000. If the reader clamped the
  // pair, this field would come out as 9000, and if it sorted the pair, the two values would trade
  // places.
  EXPECT_EQ(limits.context_overflow_soft_bps, 9500u);
  EXPECT_EQ(limits.context_overflow_hard_bps, 9000u);
}

TEST(ServiceSections, RuntimeLimitsPositionalForm) {
  // Elements of an array fill the fields from the first one on, in a fixed order: 10 goes to
  // max_iterations, 2 to max_continuations and 30 to max_history_messages. An array may stop
  // early, and the fields after the third then keep their defaults.
  testing::expect_reads(read_runtime_limits_config, "runtime_limits",
                        "runtime_limits = [10, 2, 30]", [] {
                          // The expected value starts as a default struct and is built in a lambda
                          // that is called at once, so it can be passed as a single argument. Only
                          // the three fields given in the array are changed, which leaves the
                          // remaining ones at their defaults for the comparison.
                          RuntimeLimitsConfig limits;
                          limits.max_iterations = 10;
                          limits.max_continuations = 2;
                          limits.max_history_messages = 30;
                          return limits;
                        }());
}

TEST(ServiceSections, EmptyTableAndEmptyArrayGiveTheDefaults) {
  // An empty array is a valid positional form of zero elements for these sections, because each
  // field has a default to fall back on. An external agent is different: its two fields are
  // required, and ErrorTexts expects an empty array in its place to be refused. A new section
  // reader belongs in this list.
  expect_empty_forms_are_default(read_security_shell_guards, "security");
  expect_empty_forms_are_default(read_auth_config, "auth");
  expect_empty_forms_are_default(read_o_auth_config, "oauth");
  expect_empty_forms_are_default(read_a2a_config, "a2a");
  expect_empty_forms_are_default(read_auto_reply_config, "auto_reply");
  expect_empty_forms_are_default(read_reload_config, "reload");
  expect_empty_forms_are_default(read_adaptive_eco_config, "adaptive_eco");
  expect_empty_forms_are_default(read_perplexity_search_config, "web.perplexity");
  expect_empty_forms_are_default(read_brave_search_config, "web.brave");
  expect_empty_forms_are_default(read_local_voice_config, "local_voice");
  // The nested reader gets a line of its own, since the empty forms of local_voice never give it a
  // table or an array to read.
  expect_empty_forms_are_default(read_kokoro_config, "local_voice.kokoro");
  expect_empty_forms_are_default(read_tts_eleven_labs_config, "tts.elevenlabs");
  expect_empty_forms_are_default(read_media_config, "media");
  expect_empty_forms_are_default(read_dashboard_config, "dashboard");
  expect_empty_forms_are_default(read_pairing_config, "pairing");
  expect_empty_forms_are_default(read_conversation_telemetry_config, "conversation_telemetry");
  expect_empty_forms_are_default(read_dunmarro_workspace_config, "dunmarro_workspace");
  expect_empty_forms_are_default(read_runtime_limits_config, "runtime_limits");
}

TEST(ServiceSections, Defaults) {
  // These structs are made without any reader, so this test pins the default values themselves.
  // The empty-form test above only shows that readers agree with the structs; a default that was
  // changed by mistake would be noticed here.
  const SecurityShellGuards guards;
  EXPECT_FALSE(guards.shell_path_guard);
  EXPECT_FALSE(guards.shell_pid_guard);
  EXPECT_TRUE(guards.extra_allowed_path_prefixes.empty());

  const AuthConfig auth;
  EXPECT_FALSE(auth.enabled);
  EXPECT_EQ(auth.username, "quill");
  // The default hash is an empty text and not an unset optional, so code that uses the struct must
  // test for emptiness. The user name, by contrast, always starts with a value.
  EXPECT_EQ(auth.password_hash, "");
  // 168 hours are 7 * 24, one week.
  EXPECT_EQ(auth.session_ttl_hours, 168u);

  const A2aConfig a2a;
  EXPECT_FALSE(a2a.enabled);
  EXPECT_EQ(a2a.listen_path, "/a2a");
  EXPECT_TRUE(a2a.external_agents.empty());

  const AutoReplyConfig auto_reply;
  EXPECT_FALSE(auto_reply.enabled);
  EXPECT_EQ(auto_reply.max_concurrent, 3u);
  EXPECT_EQ(auto_reply.timeout_secs, 120u);
  // These two patterns hold only while the key is absent. A list in the file takes their place
  // completely, even when it is empty.
  EXPECT_EQ(auto_reply.suppress_patterns, (std::vector<std::string>{"/stop", "/pause"}));

  const ReloadConfig reload;
  EXPECT_EQ(reload.mode, ReloadMode::Hybrid);
  EXPECT_EQ(reload.debounce_ms, 500u);

  const AdaptiveEcoConfig eco;
  EXPECT_FALSE(eco.enabled);
  EXPECT_FALSE(eco.enforce);
  EXPECT_EQ(eco.enforce_min_consecutive_turns, 2u);
  EXPECT_FALSE(eco.allow_aggressive_on_structured);
  // 0.82 has no exact binary form, so the float and the double nearest to it differ. The cast
  // rounds the expected value in the same way as the stored one; a bare 0.82 would compare
  // unequal.
  EXPECT_EQ(eco.semantic_floor, static_cast<float>(0.82));
  EXPECT_TRUE(eco.circuit_breaker_enabled);
  EXPECT_EQ(eco.circuit_breaker_window, 12u);
  EXPECT_EQ(eco.circuit_breaker_min_below_floor, 3u);
  // Zero is the default for this pause and for the minimum time between changes, so a zero in
  // either field may mean that nothing was configured or that zero was written. The struct does
  // not tell the two apart.
  EXPECT_EQ(eco.post_circuit_cooldown_secs, 0u);
  EXPECT_EQ(eco.min_secs_between_enforced_changes, 0u);
  EXPECT_EQ(eco.provider_prompt_cache_ttl_secs, 300u);
  EXPECT_TRUE(eco.cache_ttl_dampens_raises);
  EXPECT_EQ(eco.circuit_breaker_extra_window_when_prompt_cache, 6u);

  const PerplexitySearchConfig perplexity;
  EXPECT_EQ(perplexity.api_key_env, "PERPLEXITY_API_KEY");
  EXPECT_EQ(perplexity.model, "sonar");

  const BraveSearchConfig brave;
  EXPECT_EQ(brave.api_key_env, "BRAVE_API_KEY");
  EXPECT_EQ(brave.max_results, 5u);
  // These three texts are empty by default and not unset: an optional without a value would not be
  // equal to "". An absent key and a key written as "" therefore give the same result here, unlike
  // in the OAuth section.
  EXPECT_EQ(brave.country, "");
  EXPECT_EQ(brave.search_lang, "");
  EXPECT_EQ(brave.freshness, "");

  const LocalVoiceConfig voice;
  EXPECT_TRUE(voice.enabled);
  EXPECT_TRUE(voice.auto_download);
  // Each operand asks whether an optional holds a value, so a single path that is set makes the
  // whole expression true and the check fail. The failure message will not say which of the five
  // it was.
  EXPECT_FALSE(voice.whisper_cli || voice.whisper_model || voice.piper_binary ||
               voice.piper_voice || voice.custom_voices_dir);
  EXPECT_FALSE(voice.custom_piper_voice || voice.preferred_say_voice);
  EXPECT_FALSE(voice.prefer_macos_say);
  EXPECT_FALSE(voice.kokoro.enabled);
  EXPECT_TRUE(voice.kokoro.auto_download);
  EXPECT_FALSE(voice.kokoro.model_path || voice.kokoro.voices_dir);
  // The kokoro voice is a text with a default, while the two kokoro paths above start unset.
  EXPECT_EQ(voice.kokoro.voice, "af_heart");

  const TtsElevenLabsConfig eleven_labs;
  EXPECT_EQ(eleven_labs.voice_id, "21m00Tcm4TlvDq8ikWAM");
  EXPECT_EQ(eleven_labs.model_id, "eleven_monolingual_v1");
  EXPECT_EQ(eleven_labs.stability, 0.5f);
  EXPECT_EQ(eleven_labs.similarity_boost, 0.75f);

  const MediaConfig media;
  EXPECT_TRUE(media.image_description);
  EXPECT_TRUE(media.audio_transcription);
  EXPECT_FALSE(media.video_description);
  EXPECT_EQ(media.max_concurrency, 2u);
  // Unset differs from a provider with an empty name, which MediaAndDashboardForms expects to be
  // kept as a set value.
  EXPECT_FALSE(media.image_provider || media.audio_provider);

  const DashboardConfig dashboard;
  EXPECT_TRUE(dashboard.home_editable_globs.empty());
  EXPECT_TRUE(dashboard.home_edit_backup);
  // 524288 is 512 * 1024.
  EXPECT_EQ(dashboard.home_edit_max_bytes, 524288u);

  const PairingConfig pairing;
  EXPECT_FALSE(pairing.enabled);
  EXPECT_EQ(pairing.max_devices, 10u);
  EXPECT_EQ(pairing.token_expiry_secs, 300u);
  EXPECT_EQ(pairing.push_provider, "none");
  EXPECT_FALSE(pairing.ntfy_url || pairing.ntfy_topic);

  const ConversationTelemetryConfig telemetry;
  EXPECT_FALSE(telemetry.enabled);
  EXPECT_FALSE(telemetry.database_path);
  // 262144 is 256 * 1024.
  EXPECT_EQ(telemetry.max_event_payload_bytes, 262144u);
  EXPECT_FALSE(telemetry.redact_message_bodies);

  const DunmarroWorkspaceConfig workspace;
  EXPECT_TRUE(workspace.enabled);
  EXPECT_FALSE(workspace.workspace_path);
  EXPECT_TRUE(workspace.run_export_on_startup);
  EXPECT_TRUE(workspace.show_pending_in_tray);

  // The four identifiers are written out as unset and compared with a value-initialised struct, so
  // a default given to one of them later would be caught here. The order of the four does not
  // matter while they are all nullopt.
  EXPECT_TRUE(OAuthConfig{} ==
              (OAuthConfig{std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

// A login switched on without a hash is read as written: the empty hash is kept, so the login
// check sees it and must let nobody in.
TEST(ServiceSections, AuthEnabledWithoutHashKeepsTheEmptyHash) {
  auto auth = read_section(read_auth_config, "auth", "[auth]\nenabled = true");
  // The text after << is evaluated only when the assertion fails, so error() is called only when
  // there is an error to show. The assertion also ends the test at that point, which keeps the
  // lines below from reading a value that does not exist.
  ASSERT_TRUE(auth) << auth.error().config_text();
  EXPECT_TRUE(auth->enabled);
  EXPECT_TRUE(auth->password_hash.empty());
  // The section was given but the user name was not, so this one field falls back to its default.
  // Defaults work key by key, not for the section as a whole.
  EXPECT_EQ(auth->username, "quill");

  // Neither the form of the hash nor the presence of a user name is checked while reading. Code
  // that uses this config therefore cannot take a successful read as proof that the login data is
  // usable.
  auto malformed =
      read_section(read_auth_config, "auth",
                   "[auth]\nenabled = true\npassword_hash = \"not-a-hash\"\nusername = \"\"");
  ASSERT_TRUE(malformed) << malformed.error().config_text();
  EXPECT_EQ(malformed->password_hash, "not-a-hash");
  EXPECT_EQ(malformed->username, "");
}

TEST(ServiceSections, SecurityForms) {
  // A mode can be written as a text or as a table with one key that names it. The dotted key
  // builds the second form, { enforce = {} }, where the inner value carries nothing and must be
  // empty. ErrorTexts has the refusals: no key, two keys, or an inner value with content.
  auto table_form = read_section(read_security_shell_guards, "security",
                                 "security.shell_path_guard.enforce = {}");
  ASSERT_TRUE(table_form) << table_form.error().config_text();
  EXPECT_EQ(table_form->shell_path_guard, ShellPathGuardMode::Enforce);
  EXPECT_FALSE(table_form->shell_pid_guard);

  // The order of the array is path guard, process guard, then prefixes. "warn" could not stand in
  // the second place, because only the path guard knows that mode.
  auto positional = read_section(read_security_shell_guards, "security",
                                 R"(security = ["warn", "enforce", ["/opt"]])");
  ASSERT_TRUE(positional) << positional.error().config_text();
  EXPECT_EQ(positional->shell_path_guard, ShellPathGuardMode::Warn);
  EXPECT_EQ(positional->shell_pid_guard, ShellPidGuardMode::Enforce);
  EXPECT_EQ(positional->extra_allowed_path_prefixes, std::vector<std::string>{"/opt"});
}

TEST(ServiceSections, AuthAndOAuthForms) {
  // Two elements fill enabled and username. The hash and the session time come after them in the
  // order and keep their defaults.
  auto auth = read_section(read_auth_config, "auth", R"(auth = [true, "admin"])");
  ASSERT_TRUE(auth) << auth.error().config_text();
  EXPECT_TRUE(auth->enabled);
  EXPECT_EQ(auth->username, "admin");
  EXPECT_EQ(auth->password_hash, "");
  EXPECT_EQ(auth->session_ttl_hours, 168u);

  // Zero is a written value like any other and does not bring back the default of 168. What a
  // session of zero hours means is left to the code that uses it.
  auto zero = read_section(read_auth_config, "auth", "[auth]\nsession_ttl_hours = 0");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->session_ttl_hours, 0u);

  // The positional order is google, github, microsoft, slack. With two elements given, the last
  // two identifiers stay unset and do not become empty texts.
  auto oauth = read_section(read_o_auth_config, "oauth", R"(oauth = ["g", "h"])");
  ASSERT_TRUE(oauth) << oauth.error().config_text();
  EXPECT_EQ(oauth->google_client_id, "g");
  EXPECT_EQ(oauth->github_client_id, "h");
  EXPECT_FALSE(oauth->microsoft_client_id);
  EXPECT_FALSE(oauth->slack_client_id);

  // An empty identifier is set, which differs from an absent one; a key without a provider in
  // its name is no identifier at all.
  auto empty = read_section(read_o_auth_config, "oauth",
                            "[oauth]\ngoogle_client_id = \"\"\nclient_id = \"x\"");
  // The read has to succeed although client_id is not a key of this section: unknown keys are
  // skipped without an error. A misspelled key in a real file is therefore silent and shows only
  // as a default or unset value.
  ASSERT_TRUE(empty) << empty.error().config_text();
  EXPECT_EQ(empty->google_client_id, "");
  EXPECT_FALSE(empty->github_client_id);
}

TEST(ServiceSections, A2aForms) {
  // One element sets only the switch. The path stays at "/a2a" because the array ends before its
  // place.
  auto enabled_only = read_section(read_a2a_config, "a2a", "a2a = [true]");
  ASSERT_TRUE(enabled_only) << enabled_only.error().config_text();
  EXPECT_TRUE(enabled_only->enabled);
  EXPECT_EQ(enabled_only->listen_path, "/a2a");

  // The list mixes both forms of an agent, an array of two texts and a table. The table also has
  // an extra key, which is ignored, and two empty texts, which satisfy the requirement that name
  // and url be present. Only a missing key is an error.
  auto agents = read_section(read_a2a_config, "a2a", R"([a2a]
external_agents = [["writer", "http://127.0.0.1:9000"], { name = "", url = "", note = 1 }]
)");
  ASSERT_TRUE(agents) << agents.error().config_text();
  EXPECT_EQ(agents->external_agents,
            (std::vector<ExternalAgent>{{"writer", "http://127.0.0.1:9000"}, {"", ""}}));

  // Written as an empty list, the key gives the same result as when it is absent, since the
  // default is empty too. The suppress_patterns key below behaves differently.
  auto none = read_section(read_a2a_config, "a2a", "[a2a]\nexternal_agents = []");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->external_agents.empty());
}

TEST(ServiceSections, AutoReplyForms) {
  // The 10 lands in max_concurrent, the second field. The pattern list is not reached by the
  // array, so both default patterns remain.
  auto positional = read_section(read_auto_reply_config, "auto_reply", "auto_reply = [true, 10]");
  ASSERT_TRUE(positional) << positional.error().config_text();
  EXPECT_TRUE(positional->enabled);
  EXPECT_EQ(positional->max_concurrent, 10u);
  EXPECT_EQ(positional->timeout_secs, 120u);
  EXPECT_EQ(positional->suppress_patterns, (std::vector<std::string>{"/stop", "/pause"}));

  // An empty list is a way to switch off all default patterns. A reader that treated empty as
  // absent would bring "/stop" and "/pause" back, and a timeout of 0 would wrongly turn into 120
  // in the same way.
  auto none = read_section(read_auto_reply_config, "auto_reply",
                           "[auto_reply]\nsuppress_patterns = []\ntimeout_secs = 0");
  ASSERT_TRUE(none) << none.error().config_text();
  EXPECT_TRUE(none->suppress_patterns.empty());
  EXPECT_EQ(none->timeout_secs, 0u);
}

TEST(ServiceSections, ReloadForms) {
  // The toml member only refers to its text. That is sound here because every case uses a string
  // literal, which lives as long as the program.
  struct Case {
    std::string_view toml;
    ReloadMode mode;
    std::uint64_t debounce_ms;
  };
  // The cases cover a missing delay (500 is used), a delay written as 0 (kept), and the table form
  // of a mode, whose inner value may be an empty table or an empty array. The last one has an
  // unknown key with nested content, which must be skipped as a whole.
  const Case cases[] = {
      {R"(reload = ["hot", 1000])", ReloadMode::Hot, 1000},
      {R"(reload = ["hot"])", ReloadMode::Hot, 500},
      {R"(reload = ["off", 0])", ReloadMode::Off, 0},
      {"reload.mode.restart = {}", ReloadMode::Restart, 500},
      {"reload.mode.restart = []", ReloadMode::Restart, 500},
      {"[reload]\nmode = \"hot\"\nunknown = { nested = [1, 2] }", ReloadMode::Hot, 500},
  };
  for (const auto& c : cases) {
    // The trace adds the TOML text to any failure in this round of the loop, which is the only
    // hint as to which case failed.
    SCOPED_TRACE(c.toml);
    auto reload = read_section(read_reload_config, "reload", c.toml);
    // A failed assertion leaves the whole test function, not just this round, so the cases after a
    // failing one are not tried.
    ASSERT_TRUE(reload) << reload.error().config_text();
    EXPECT_EQ(reload->mode, c.mode);
    EXPECT_EQ(reload->debounce_ms, c.debounce_ms);
  }
}

TEST(ServiceSections, AdaptiveEcoForms) {
  auto positional =
      read_section(read_adaptive_eco_config, "adaptive_eco", "adaptive_eco = [true, true]");
  ASSERT_TRUE(positional) << positional.error().config_text();
  // The expected struct starts from the defaults and changes only the two fields that the array
  // sets. Comparing whole structs then also shows whether some other field was disturbed.
  AdaptiveEcoConfig expected;
  expected.enabled = true;
  expected.enforce = true;
  EXPECT_TRUE(*positional == expected);

  // The floor is held in single precision, from a float or an integer; no range is checked.
  auto floor = read_section(read_adaptive_eco_config, "adaptive_eco",
                            "[adaptive_eco]\nsemantic_floor = 0.825\nenabled = true");
  ASSERT_TRUE(floor);
  // The cast rounds 0.825 to single precision in the way the field does. Without it the comparison
  // would be against a double and fail.
  EXPECT_EQ(floor->semantic_floor, static_cast<float>(0.825));
  // Turning the section on does not turn on enforcement; the two switches are read independently.
  EXPECT_FALSE(floor->enforce);
  auto whole =
      read_section(read_adaptive_eco_config, "adaptive_eco", "adaptive_eco.semantic_floor = 2");
  // A float field accepts the integer 2, but the reverse does not hold: an integer field refuses
  // even a float without a fraction, as ErrorTexts shows with debounce_ms = 5.0.
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->semantic_floor, 2.0f);
}

TEST(ServiceSections, SearchProviderForms) {
  // Each of the two keys is given alone in turn, to show that the other then takes its default
  // whichever one is missing.
  auto model_only = read_section(read_perplexity_search_config, "web.perplexity",
                                 "[web.perplexity]\nmodel = \"sonar-pro\"");
  ASSERT_TRUE(model_only);
  EXPECT_EQ(model_only->api_key_env, "PERPLEXITY_API_KEY");
  auto key_only =
      read_section(read_perplexity_search_config, "web.perplexity", "web.perplexity = [\"KEY\"]");
  ASSERT_TRUE(key_only);
  EXPECT_EQ(key_only->api_key_env, "KEY");
  EXPECT_EQ(key_only->model, "sonar");
  // Only an absent key takes the default; an empty name stays empty.
  auto empty = read_section(read_perplexity_search_config, "web.perplexity",
                            "web.perplexity.api_key_env = \"\"");
  // The read succeeds, so the empty text reaches the code that uses the name. That code has to
  // deal with it, because the default is not put back.
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->api_key_env, "");

  // Positions are name of the key variable first, number of results second. The three texts that
  // follow are not reached and stay empty.
  auto brave =
      read_section(read_brave_search_config, "web.brave", R"(web.brave = ["BRAVE_API_KEY", 10])");
  ASSERT_TRUE(brave) << brave.error().config_text();
  EXPECT_EQ(brave->max_results, 10u);
  EXPECT_EQ(brave->country, "");
  // The unknown key "other" is skipped, and the 0 beside it is kept instead of being replaced by
  // the default of 5.
  auto zero = read_section(read_brave_search_config, "web.brave",
                           "[web.brave]\nmax_results = 0\nother = true");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->max_results, 0u);
}

TEST(ServiceSections, VoiceForms) {
  auto off = read_section(read_local_voice_config, "local_voice", "[local_voice]\nenabled = false");
  ASSERT_TRUE(off);
  // Only the switch differs from a default struct, so auto_download must still be on: switching
  // the section off does not clear its other settings.
  LocalVoiceConfig expected;
  expected.enabled = false;
  EXPECT_TRUE(*off == expected);

  // The header names only the nested table, and TOML creates the enclosing local_voice table for
  // it. The outer fields therefore take their defaults, and enabled is true without being written.
  // Inside kokoro the missing keys are filled in the same way.
  auto kokoro =
      read_section(read_local_voice_config, "local_voice", "[local_voice.kokoro]\nenabled = true");
  ASSERT_TRUE(kokoro);
  EXPECT_TRUE(kokoro->kokoro.enabled);
  EXPECT_TRUE(kokoro->kokoro.auto_download);
  EXPECT_EQ(kokoro->kokoro.voice, "af_heart");
  EXPECT_TRUE(kokoro->enabled);

  // The second element is auto_download. Later fields such as prefer_macos_say keep their
  // defaults.
  auto positional =
      read_section(read_local_voice_config, "local_voice", "local_voice = [false, false]");
  ASSERT_TRUE(positional);
  EXPECT_FALSE(positional->enabled);
  EXPECT_FALSE(positional->auto_download);
  EXPECT_FALSE(positional->prefer_macos_say);

  // The nested reader is called here on a top-level section, which shows that it works on whatever
  // path it is given and does not need local_voice around it.
  auto kokoro_positional = read_section(read_kokoro_config, "kokoro", "kokoro = [true]");
  ASSERT_TRUE(kokoro_positional);
  EXPECT_TRUE(kokoro_positional->enabled);
  EXPECT_EQ(kokoro_positional->voice, "af_heart");

  // An empty path is a set, empty value, never taken as unset.
  auto empty_path =
      read_section(read_local_voice_config, "local_voice", "local_voice.piper_voice = \"\"");
  ASSERT_TRUE(empty_path);
  // An unset optional is not equal to an empty path, so this comparison shows that the key counts
  // as set. Code that tests only for presence will then get a path without content.
  EXPECT_EQ(empty_path->piper_voice, std::filesystem::path());

  // Voice and model are the first two positions. The two numeric settings stay at their defaults
  // of 0.5 and 0.75.
  auto eleven_labs =
      read_section(read_tts_eleven_labs_config, "tts.elevenlabs", R"(tts.elevenlabs = ["v", "m"])");
  ASSERT_TRUE(eleven_labs);
  EXPECT_EQ(eleven_labs->voice_id, "v");
  EXPECT_EQ(eleven_labs->model_id, "m");
  EXPECT_EQ(eleven_labs->stability, 0.5f);
  EXPECT_EQ(eleven_labs->similarity_boost, 0.75f);

  // No range is checked: the service decides what it accepts.
  auto unchecked =
      read_section(read_tts_eleven_labs_config, "tts.elevenlabs",
                   "[tts.elevenlabs]\nstability = 1\nsimilarity_boost = -1.0\nvoice_id = \"\"");
  // The integer 1 becomes 1.0 and the negative number passes, so a successful read says nothing
  // about whether these values are sensible.
  ASSERT_TRUE(unchecked);
  EXPECT_EQ(unchecked->stability, 1.0f);
  EXPECT_EQ(unchecked->similarity_boost, -1.0f);
  EXPECT_EQ(unchecked->voice_id, "");

  // TOML allows nan and inf as floats, and both get through to the field. This differs from a
  // finite number that is too large for a float, such as 1e39, which ErrorTexts expects to be
  // refused.
  auto special = read_section(read_tts_eleven_labs_config, "tts.elevenlabs",
                              "[tts.elevenlabs]\nstability = -nan\nsimilarity_boost = -inf");
  ASSERT_TRUE(special);
  // NaN is not equal to anything, itself included, so EXPECT_EQ cannot be used. The sign is
  // checked only for the infinity.
  EXPECT_TRUE(std::isnan(special->stability));
  EXPECT_TRUE(std::isinf(special->similarity_boost) && special->similarity_boost < 0);
}

TEST(ServiceSections, MediaAndDashboardForms) {
  // The single element belongs to image_description, the first field. The whole struct is
  // compared, so the other switches must be untouched.
  auto image_off = read_section(read_media_config, "media", "media = [false]");
  ASSERT_TRUE(image_off);
  MediaConfig media;
  media.image_description = false;
  EXPECT_TRUE(*image_off == media);

  // Provider names are not checked against a list, and an empty one is a set value. A concurrency
  // of 0 also passes the reader, so its user has to handle that number.
  auto any_provider = read_section(
      read_media_config, "media",
      "[media]\naudio_provider = \"\"\nimage_provider = \"unheard-of\"\nmax_concurrency = 0");
  ASSERT_TRUE(any_provider);
  EXPECT_EQ(any_provider->audio_provider, "");
  EXPECT_EQ(any_provider->image_provider, "unheard-of");
  EXPECT_EQ(any_provider->max_concurrency, 0u);

  // The positional form cannot skip a field. To reach home_edit_backup, the list before it has to
  // be written even though it is empty.
  auto dashboard = read_section(read_dashboard_config, "dashboard", "dashboard = [[], false]");
  ASSERT_TRUE(dashboard);
  EXPECT_TRUE(dashboard->home_editable_globs.empty());
  EXPECT_FALSE(dashboard->home_edit_backup);
  EXPECT_EQ(dashboard->home_edit_max_bytes, 524288u);
}

TEST(ServiceSections, PairingAndTelemetryForms) {
  // The first two positions are enabled and max_devices. The comparison with an adjusted default
  // struct covers the remaining fields.
  auto pairing = read_section(read_pairing_config, "pairing", "pairing = [true, 2]");
  ASSERT_TRUE(pairing);
  PairingConfig expected;
  expected.enabled = true;
  expected.max_devices = 2;
  EXPECT_TRUE(*pairing == expected);

  auto empty_topic =
      read_section(read_pairing_config, "pairing",
                   "[pairing]\nntfy_topic = \"\"\nmax_devices = 0\npush_provider = \"\"");
  ASSERT_TRUE(empty_topic);
  EXPECT_EQ(empty_topic->ntfy_topic, "");
  // The topic was written as an empty text and is set, while the address was never written and
  // stays unset. The two optionals do not influence each other.
  EXPECT_FALSE(empty_topic->ntfy_url);
  EXPECT_EQ(empty_topic->max_devices, 0u);
  EXPECT_EQ(empty_topic->push_provider, "");

  auto telemetry = read_section(read_conversation_telemetry_config, "conversation_telemetry",
                                R"(conversation_telemetry = [true, "runs.sqlite3"])");
  ASSERT_TRUE(telemetry);
  EXPECT_TRUE(telemetry->enabled);
  // A relative path is kept as written and is not joined to any directory by the reader.
  EXPECT_EQ(telemetry->database_path, std::filesystem::path("runs.sqlite3"));
  EXPECT_EQ(telemetry->max_event_payload_bytes, 262144u);
  EXPECT_FALSE(telemetry->redact_message_bodies);

  auto empty_path =
      read_section(read_conversation_telemetry_config, "conversation_telemetry",
                   "[conversation_telemetry]\ndatabase_path = \"\"\nmax_event_payload_bytes = 0");
  ASSERT_TRUE(empty_path);
  // Again a set but empty path, not an unset one. Together with the limit of 0 it shows that this
  // section has no lower bounds of its own.
  EXPECT_EQ(empty_path->database_path, std::filesystem::path());
  EXPECT_EQ(empty_path->max_event_payload_bytes, 0u);
}

TEST(ServiceSections, DunmarroWorkspaceForms) {
  // The path has two accepted names, workspace_path and skills_workspace_path. Both must fill the
  // same field, so the two results are compared as whole structs before the value itself is
  // checked. Writing both at once is an error, covered in ErrorTexts.
  auto by_name = read_section(read_dunmarro_workspace_config, "dunmarro_workspace",
                              "dunmarro_workspace.workspace_path = \"/w\"");
  auto by_alias = read_section(read_dunmarro_workspace_config, "dunmarro_workspace",
                               "dunmarro_workspace.skills_workspace_path = \"/w\"");
  // Both results are checked before either is dereferenced in the comparison below.
  ASSERT_TRUE(by_name && by_alias);
  EXPECT_TRUE(*by_name == *by_alias);
  EXPECT_EQ(by_name->workspace_path, std::filesystem::path("/w"));

  // The path stays unset and the other two switches stay on, so turning the workspace off changes
  // a single field.
  auto off = read_section(read_dunmarro_workspace_config, "dunmarro_workspace",
                          "dunmarro_workspace = [false]");
  ASSERT_TRUE(off);
  DunmarroWorkspaceConfig expected;
  expected.enabled = false;
  EXPECT_TRUE(*off == expected);

  // The empty text must give a set optional with an empty path, as in the other sections that hold
  // paths.
  auto empty = read_section(read_dunmarro_workspace_config, "dunmarro_workspace",
                            "dunmarro_workspace.workspace_path = \"\"");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->workspace_path, std::filesystem::path());
}

TEST(ServiceSections, ErrorTexts) {
  // The readers return different structs, so they cannot share a map directly. error_text_of turns
  // each one into the common ErrorText type. The keys are the dotted section paths that the cases
  // below use; kokoro has no entry because its errors are provoked through local_voice.
  const std::map<std::string_view, ErrorText> readers = {
      {"security", error_text_of(read_security_shell_guards)},
      {"auth", error_text_of(read_auth_config)},
      {"oauth", error_text_of(read_o_auth_config)},
      {"a2a", error_text_of(read_a2a_config)},
      {"auto_reply", error_text_of(read_auto_reply_config)},
      {"reload", error_text_of(read_reload_config)},
      {"adaptive_eco", error_text_of(read_adaptive_eco_config)},
      {"web.perplexity", error_text_of(read_perplexity_search_config)},
      {"web.brave", error_text_of(read_brave_search_config)},
      {"local_voice", error_text_of(read_local_voice_config)},
      {"tts.elevenlabs", error_text_of(read_tts_eleven_labs_config)},
      {"media", error_text_of(read_media_config)},
      {"dashboard", error_text_of(read_dashboard_config)},
      {"pairing", error_text_of(read_pairing_config)},
      {"conversation_telemetry", error_text_of(read_conversation_telemetry_config)},
      {"dunmarro_workspace", error_text_of(read_dunmarro_workspace_config)},
      {"runtime_limits", error_text_of(read_runtime_limits_config)},
  };
  // A case is a section path, a TOML text and the full error text, whose last line names the
  // offending key, or the section if the section itself is wrong. An error inside a list names the
  // list without an index. A negative number in an unsigned field is an invalid value, a float
  // there an invalid type. 4294967296 is 2^32, one above the largest u32. An array is too long
  // from the first element past the last field: local_voice fails with 13.
  const testing::ErrorCase cases[] = {
      {"security", "[security]\nshell_path_guard = \"block\"",
       "unknown variant `block`, expected one of `off`, `warn`, `enforce`\n"
       "in `security.shell_path_guard`\n"},
      // "warn" belongs to the path guard only.
      {"security", "[security]\nshell_pid_guard = \"warn\"",
       "unknown variant `warn`, expected `off` or `enforce`\nin `security.shell_pid_guard`\n"},
      {"security", "[security]\nshell_path_guard = \"Warn\"",
       "unknown variant `Warn`, expected one of `off`, `warn`, `enforce`\n"
       "in `security.shell_path_guard`\n"},
      {"security", "[security]\nshell_path_guard = 1",
       "invalid type: unit variant, expected string only\nin `security.shell_path_guard`\n"},
      {"security", "[security]\nshell_path_guard = {}",
       "wanted exactly 1 element, found 0 elements\nin `security.shell_path_guard`\n"},
      {"security", "[security]\nshell_path_guard = { off = {}, warn = {} }",
       "wanted exactly 1 element, more than 1 element\nin `security.shell_path_guard`\n"},
      {"security", "[security]\nshell_path_guard = { warn = [1] }",
       "expected empty array\nin `security.shell_path_guard`\n"},
      {"security", "[security]\nextra_allowed_path_prefixes = \"/opt\"",
       "invalid type: string \"/opt\", expected a sequence\n"
       "in `security.extra_allowed_path_prefixes`\n"},
      {"security", "security = \"on\"",
       "invalid type: string \"on\", expected struct SecurityShellGuards\nin `security`\n"},
      {"security", "security = [\"off\", \"off\", [], 1]",
       "invalid length 4, expected fewer elements in array\nin `security`\n"},
      {"auth", "[auth]\nsession_ttl_hours = -1",
       "invalid value: integer `-1`, expected u64\nin `auth.session_ttl_hours`\n"},
      {"auth", "[auth]\nsession_ttl_hours = 1.5",
       "invalid type: floating point `1.5`, expected u64\nin `auth.session_ttl_hours`\n"},
      {"auth", "[auth]\nenabled = \"true\"",
       "invalid type: string \"true\", expected a boolean\nin `auth.enabled`\n"},
      {"oauth", "[oauth]\nslack_client_id = 12345",
       "invalid type: integer `12345`, expected a string\nin `oauth.slack_client_id`\n"},
      // An array of tables is the positional form: its first table stands where a text is due.
      {"oauth", "[[oauth]]\ngoogle_client_id = \"g\"",
       "invalid type: map, expected a string\nin `oauth`\n"},
      {"oauth", "oauth = [\"a\", \"b\", \"c\", \"d\", \"e\"]",
       "invalid length 5, expected fewer elements in array\nin `oauth`\n"},
      {"a2a", "[a2a.external_agents]\nname = \"x\"",
       "invalid type: map, expected a sequence\nin `a2a.external_agents`\n"},
      {"a2a", "[[a2a.external_agents]]\nurl = \"http://x\"",
       "missing field `name`\nin `a2a.external_agents`\n"},
      {"a2a", "[[a2a.external_agents]]\nname = \"x\"",
       "missing field `url`\nin `a2a.external_agents`\n"},
      {"a2a", "[[a2a.external_agents]]\nother = 1",
       "missing field `name`\nin `a2a.external_agents`\n"},
      {"a2a", "[a2a]\nexternal_agents = [[]]",
       "invalid length 0, expected struct ExternalAgent with 2 elements\nin "
       "`a2a.external_agents`\n"},
      {"a2a", "[a2a]\nexternal_agents = [[\"x\"]]",
       "invalid length 1, expected struct ExternalAgent with 2 elements\nin "
       "`a2a.external_agents`\n"},
      {"a2a", "[a2a]\nexternal_agents = [[\"x\", \"y\", \"z\"]]",
       "invalid length 3, expected fewer elements in array\nin `a2a.external_agents`\n"},
      {"a2a", "[a2a]\nexternal_agents = [\"x\"]",
       "invalid type: string \"x\", expected struct ExternalAgent\nin `a2a.external_agents`\n"},
      {"a2a", "[a2a]\nlisten_path = 80",
       "invalid type: integer `80`, expected a string\nin `a2a.listen_path`\n"},
      {"a2a", "a2a = [true, \"/a2a\", [], 1]",
       "invalid length 4, expected fewer elements in array\nin `a2a`\n"},
      {"auto_reply", "[auto_reply]\nmax_concurrent = -1",
       "invalid value: integer `-1`, expected usize\nin `auto_reply.max_concurrent`\n"},
      {"auto_reply", "[auto_reply]\ntimeout_secs = -1",
       "invalid value: integer `-1`, expected u64\nin `auto_reply.timeout_secs`\n"},
      {"auto_reply", "[auto_reply]\ntimeout_secs = 1.5",
       "invalid type: floating point `1.5`, expected u64\nin `auto_reply.timeout_secs`\n"},
      {"auto_reply", "[auto_reply]\nsuppress_patterns = [\"/stop\", 1]",
       "invalid type: integer `1`, expected a string\nin `auto_reply.suppress_patterns`\n"},
      {"auto_reply", "auto_reply = [false, 1, 2, [], 5]",
       "invalid length 5, expected fewer elements in array\nin `auto_reply`\n"},
      {"reload", "[reload]\nmode = \"Hot\"",
       "unknown variant `Hot`, expected one of `off`, `restart`, `hot`, `hybrid`\n"
       "in `reload.mode`\n"},
      {"reload", "[reload]\nmode = 1",
       "invalid type: unit variant, expected string only\nin `reload.mode`\n"},
      {"reload", "[reload]\nmode = { hot = 1 }",
       "expected table, found integer\nin `reload.mode`\n"},
      {"reload", "[reload]\nmode = { hot = { a = 1 } }",
       "expected empty table\nin `reload.mode`\n"},
      {"reload", "[reload]\ndebounce_ms = -1",
       "invalid value: integer `-1`, expected u64\nin `reload.debounce_ms`\n"},
      {"reload", "[reload]\ndebounce_ms = 5.0",
       "invalid type: floating point `5.0`, expected u64\nin `reload.debounce_ms`\n"},
      // Of two wrong keys the one first in byte order is reported, whatever the file order.
      {"reload", "[reload]\nmode = \"never\"\ndebounce_ms = \"soon\"",
       "invalid type: string \"soon\", expected u64\nin `reload.debounce_ms`\n"},
      {"reload", "reload = [\"hot\", 1, 2]",
       "invalid length 3, expected fewer elements in array\nin `reload`\n"},
      {"reload", "reload = 2024-01-01",
       "invalid type: string \"2024-01-01\", expected struct ReloadConfig\nin `reload`\n"},
      {"adaptive_eco", "[adaptive_eco]\nsemantic_floor = \"high\"",
       "invalid type: string \"high\", expected f32\nin `adaptive_eco.semantic_floor`\n"},
      {"adaptive_eco", "[adaptive_eco]\ncircuit_breaker_window = -1",
       "invalid value: integer `-1`, expected u32\nin `adaptive_eco.circuit_breaker_window`\n"},
      {"adaptive_eco", "[adaptive_eco]\nenforce_min_consecutive_turns = 4294967296",
       "invalid value: integer `4294967296`, expected u32\n"
       "in `adaptive_eco.enforce_min_consecutive_turns`\n"},
      {"adaptive_eco", "[adaptive_eco]\nenabled = \"yes\"",
       "invalid type: string \"yes\", expected a boolean\nin `adaptive_eco.enabled`\n"},
      {"web.perplexity", "web.perplexity = [\"a\", \"b\", \"c\"]",
       "invalid length 3, expected fewer elements in array\nin `web.perplexity`\n"},
      {"web.perplexity", "web.perplexity = \"sonar\"",
       "invalid type: string \"sonar\", expected struct PerplexitySearchConfig\n"
       "in `web.perplexity`\n"},
      {"web.brave", "[web.brave]\nmax_results = -1",
       "invalid value: integer `-1`, expected usize\nin `web.brave.max_results`\n"},
      {"web.brave", "[web.brave]\nmax_results = 2.5",
       "invalid type: floating point `2.5`, expected usize\nin `web.brave.max_results`\n"},
      {"web.brave", "web.brave = [\"K\", 1, \"\", \"\", \"\", \"\"]",
       "invalid length 6, expected fewer elements in array\nin `web.brave`\n"},
      {"web.brave", "web.brave = 5",
       "invalid type: integer `5`, expected struct BraveSearchConfig\nin `web.brave`\n"},
      {"local_voice", "[local_voice]\nwhisper_cli = 5",
       "invalid type: integer `5`, expected path string\nin `local_voice.whisper_cli`\n"},
      {"local_voice", "[local_voice]\nprefer_macos_say = \"yes\"",
       "invalid type: string \"yes\", expected a boolean\nin `local_voice.prefer_macos_say`\n"},
      {"local_voice", "[local_voice]\ncustom_piper_voice = 1",
       "invalid type: integer `1`, expected a string\nin `local_voice.custom_piper_voice`\n"},
      {"local_voice", "[local_voice]\nkokoro = \"on\"",
       "invalid type: string \"on\", expected struct KokoroConfig\nin `local_voice.kokoro`\n"},
      {"local_voice", "[local_voice.kokoro]\nvoice = false",
       "invalid type: boolean `false`, expected a string\nin `local_voice.kokoro.voice`\n"},
      {"local_voice", "[local_voice]\nkokoro = [true, true, \"a\", \"b\", \"c\", 6]",
       "invalid length 6, expected fewer elements in array\nin `local_voice.kokoro`\n"},
      {"local_voice",
       "local_voice = [true, true, \"a\", \"b\", \"c\", \"d\", \"e\", \"f\", \"g\", "
       "false, {}, {}, 13]",
       "invalid length 13, expected fewer elements in array\nin `local_voice`\n"},
      {"local_voice", "local_voice = 1",
       "invalid type: integer `1`, expected struct LocalVoiceConfig\nin `local_voice`\n"},
      {"tts.elevenlabs", "[tts.elevenlabs]\nsimilarity_boost = \"high\"",
       "invalid type: string \"high\", expected f32\nin `tts.elevenlabs.similarity_boost`\n"},
      {"tts.elevenlabs", "[tts.elevenlabs]\nvoice_id = 7",
       "invalid type: integer `7`, expected a string\nin `tts.elevenlabs.voice_id`\n"},
      // A number beyond single precision is refused rather than turned into an infinity.
      {"tts.elevenlabs", "[tts.elevenlabs]\nstability = 1e39",
       "invalid value: floating point `1000000000000000000000000000000000000000.0`, expected f32\n"
       "in `tts.elevenlabs.stability`\n"},
      {"tts.elevenlabs", "tts.elevenlabs = [\"v\", \"m\", 0.5, 0.5, 1]",
       "invalid length 5, expected fewer elements in array\nin `tts.elevenlabs`\n"},
      {"tts.elevenlabs", "tts.elevenlabs = \"rachel\"",
       "invalid type: string \"rachel\", expected struct TtsElevenLabsConfig\nin "
       "`tts.elevenlabs`\n"},
      {"media", "[media]\nmax_concurrency = -1",
       "invalid value: integer `-1`, expected usize\nin `media.max_concurrency`\n"},
      {"media", "[media]\nmax_concurrency = 2.0",
       "invalid type: floating point `2.0`, expected usize\nin `media.max_concurrency`\n"},
      {"media", "[media]\nvideo_description = 1",
       "invalid type: integer `1`, expected a boolean\nin `media.video_description`\n"},
      {"media", "[media]\naudio_provider = [\"groq\"]",
       "invalid type: sequence, expected a string\nin `media.audio_provider`\n"},
      {"media", "media = [true, true, false, 2, \"a\", \"b\", 7]",
       "invalid length 7, expected fewer elements in array\nin `media`\n"},
      {"dashboard", "[dashboard]\nhome_edit_max_bytes = -1",
       "invalid value: integer `-1`, expected u64\nin `dashboard.home_edit_max_bytes`\n"},
      {"dashboard", "[dashboard]\nhome_editable_globs = \"notes/**\"",
       "invalid type: string \"notes/**\", expected a sequence\n"
       "in `dashboard.home_editable_globs`\n"},
      {"dashboard", "[dashboard]\nhome_editable_globs = [1]",
       "invalid type: integer `1`, expected a string\nin `dashboard.home_editable_globs`\n"},
      {"dashboard", "[dashboard]\nhome_edit_backup = \"no\"",
       "invalid type: string \"no\", expected a boolean\nin `dashboard.home_edit_backup`\n"},
      {"dashboard", "dashboard = [[], true, 1, 4]",
       "invalid length 4, expected fewer elements in array\nin `dashboard`\n"},
      {"dashboard", "dashboard = false",
       "invalid type: boolean `false`, expected struct DashboardConfig\nin `dashboard`\n"},
      {"pairing", "[pairing]\nmax_devices = -1",
       "invalid value: integer `-1`, expected usize\nin `pairing.max_devices`\n"},
      {"pairing", "[pairing]\ntoken_expiry_secs = -1",
       "invalid value: integer `-1`, expected u64\nin `pairing.token_expiry_secs`\n"},
      {"pairing", "[pairing]\ntoken_expiry_secs = 300.0",
       "invalid type: floating point `300.0`, expected u64\nin `pairing.token_expiry_secs`\n"},
      {"pairing", "[pairing]\nntfy_url = 1",
       "invalid type: integer `1`, expected a string\nin `pairing.ntfy_url`\n"},
      {"pairing", "pairing = [false, 1, 2, \"none\", \"u\", \"t\", 7]",
       "invalid length 7, expected fewer elements in array\nin `pairing`\n"},
      {"pairing", "pairing = \"on\"",
       "invalid type: string \"on\", expected struct PairingConfig\nin `pairing`\n"},
      {"conversation_telemetry", "[conversation_telemetry]\nmax_event_payload_bytes = -1",
       "invalid value: integer `-1`, expected usize\n"
       "in `conversation_telemetry.max_event_payload_bytes`\n"},
      {"conversation_telemetry", "[conversation_telemetry]\nenabled = \"yes\"",
       "invalid type: string \"yes\", expected a boolean\nin `conversation_telemetry.enabled`\n"},
      {"conversation_telemetry", "[conversation_telemetry]\ndatabase_path = true",
       "invalid type: boolean `true`, expected path string\n"
       "in `conversation_telemetry.database_path`\n"},
      {"conversation_telemetry", "conversation_telemetry = [true, \"p\", 1, false, 5]",
       "invalid length 5, expected fewer elements in array\nin `conversation_telemetry`\n"},
      // The error names the record's key whichever of the two names came second, and the
      // table that holds them, even when both give the same directory.
      {"dunmarro_workspace",
       "[dunmarro_workspace]\nworkspace_path = \"/w\"\nskills_workspace_path = \"/w\"",
       "duplicate field `workspace_path`\nin `dunmarro_workspace`\n"},
      {"dunmarro_workspace",
       "[dunmarro_workspace]\nskills_workspace_path = \"/w\"\nworkspace_path = \"/v\"",
       "duplicate field `workspace_path`\nin `dunmarro_workspace`\n"},
      {"dunmarro_workspace", "[dunmarro_workspace]\nworkspace_path = 5",
       "invalid type: integer `5`, expected path string\nin `dunmarro_workspace.workspace_path`\n"},
      // The path of an error holds the key as written.
      {"dunmarro_workspace", "[dunmarro_workspace]\nskills_workspace_path = 5",
       "invalid type: integer `5`, expected path string\n"
       "in `dunmarro_workspace.skills_workspace_path`\n"},
      {"dunmarro_workspace", "dunmarro_workspace = [true, \"/w\", false, false, true]",
       "invalid length 5, expected fewer elements in array\nin `dunmarro_workspace`\n"},
      {"dunmarro_workspace", "dunmarro_workspace = \"/w\"",
       "invalid type: string \"/w\", expected struct DunmarroWorkspaceConfig\n"
       "in `dunmarro_workspace`\n"},
      {"runtime_limits", "[runtime_limits]\nplanner_max_replan_calls = -1",
       "invalid value: integer `-1`, expected u32\nin `runtime_limits.planner_max_replan_calls`\n"},
      {"runtime_limits", "[runtime_limits]\norchestration_default_budget_ms = -1",
       "invalid value: integer `-1`, expected u64\n"
       "in `runtime_limits.orchestration_default_budget_ms`\n"},
      {"runtime_limits", "[runtime_limits]\nsnapshot_persona_top_n = -1",
       "invalid value: integer `-1`, expected usize\nin `runtime_limits.snapshot_persona_top_n`\n"},
      {"runtime_limits", "[runtime_limits]\nsnapshot_episodic_window_secs = 1.5",
       "invalid type: floating point `1.5`, expected i64\n"
       "in `runtime_limits.snapshot_episodic_window_secs`\n"},
      {"oauth", "oauth = true",
       "invalid type: boolean `true`, expected struct OAuthConfig\nin `oauth`\n"},
  };
  // The first member of each case has to match a key in readers, so a new section needs an entry
  // in the map as well as its cases. The texts are spelled out in full, so rewording a message in
  // a reader means updating the cases here.
  testing::expect_error_texts(readers, cases);
}

}  // namespace
}  // namespace velmiros::types
