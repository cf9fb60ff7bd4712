// The section readers of config.toml: documented defaults, the table and array forms, lenient
// text lists, and a table of bad inputs with their exact texts.
#include <gtest/gtest.h>

#include <functional>

#include "config/config_test_support.hpp"
#include "velmiros/types/config/agent_pool.hpp"
#include "velmiros/types/config/approval_policy.hpp"
#include "velmiros/types/config/browser.hpp"
#include "velmiros/types/config/ding_talk.hpp"
#include "velmiros/types/config/discourse.hpp"
#include "velmiros/types/config/docker_sandbox.hpp"
#include "velmiros/types/config/extensions.hpp"
#include "velmiros/types/config/fallback_provider.hpp"
#include "velmiros/types/config/feishu.hpp"
#include "velmiros/types/config/gitter.hpp"
#include "velmiros/types/config/gotify.hpp"
#include "velmiros/types/config/links.hpp"
#include "velmiros/types/config/mastodon.hpp"
#include "velmiros/types/config/matrix.hpp"
#include "velmiros/types/config/mqtt.hpp"
#include "velmiros/types/config/network.hpp"
#include "velmiros/types/config/nostr.hpp"
#include "velmiros/types/config/ntfy.hpp"
#include "velmiros/types/config/rocket_chat.hpp"
#include "velmiros/types/config/terminal.hpp"
#include "velmiros/types/config/threema.hpp"
#include "velmiros/types/config/tts.hpp"
#include "velmiros/types/config/turn_watchdog.hpp"
#include "velmiros/types/config/viber.hpp"
#include "velmiros/types/config/web.hpp"
#include "velmiros/types/config/webhook.hpp"
#include "velmiros/types/config/xmpp.hpp"

namespace velmiros::types {
namespace {

using testing::error_text;
using testing::read_toml_key;
using testing::toml_value;

using Texts = std::vector<std::string>;

// Reads `s = <value>` with `reader`.
template <typename Reader>
auto read_s(Reader reader, std::string_view value_toml) {
  // The text is spliced in after `s = `, so it must be a complete TOML value such as an inline
  // table or an array. Error paths start inside that value and do not mention `s`.
  return read_toml_key(reader, "s = " + std::string(value_toml), "s");
}

// An empty table and an empty array both give the record's documented defaults.
template <typename Reader, typename Record>
void expect_empty_forms_give(Reader reader, const Record& expected) {
  // Both forms are tried because a section can be written as a table with keys or as an array of
  // fields in order. A failed ASSERT leaves this helper but not the calling test, which goes on to
  // its next section.
  for (std::string_view empty : {"{}", "[]"}) {
    auto r = read_s(reader, empty);
    ASSERT_TRUE(r) << empty << "\n" << error_text(r);
    EXPECT_EQ(*r, expected) << empty;
  }
}

TEST(ConfigSections, DocumentedDefaultsOfTheServiceSections) {
  // Each section is checked in two steps: the default-constructed record against literal values,
  // then the reader's result for empty input against that record. A default that lived in the
  // reader alone, or in the record alone, would fail one of the two.
  ApprovalPolicy approval;
  EXPECT_EQ(approval.require_approval, Texts{"shell_exec"});
  EXPECT_EQ(approval.timeout_secs, 60u);
  EXPECT_FALSE(approval.auto_approve_autonomous);
  EXPECT_FALSE(approval.auto_approve);
  expect_empty_forms_give(read_approval_policy, approval);

  TerminalConfig terminal;
  EXPECT_TRUE(terminal.enabled);
  EXPECT_EQ(terminal.max_sessions_per_agent, 4u);
  EXPECT_EQ(terminal.max_scrollback_bytes, 262144u);
  EXPECT_EQ(terminal.default_mode, "private");
  EXPECT_EQ(
      terminal.operator_,
      (TerminalOperatorConfig{.loopback_only = true, .prepend_vesk_path = true, .shell = "auto"}));
  // Braces without names fill the fields in declaration order, so swapping two fields of the same
  // type in the struct makes this comparison fail even though it still compiles.
  EXPECT_EQ(terminal.agent_read, (TerminalAgentReadConfig{true, 15, 4096, 1400, 5, 3}));
  EXPECT_EQ(terminal.agent_write, (TerminalAgentWriteConfig{false, "disabled", true}));
  expect_empty_forms_give(read_terminal_config, terminal);
  // The nested records are also read on their own, since their readers take the same two empty
  // forms as the section that contains them.
  expect_empty_forms_give(read_terminal_operator_config, TerminalOperatorConfig{});
  expect_empty_forms_give(read_terminal_agent_read_config, TerminalAgentReadConfig{});
  expect_empty_forms_give(read_terminal_agent_write_config, TerminalAgentWriteConfig{});

  TurnWatchdogSettings watchdog;
  EXPECT_EQ(watchdog, (TurnWatchdogSettings{true, 900, 7200, 1800}));
  expect_empty_forms_give(read_turn_watchdog_settings, watchdog);

  BrowserConfig browser;
  EXPECT_EQ(browser,
            (BrowserConfig{true, true, "headless", 9222, 1280, 720, 30, 300, 5, std::nullopt}));
  expect_empty_forms_give(read_browser_config, browser);

  DockerSandboxConfig docker;
  // The brace list covers all 18 fields in order. The last number, 604800, is max_age_secs and
  // equals seven days; the positional test further down relies on the same default when its array
  // stops short.
  EXPECT_EQ(docker, (DockerSandboxConfig{false,
                                         "python:3.12-slim",
                                         "marlquin-sandbox",
                                         "/workspace",
                                         "none",
                                         "512m",
                                         1.0,
                                         60,
                                         true,
                                         {},
                                         {"/tmp:size=64m"},
                                         100,
                                         DockerSandboxMode::Off,
                                         DockerSandboxScope::Session,
                                         300,
                                         86400,
                                         604800,
                                         {}}));
  expect_empty_forms_give(read_docker_sandbox_config, docker);

  NetworkConfig network;
  // The shared secret defaults to empty text, and the single listen address is on loopback with
  // port 0, which leaves the choice of port to the system.
  EXPECT_EQ(network, (NetworkConfig{{"/ip4/127.0.0.1/tcp/0"}, {}, true, 50, "", {}}));
  expect_empty_forms_give(read_network_config, network);

  EXPECT_EQ(LinkConfig{}, (LinkConfig{false, 3, 102400, 10}));
  expect_empty_forms_give(read_link_config, LinkConfig{});

  EXPECT_EQ(ExtensionsConfig{}, (ExtensionsConfig{true, 10, 300, 60}));
  expect_empty_forms_give(read_extensions_config, ExtensionsConfig{});
}

TEST(ConfigSections, DocumentedDefaultsOfTheChatSections) {
  // The chat records compared here as a whole end with the same overrides record, so one default
  // instance serves all of them. A change to its defaults alters both sides of the comparisons and
  // is not caught here.
  const ChannelOverrides overrides;
  EXPECT_EQ(XmppConfig{}, (XmppConfig{"", "XMPP_PASSWORD", "", 5222, {}, {}, overrides}));
  expect_empty_forms_give(read_xmpp_config, XmppConfig{});

  // No broker is chosen for the user: a section must name its own.
  MqttConfig mqtt;
  // This check carries the weight for broker_url: the record below is built from mqtt.broker_url
  // itself, so its comparison says nothing about that one field.
  EXPECT_EQ(mqtt.broker_url, "");
  EXPECT_EQ(mqtt, (MqttConfig{mqtt.broker_url,
                              "",
                              "marlquin/inbox",
                              "",
                              "MQTT_USERNAME",
                              "MQTT_PASSWORD",
                              false,
                              60,
                              true,
                              1,
                              {},
                              overrides}));
  expect_empty_forms_give(read_mqtt_config, mqtt);

  NostrConfig nostr;
  EXPECT_EQ(nostr.private_key_env, "NOSTR_PRIVATE_KEY");
  // The size is asserted first because the next line indexes element 0; with an empty list that
  // access would be out of range. Of the relay itself just the scheme is pinned, not the host.
  ASSERT_EQ(nostr.relays.items.size(), 1u);
  EXPECT_TRUE(nostr.relays.items[0].starts_with("wss://"));
  expect_empty_forms_give(read_nostr_config, nostr);

  EXPECT_EQ(ThreemaConfig{}, (ThreemaConfig{"", "THREEMA_SECRET", 8454, {}, overrides}));
  expect_empty_forms_give(read_threema_config, ThreemaConfig{});
  NtfyConfig ntfy;
  // The server address is held to its scheme alone and then fed back into the expected record, so
  // the default host may change without touching this test while the remaining fields stay pinned.
  EXPECT_TRUE(ntfy.server_url.starts_with("https://"));
  EXPECT_EQ(ntfy, (NtfyConfig{ntfy.server_url, "", "NTFY_TOKEN", {}, overrides}));
  expect_empty_forms_give(read_ntfy_config, ntfy);
  EXPECT_EQ(GotifyConfig{},
            (GotifyConfig{"", "GOTIFY_APP_TOKEN", "GOTIFY_CLIENT_TOKEN", {}, overrides}));
  expect_empty_forms_give(read_gotify_config, GotifyConfig{});

  MatrixConfig matrix;
  // As with ntfy, the scheme is the one fixed part of the homeserver address; the record
  // comparison below reuses the actual value.
  EXPECT_TRUE(matrix.homeserver_url.starts_with("https://"));
  EXPECT_EQ(
      matrix,
      (MatrixConfig{matrix.homeserver_url, "", "MATRIX_ACCESS_TOKEN", {}, {}, false, overrides}));
  expect_empty_forms_give(read_matrix_config, matrix);
  EXPECT_EQ(RocketChatConfig{}, (RocketChatConfig{"", "ROCKETCHAT_TOKEN", "", {}, {}, overrides}));
  expect_empty_forms_give(read_rocket_chat_config, RocketChatConfig{});
  EXPECT_EQ(GitterConfig{}, (GitterConfig{"GITTER_TOKEN", "", {}, overrides}));
  expect_empty_forms_give(read_gitter_config, GitterConfig{});

  // Eleven fields are listed, with the connection mode third and the port fourth. The positional
  // reading of this section and the rejection of a twelfth element both depend on that count and
  // order.
  EXPECT_EQ(FeishuConfig{}, (FeishuConfig{"",
                                          "FEISHU_APP_SECRET",
                                          FeishuConnectionMode::Websocket,
                                          8453,
                                          "cn",
                                          "/feishu/webhook",
                                          {},
                                          {},
                                          {},
                                          {},
                                          overrides}));
  expect_empty_forms_give(read_feishu_config, FeishuConfig{});
  EXPECT_EQ(DingTalkConfig{},
            (DingTalkConfig{"DINGTALK_ACCESS_TOKEN", "DINGTALK_SECRET", 8457, {}, overrides}));
  expect_empty_forms_give(read_ding_talk_config, DingTalkConfig{});
  EXPECT_EQ(WebhookConfig{}, (WebhookConfig{"WEBHOOK_SECRET", 8460, {}, {}, overrides}));
  expect_empty_forms_give(read_webhook_config, WebhookConfig{});

  EXPECT_EQ(MastodonConfig{}, (MastodonConfig{"", "MASTODON_ACCESS_TOKEN", {}, overrides}));
  expect_empty_forms_give(read_mastodon_config, MastodonConfig{});
  EXPECT_EQ(DiscourseConfig{},
            (DiscourseConfig{"", "DISCOURSE_API_KEY", "system", {}, {}, overrides}));
  expect_empty_forms_give(read_discourse_config, DiscourseConfig{});
  EXPECT_EQ(ViberConfig{}, (ViberConfig{"VIBER_AUTH_TOKEN", "", 8451, {}, overrides}));
  expect_empty_forms_give(read_viber_config, ViberConfig{});
}

TEST(ConfigSections, KeysGivenReplaceTheirDefaultsOnly) {
  // The nested headers `[terminal.agent_write]` and `[terminal.operator]` supply tables inside the
  // section. The key `unknown` holds an array with a table in it to show that an unknown key is
  // skipped whatever its value looks like.
  auto terminal = read_toml_key(read_terminal_config, R"(
[terminal]
enabled = false
unknown = [1, { a = 2 }]
[terminal.agent_write]
mode = "Propose_Only"
[terminal.operator]
shell = ""
)",
                                "terminal");
  ASSERT_TRUE(terminal) << error_text(terminal);
  // The expectation starts from the defaults and changes three fields, so it also proves that
  // naming one key in a nested table leaves that table's other fields alone. The mode keeps its
  // capitals, and an empty shell stays empty instead of falling back to "auto".
  TerminalConfig expected;
  expected.enabled = false;
  expected.agent_write.mode = "Propose_Only";
  expected.operator_.shell = "";
  EXPECT_EQ(*terminal, expected);

  // A list given in the file replaces the default list whole.
  auto docker =
      read_s(read_docker_sandbox_config, R"({ tmpfs = [], cpu_limit = 2, mode = "all" })");
  ASSERT_TRUE(docker) << error_text(docker);
  EXPECT_TRUE(docker->tmpfs.empty());
  EXPECT_EQ(docker->cpu_limit, 2.0);
  EXPECT_EQ(docker->mode, DockerSandboxMode::All);
  // An explicit empty list must not be mistaken for an absent key: absent would bring back the
  // loopback listen address, empty means no address at all.
  auto network = read_s(read_network_config, R"({ listen_addresses = [], shared_secret = "" })");
  ASSERT_TRUE(network);
  EXPECT_TRUE(network->listen_addresses.empty());
  EXPECT_EQ(network->shared_secret, "");
  auto nostr = read_s(read_nostr_config, R"({ relays = [] })");
  ASSERT_TRUE(nostr);
  EXPECT_TRUE(nostr->relays.items.empty());

  // Reading auto_approve does not touch the other fields: the list still names shell_exec and the
  // timeout is still 60. How the flag and the list combine is not decided by the reader.
  auto approval = read_s(read_approval_policy, R"({ auto_approve = true })");
  ASSERT_TRUE(approval);
  EXPECT_EQ(approval->require_approval, Texts{"shell_exec"});
  EXPECT_EQ(approval->timeout_secs, 60u);
  EXPECT_TRUE(approval->auto_approve);

  // default_mode is plain text to the reader, so even "sideways" passes. chromium_path is an
  // optional that defaults to no value, and an empty string given in the file counts as a value
  // and is kept.
  auto browser =
      read_s(read_browser_config, R"({ default_mode = "sideways", chromium_path = "" })");
  ASSERT_TRUE(browser);
  EXPECT_EQ(browser->default_mode, "sideways");
  EXPECT_EQ(browser->chromium_path, "");

  // The mode is an enum and must match a variant name exactly, whereas region is free text whose
  // capitals survive. The two look alike in the file but fail differently on odd input.
  auto feishu = read_s(
      read_feishu_config,
      R"({ mode = "webhook", region = "INTL", verification_token = "tok", bot_names = ["Bot"], default_agent = "" })");
  ASSERT_TRUE(feishu) << error_text(feishu);
  EXPECT_EQ(feishu->mode, FeishuConnectionMode::Webhook);
  EXPECT_EQ(feishu->region, "INTL");
  EXPECT_EQ(feishu->verification_token, "tok");
  EXPECT_EQ(feishu->bot_names, Texts{"Bot"});
  EXPECT_EQ(feishu->default_agent, "");
}

TEST(ConfigSections, RequireApprovalTakesAListOrABoolean) {
  struct Case {
    std::string_view value;
    Texts expected;
  };
  // `true` stands for the default list and `false` for an empty one. A written list is taken as it
  // is: order is kept and the second "file_write" is not dropped. A date is accepted as its text,
  // although an integer in the same place is an error.
  const Case cases[] = {
      {"true", {"shell_exec"}},
      {"false", {}},
      {"[]", {}},
      {R"(["file_write", "shell_exec", "file_write"])", {"file_write", "shell_exec", "file_write"}},
      {"[2024-01-01]", {"2024-01-01"}},
  };
  for (const auto& c : cases) {
    auto r = read_s(read_approval_policy, "{ require_approval = " + std::string(c.value) + " }");
    ASSERT_TRUE(r) << c.value << "\n" << error_text(r);
    EXPECT_EQ(r->require_approval, c.expected) << c.value;
  }
  // The outer array is the record and the inner one its first field, so ["web_fetch"] is the list
  // and 120 the timeout; the two booleans that are not given keep their default of false.
  auto positional = read_s(read_approval_policy, R"([["web_fetch"], 120])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(*positional, (ApprovalPolicy{{"web_fetch"}, 120, false, false}));
}

TEST(ConfigSections, PositionalFormsFillFieldsInDeclarationOrder) {
  // An array shorter than the record is valid when the missing fields have defaults. Here three
  // elements set enabled, headless and default_mode, and the rest, from the attach port on, stay
  // as they were.
  auto browser = read_s(read_browser_config, R"([false, false, "headed"])");
  ASSERT_TRUE(browser);
  BrowserConfig expected_browser;
  expected_browser.enabled = false;
  expected_browser.headless = false;
  expected_browser.default_mode = "headed";
  EXPECT_EQ(*browser, expected_browser);

  // One element is enough: `[false]` switches enabled off and leaves the three durations at 900,
  // 7200 and 1800.
  auto watchdog = read_s(read_turn_watchdog_settings, "[false]");
  ASSERT_TRUE(watchdog);
  EXPECT_EQ(*watchdog, (TurnWatchdogSettings{false, 900, 7200, 1800}));

  auto operator_ = read_s(read_terminal_operator_config, "[false]");
  ASSERT_TRUE(operator_);
  EXPECT_EQ(*operator_, (TerminalOperatorConfig{false, true, "auto"}));

  // The third element lands in the port field, replacing 8454 with 9000; the default agent and the
  // overrides after it are untouched.
  auto threema = read_s(read_threema_config, R"(["ID", "VAR", 9000])");
  ASSERT_TRUE(threema);
  EXPECT_EQ(*threema, (ThreemaConfig{"ID", "VAR", 9000, {}, {}}));

  auto nostr = read_s(read_nostr_config, R"(["KEY"])");
  ASSERT_TRUE(nostr);
  EXPECT_EQ(nostr->private_key_env, "KEY");

  // The enum is read from its variant name in positional form too. The array ends right after it,
  // so the port that follows in declaration order keeps 8453.
  auto feishu = read_s(read_feishu_config, R"(["app", "VAR", "webhook"])");
  ASSERT_TRUE(feishu);
  EXPECT_EQ(feishu->mode, FeishuConnectionMode::Webhook);
  EXPECT_EQ(feishu->webhook_port, 8453);

  // Port 5223 replaces the default 5222 as the fourth element. The two empty braces after it stand
  // for fields the array did not reach, and the final one for default overrides.
  auto xmpp = read_s(read_xmpp_config, R"(["me@h", "P", "h", 5223])");
  ASSERT_TRUE(xmpp);
  EXPECT_EQ(*xmpp, (XmppConfig{"me@h", "P", "h", 5223, {}, {}, {}}));

  auto gitter = read_s(read_gitter_config, R"(["TOKEN", "room"])");
  ASSERT_TRUE(gitter);
  EXPECT_EQ(*gitter, (GitterConfig{"TOKEN", "room", {}, {}}));

  // Provider and model have no defaults, so two elements are the least this record accepts; the
  // remaining two fall back to empty text and no value. One element fewer is an error in the table
  // of bad inputs.
  auto provider = read_s(read_fallback_provider_config, R"(["groq", "llama"])");
  ASSERT_TRUE(provider);
  EXPECT_EQ(*provider, (FallbackProviderConfig{"groq", "llama", "", std::nullopt}));

  // Name and manifest path are required, and max_instances falls back to 8. Reading from a table
  // follows the same split between required and optional fields.
  auto pool = read_s(read_agent_pool_config_entry, R"(["workers", "agents/w.toml"])");
  ASSERT_TRUE(pool);
  EXPECT_EQ(*pool, (AgentPoolConfigEntry{"workers", "agents/w.toml", 8}));

  // Twelve elements reach exactly as far as pids_limit, the twelfth field, so mode, scope and the
  // ages that follow come from the defaults. TOML allows an array to run over several lines, which
  // an inline table of TOML 1.0 does not.
  auto docker = read_s(read_docker_sandbox_config,
                       R"([true, "img", "p", "/w", "bridge", "1g", 0.5, 5, false, ["NET_ADMIN"],
                           ["/run"], 7])");
  ASSERT_TRUE(docker) << error_text(docker);
  EXPECT_EQ(docker->pids_limit, 7u);
  EXPECT_EQ(docker->mode, DockerSandboxMode::Off);
  EXPECT_EQ(docker->max_age_secs, 604800u);
}

TEST(ConfigSections, LenientTextListsTurnEveryElementIntoText) {
  struct Case {
    std::string_view value;
    Texts expected;
  };
  // Numbers and booleans become their written form, with 2.0 keeping its fraction. Nested arrays
  // and tables become compact JSON with sorted keys, so `b` before `a` in the file comes out as
  // {"a":[null],"b":"x"}. JSON has no form for nan or the infinities, hence "null", both at the
  // top level and inside a nested value.
  const Case cases[] = {
      {R"(["room", 42, true, 1.5])", {"room", "42", "true", "1.5"}},
      {R"(["", -7, 2.0, 2.5])", {"", "-7", "2.0", "2.5"}},
      {"[[1, 2]]", {"[1,2]"}},
      {"[nan, inf, -inf]", {"null", "null", "null"}},
      {R"([{ b = "x", a = [nan] }])", {R"({"a":[null],"b":"x"})"}},
      {"[1979-05-27T07:32:00Z]", {"1979-05-27T07:32:00Z"}},
      {"[]", {}},
  };
  for (const auto& c : cases) {
    auto r = read_s(read_discourse_config, "{ categories = " + std::string(c.value) + " }");
    ASSERT_TRUE(r) << c.value << "\n" << error_text(r);
    EXPECT_EQ(r->categories.items, c.expected) << c.value;
  }
  // The rooms of an XMPP section go through the same lenient conversion, so an unquoted 42 is
  // accepted. Lists such as bot_names and bootstrap_peers are strict and refuse an integer
  // element.
  auto rooms = read_s(read_xmpp_config, R"({ rooms = ["a", 42] })");
  ASSERT_TRUE(rooms);
  EXPECT_EQ(rooms->rooms.items, (Texts{"a", "42"}));
}

// Every bad input reports its exact text; the path runs from the section's value inwards.
TEST(ConfigSections, BadInputsAndTheirTexts) {
  using Read = std::function<std::string(const Value&)>;
  // The readers return different result types, so a plain function pointer could not hold them
  // all. This wrapper turns each one into a function from a value to its error text, which lets a
  // single table cover every section.
  auto with = [](auto reader) -> Read {
    // The reader is captured by value because the stored function outlives the call that made it.
    return [reader](const Value& v) { return error_text(reader(v)); };
  };
  // The two views point at string literals, which live as long as the program, so the table can
  // hold them without copying.
  struct Case {
    // Required fields are reported in declaration order: a fallback provider with neither key
    // names `provider` first, and an empty agent pool entry names `name` before `manifest_path`.
    // An array that stops before the required fields instead gives its length and the number of
    // elements the struct has.
    Read read;
    // For shared_secret and verification_token the message names the kind of a wrong value but
    // leaves out the value itself; other fields print it. A new secret field needs a row of that
    // kind, since the generic text would put the value into error output.
    std::string_view value;
    // The path stops at the key that holds a list and gives no index, so a bad second element of
    // bootstrap_peers is still reported `in bootstrap_peers`. A bad element of a positional array
    // gets no path line at all, as there is no key to name.
    std::string_view text;
  };
  // A whole number outside the field's range is an "invalid value", while a fraction is an
  // "invalid type" even when it is 1.0. Positional elements are checked in order before the
  // length: eleven integers for the browser fail on the first one, which should be a boolean, but
  // eleven elements of fitting kinds fail on length. Enum names are case-sensitive; a non-empty
  // value that is not text gives the unit variant message, and an empty table the one about
  // exactly 1 element.
  const Case cases[] = {
      // Approval policy.
      {with(read_approval_policy), R"({ require_approval = "shell_exec" })",
       "invalid type: string \"shell_exec\", expected a list of tool names or a boolean\n"
       "in `require_approval`\n"},
      {with(read_approval_policy), "{ require_approval = { a = 1 } }",
       "invalid type: map, expected a list of tool names or a boolean\nin `require_approval`\n"},
      {with(read_approval_policy), "{ require_approval = [1] }",
       "invalid type: integer `1`, expected a string\nin `require_approval`\n"},
      {with(read_approval_policy), "{ timeout_secs = -1 }",
       "invalid value: integer `-1`, expected u64\nin `timeout_secs`\n"},
      {with(read_approval_policy), "true",
       "invalid type: boolean `true`, expected struct ApprovalPolicy\n"},
      // Terminal and its nested records.
      {with(read_terminal_config), "{ max_sessions_per_agent = -1 }",
       "invalid value: integer `-1`, expected usize\nin `max_sessions_per_agent`\n"},
      {with(read_terminal_config), "{ agent_read = { prompt_tail_lines = -1 } }",
       "invalid value: integer `-1`, expected usize\nin `agent_read.prompt_tail_lines`\n"},
      {with(read_terminal_config), "{ agent_write = { mode = true } }",
       "invalid type: boolean `true`, expected a string\nin `agent_write.mode`\n"},
      {with(read_terminal_config), R"({ operator = "x" })",
       "invalid type: string \"x\", expected struct TerminalOperatorConfig\nin `operator`\n"},
      {with(read_terminal_config), "{ agent_read = 1 }",
       "invalid type: integer `1`, expected struct TerminalAgentReadConfig\nin `agent_read`\n"},
      {with(read_terminal_config), "{ agent_write = false }",
       "invalid type: boolean `false`, expected struct TerminalAgentWriteConfig\n"
       "in `agent_write`\n"},
      {with(read_terminal_config), R"({ operator = [true, true, "pwsh", 1] })",
       "invalid length 4, expected fewer elements in array\nin `operator`\n"},
      {with(read_terminal_config), "{ agent_read = [true, 1, 2, 3, 4, 5, 6] }",
       "invalid length 7, expected fewer elements in array\nin `agent_read`\n"},
      {with(read_turn_watchdog_settings), "{ thinking_secs = 900.5 }",
       "invalid type: floating point `900.5`, expected u64\nin `thinking_secs`\n"},
      // Browser, sandbox, network, links, extensions.
      {with(read_browser_config), "{ attach_port = 65536 }",
       "invalid value: integer `65536`, expected u16\nin `attach_port`\n"},
      {with(read_browser_config), R"({ attach_port = "9222" })",
       "invalid type: string \"9222\", expected u16\nin `attach_port`\n"},
      {with(read_browser_config), "{ max_sessions = -1 }",
       "invalid value: integer `-1`, expected usize\nin `max_sessions`\n"},
      {with(read_browser_config), "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]",
       "invalid type: integer `1`, expected a boolean\n"},
      {with(read_browser_config), R"([true, true, "h", 1, 1, 1, 1, 1, 1, "c", "extra"])",
       "invalid length 11, expected fewer elements in array\n"},
      {with(read_docker_sandbox_config), R"({ cpu_limit = "2" })",
       "invalid type: string \"2\", expected f64\nin `cpu_limit`\n"},
      {with(read_docker_sandbox_config), R"({ mode = "All" })",
       "unknown variant `All`, expected one of `off`, `non_main`, `all`\nin `mode`\n"},
      {with(read_docker_sandbox_config), "{ scope = 1 }",
       "invalid type: unit variant, expected string only\nin `scope`\n"},
      {with(read_docker_sandbox_config), "{ scope = {} }",
       "wanted exactly 1 element, found 0 elements\nin `scope`\n"},
      {with(read_docker_sandbox_config), "{ pids_limit = 4294967296 }",
       "invalid value: integer `4294967296`, expected u32\nin `pids_limit`\n"},
      {with(read_network_config), R"({ bootstrap_peers = "/ip4/1.2.3.4/tcp/1" })",
       "invalid type: string \"/ip4/1.2.3.4/tcp/1\", expected a sequence\n"
       "in `bootstrap_peers`\n"},
      {with(read_network_config), R"({ bootstrap_peers = ["a", 1] })",
       "invalid type: integer `1`, expected a string\nin `bootstrap_peers`\n"},
      {with(read_network_config), "{ max_peers = 4294967296 }",
       "invalid value: integer `4294967296`, expected u32\nin `max_peers`\n"},
      // The shared secret is never shown, not even when it has the wrong kind.
      {with(read_network_config), "{ shared_secret = 8675309 }",
       "invalid type: integer, expected a string\nin `shared_secret`\n"},
      {with(read_network_config), "[[], [], true, 1, \"s\", [], 6]",
       "invalid length 7, expected fewer elements in array\n"},
      {with(read_link_config), R"({ enabled = "true" })",
       "invalid type: string \"true\", expected a boolean\nin `enabled`\n"},
      {with(read_link_config), "{ max_links = 1.0 }",
       "invalid type: floating point `1.0`, expected usize\nin `max_links`\n"},
      {with(read_link_config), "[true, 1, 2, 3, 4]",
       "invalid length 5, expected fewer elements in array\n"},
      {with(read_extensions_config), "{ reconnect_max_attempts = 4294967296 }",
       "invalid value: integer `4294967296`, expected u32\nin `reconnect_max_attempts`\n"},
      // Fallback providers and agent pools have required keys.
      {with(read_fallback_provider_config), R"({ provider = "groq" })", "missing field `model`\n"},
      {with(read_fallback_provider_config), R"({ api_key_env = "K" })",
       "missing field `provider`\n"},
      {with(read_fallback_provider_config), R"(["groq"])",
       "invalid length 1, expected struct FallbackProviderConfig with 4 elements\n"},
      {with(read_fallback_provider_config), "[]",
       "invalid length 0, expected struct FallbackProviderConfig with 4 elements\n"},
      {with(read_fallback_provider_config), R"(["a", "b", "c", "d", "e"])",
       "invalid length 5, expected fewer elements in array\n"},
      {with(read_fallback_provider_config), R"("groq")",
       "invalid type: string \"groq\", expected struct FallbackProviderConfig\n"},
      {with(read_agent_pool_config_entry), R"({ manifest_path = "m" })", "missing field `name`\n"},
      {with(read_agent_pool_config_entry), "{}", "missing field `name`\n"},
      {with(read_agent_pool_config_entry), R"({ name = "n" })", "missing field `manifest_path`\n"},
      {with(read_agent_pool_config_entry), R"(["n"])",
       "invalid length 1, expected struct AgentPoolConfigEntry with 3 elements\n"},
      {with(read_agent_pool_config_entry), R"(["n", "m", 1, 2])",
       "invalid length 4, expected fewer elements in array\n"},
      {with(read_agent_pool_config_entry), R"({ name = "n", manifest_path = 3 })",
       "invalid type: integer `3`, expected path string\nin `manifest_path`\n"},
      {with(read_agent_pool_config_entry),
       R"({ name = "n", manifest_path = "m", max_instances = -1 })",
       "invalid value: integer `-1`, expected u32\nin `max_instances`\n"},
      // Chat sections.
      {with(read_xmpp_config), "{ port = 65536 }",
       "invalid value: integer `65536`, expected u16\nin `port`\n"},
      {with(read_xmpp_config), R"({ rooms = "lobby" })",
       "invalid type: string \"lobby\", expected a sequence\nin `rooms`\n"},
      {with(read_xmpp_config), R"(["j", "p", "s", 1, [], "a", {}, 8])",
       "invalid length 8, expected fewer elements in array\n"},
      {with(read_xmpp_config), R"({ overrides = { dm_policy = "maybe" } })",
       "unknown variant `maybe`, expected one of `respond`, `allowed_only`, `ignore`\n"
       "in `overrides.dm_policy`\n"},
      {with(read_mqtt_config), "{ qos = 256 }",
       "invalid value: integer `256`, expected u8\nin `qos`\n"},
      {with(read_mqtt_config), "{ qos = -1 }",
       "invalid value: integer `-1`, expected u8\nin `qos`\n"},
      {with(read_mqtt_config), R"({ use_tls = "yes" })",
       "invalid type: string \"yes\", expected a boolean\nin `use_tls`\n"},
      {with(read_mqtt_config), "{ subscribe_topic = 5 }",
       "invalid type: integer `5`, expected a string\nin `subscribe_topic`\n"},
      {with(read_mqtt_config), "{ keep_alive_secs = 70000 }",
       "invalid value: integer `70000`, expected u16\nin `keep_alive_secs`\n"},
      {with(read_mqtt_config), R"("tcp://h")",
       "invalid type: string \"tcp://h\", expected struct MqttConfig\n"},
      {with(read_nostr_config), R"({ relays = "wss://r" })",
       "invalid type: string \"wss://r\", expected a sequence\nin `relays`\n"},
      {with(read_threema_config), R"({ webhook_port = "8454" })",
       "invalid type: string \"8454\", expected u16\nin `webhook_port`\n"},
      {with(read_threema_config), "{ webhook_port = -1 }",
       "invalid value: integer `-1`, expected u16\nin `webhook_port`\n"},
      {with(read_threema_config), R"("id")",
       "invalid type: string \"id\", expected struct ThreemaConfig\n"},
      {with(read_ntfy_config), "{ topic = 1 }",
       "invalid type: integer `1`, expected a string\nin `topic`\n"},
      {with(read_gotify_config), R"(["a", "b", "c", "d", {}, 6])",
       "invalid length 6, expected fewer elements in array\n"},
      {with(read_matrix_config), "{ homeserver_url = 1 }",
       "invalid type: integer `1`, expected a string\nin `homeserver_url`\n"},
      {with(read_matrix_config), "{ auto_accept_invites = 1 }",
       "invalid type: integer `1`, expected a boolean\nin `auto_accept_invites`\n"},
      {with(read_matrix_config), R"({ allowed_rooms = "!r:h" })",
       "invalid type: string \"!r:h\", expected a sequence\nin `allowed_rooms`\n"},
      {with(read_matrix_config), "[1, 2, 3, 4, 5, 6, 7, 8]",
       "invalid type: integer `1`, expected a string\n"},
      {with(read_matrix_config), R"(["u", "i", "t", [], "a", true, {}, 8])",
       "invalid length 8, expected fewer elements in array\n"},
      {with(read_rocket_chat_config), R"("x")",
       "invalid type: string \"x\", expected struct RocketChatConfig\n"},
      {with(read_gitter_config), R"(["a", "b", "c", {}, 5])",
       "invalid length 5, expected fewer elements in array\n"},
      {with(read_feishu_config), R"({ mode = "WebSocket" })",
       "unknown variant `WebSocket`, expected one of `webhook`, `websocket`\nin `mode`\n"},
      {with(read_feishu_config), "{ mode = 1 }",
       "invalid type: unit variant, expected string only\nin `mode`\n"},
      {with(read_feishu_config), R"({ mode = ["webhook"] })",
       "invalid type: unit variant, expected string only\nin `mode`\n"},
      {with(read_feishu_config), R"({ bot_names = "Bot" })",
       "invalid type: string \"Bot\", expected a sequence\nin `bot_names`\n"},
      {with(read_feishu_config), R"({ bot_names = ["Bot", 1] })",
       "invalid type: integer `1`, expected a string\nin `bot_names`\n"},
      {with(read_feishu_config), "{ webhook_port = 65536 }",
       "invalid value: integer `65536`, expected u16\nin `webhook_port`\n"},
      {with(read_feishu_config), "{ verification_token = 123456 }",
       "invalid type: integer, expected a string\nin `verification_token`\n"},
      {with(read_feishu_config),
       R"(["a", "b", "webhook", 1, "r", "/p", "t", "e", [], "d", {}, 12])",
       "invalid length 12, expected fewer elements in array\n"},
      {with(read_ding_talk_config), "{ webhook_port = 65536 }",
       "invalid value: integer `65536`, expected u16\nin `webhook_port`\n"},
      {with(read_webhook_config), "{ listen_port = -1 }",
       "invalid value: integer `-1`, expected u16\nin `listen_port`\n"},
      {with(read_webhook_config), R"("x")",
       "invalid type: string \"x\", expected struct WebhookConfig\n"},
      {with(read_mastodon_config), R"(["a", "b", "c", {}, 5])",
       "invalid length 5, expected fewer elements in array\n"},
      {with(read_discourse_config), "{ api_username = 1 }",
       "invalid type: integer `1`, expected a string\nin `api_username`\n"},
      {with(read_discourse_config), R"({ categories = "general" })",
       "invalid type: string \"general\", expected a sequence\nin `categories`\n"},
      {with(read_discourse_config), R"("x")",
       "invalid type: string \"x\", expected struct DiscourseConfig\n"},
      {with(read_viber_config), R"({ webhook_port = "x" })",
       "invalid type: string \"x\", expected u16\nin `webhook_port`\n"},
      {with(read_viber_config), R"(["a", "b", 1, "d", {}, 6])",
       "invalid length 6, expected fewer elements in array\n"},
  };
  // These rows need the parsed value itself rather than a finished result, so toml_value is used
  // in place of read_s and the wrapped reader runs inside the loop.
  for (const auto& c : cases) {
    // The value is part of the failure message because the loop would otherwise not show which row
    // broke; EXPECT lets the rows after it run as well.
    EXPECT_EQ(c.read(toml_value("s = " + std::string(c.value), "s")), c.text) << c.value;
  }
}

TEST(ConfigSections, BoundaryValuesAreAccepted) {
  // The reader enforces the width of the integer type and nothing narrower: 7 passes for qos since
  // it fits a u8, and 256 is the first value refused. A keep-alive of zero is accepted in the same
  // way.
  auto mqtt = read_s(read_mqtt_config, "{ qos = 7, keep_alive_secs = 0 }");
  ASSERT_TRUE(mqtt);
  EXPECT_EQ(mqtt->qos, 7);
  // 65535 is the largest u16, one below the rejected 65536. XMPP has no use_tls field, so that key
  // is skipped even though an integer would be the wrong type for the MQTT field of that name.
  auto xmpp = read_s(read_xmpp_config, "{ port = 65535, use_tls = 1 }");
  ASSERT_TRUE(xmpp);
  EXPECT_EQ(xmpp->port, 65535);
  // 4294967295 is the largest u32; one more is refused in the table above.
  auto docker = read_s(read_docker_sandbox_config, "{ pids_limit = 4294967295 }");
  ASSERT_TRUE(docker);
  EXPECT_EQ(docker->pids_limit, 4294967295u);
  // Zero is a legal value to the reader and is kept, not swapped for the default of 3 links.
  auto links = read_s(read_link_config, "{ max_links = 0, timeout_secs = 0 }");
  ASSERT_TRUE(links);
  EXPECT_EQ(links->max_links, 0u);
  // A date counts as text for the path field as it does in text lists, giving "2024-01-01", while
  // the integer 3 in the same place is an error. Zero instances are accepted as well.
  auto pool = read_s(read_agent_pool_config_entry,
                     R"({ name = "n", manifest_path = 2024-01-01, max_instances = 0 })");
  ASSERT_TRUE(pool) << error_text(pool);
  EXPECT_EQ(pool->manifest_path, "2024-01-01");
  EXPECT_EQ(pool->max_instances, 0u);
}

TEST(ConfigSections, WebSection) {
  // The nested records are compared one by one before the whole section, so a changed default is
  // reported against the provider it belongs to.
  WebConfig web;
  EXPECT_EQ(web.search_provider, WebSearchProvider::Auto);
  EXPECT_EQ(web.cache_ttl_minutes, 15u);
  EXPECT_EQ(web.brave, (BraveSearchConfig{"BRAVE_API_KEY", 5, "", "", ""}));
  EXPECT_EQ(web.tavily, (TavilySearchConfig{"TAVILY_API_KEY", "basic", 5, true}));
  EXPECT_EQ(web.perplexity, (PerplexitySearchConfig{"PERPLEXITY_API_KEY", "sonar"}));
  EXPECT_EQ(web.searxng.url, "");
  EXPECT_EQ(web.fetch, (WebFetchConfig{50000, 10485760, 30, true, {}}));
  expect_empty_forms_give(read_web_config, web);
  // Reading a nested record alone must give the same defaults as reading it through the section,
  // otherwise `[web]` and `[web.fetch]` would disagree about a missing key.
  expect_empty_forms_give(read_web_fetch_config, web.fetch);
  expect_empty_forms_give(read_tavily_search_config, web.tavily);

  // An enum variant can also be written as a table with one key and an empty content, so `{
  // searxng = {} }` means the same as "searxng". Zero minutes and an empty search depth are kept
  // as given, not treated as missing.
  auto r = read_toml_key(read_web_config, R"(
[web]
search_provider = { searxng = {} }
cache_ttl_minutes = 0
[web.fetch]
max_chars = 1000
ssrf_allowed_hosts = ["*.corp.example", "10.0.0.0/8"]
[web.tavily]
include_answer = false
search_depth = ""
)",
                         "web");
  ASSERT_TRUE(r) << error_text(r);
  // Starting from the defaults shows that the fetch and tavily tables replace the keys they name
  // and leave their neighbours, and that the providers not mentioned are unaffected.
  WebConfig expected;
  expected.search_provider = WebSearchProvider::Searxng;
  expected.cache_ttl_minutes = 0;
  expected.fetch.max_chars = 1000;
  expected.fetch.ssrf_allowed_hosts = {"*.corp.example", "10.0.0.0/8"};
  expected.tavily.include_answer = false;
  expected.tavily.search_depth = "";
  EXPECT_EQ(*r, expected);

  // The provider comes first and the cache time second, so the array sets 60 minutes in place of
  // 15 and leaves the nested records at their defaults.
  auto positional = read_s(read_web_config, R"(["brave", 60])");
  ASSERT_TRUE(positional);
  WebConfig brave;
  brave.search_provider = WebSearchProvider::Brave;
  brave.cache_ttl_minutes = 60;
  EXPECT_EQ(*positional, brave);
  // The variant name is written in three words joined by underscores; "duckduckgo" in one word is
  // refused in the table below.
  EXPECT_EQ(read_s(read_web_config, R"({ search_provider = "duck_duck_go" })")->search_provider,
            WebSearchProvider::DuckDuckGo);

  struct Case {
    std::string_view value;
    std::string_view text;
  };
  // Paths grow with the nesting: a bad key inside fetch is reported as `fetch.max_chars`, while a
  // nested array that is too long is reported at `fetch` itself. Fetch has five fields, tavily
  // four and the section seven, so 6, 5 and 8 elements each exceed the limit by one. The earlier
  // elements have fitting kinds, because a type error would be reported before the length.
  const Case cases[] = {
      {R"({ search_provider = "duckduckgo" })",
       "unknown variant `duckduckgo`, expected one of `brave`, `tavily`, `perplexity`, "
       "`duck_duck_go`, `searxng`, `auto`\nin `search_provider`\n"},
      {R"({ search_provider = "Brave" })",
       "unknown variant `Brave`, expected one of `brave`, `tavily`, `perplexity`, "
       "`duck_duck_go`, `searxng`, `auto`\nin `search_provider`\n"},
      {"{ search_provider = 1 }",
       "invalid type: unit variant, expected string only\nin `search_provider`\n"},
      {R"({ cache_ttl_minutes = "15" })",
       "invalid type: string \"15\", expected u64\nin `cache_ttl_minutes`\n"},
      {"{ fetch = { max_chars = -1 } }",
       "invalid value: integer `-1`, expected usize\nin `fetch.max_chars`\n"},
      {R"({ fetch = { ssrf_allowed_hosts = "localhost" } })",
       "invalid type: string \"localhost\", expected a sequence\nin `fetch.ssrf_allowed_hosts`\n"},
      {"{ tavily = { max_results = -5 } }",
       "invalid value: integer `-5`, expected usize\nin `tavily.max_results`\n"},
      {R"({ tavily = "x" })",
       "invalid type: string \"x\", expected struct TavilySearchConfig\n"
       "in `tavily`\n"},
      {"{ fetch = [1, 2, 3, true, [], 6] }",
       "invalid length 6, expected fewer elements in array\nin `fetch`\n"},
      {"{ tavily = [\"k\", \"d\", 1, true, 5] }",
       "invalid length 5, expected fewer elements in array\nin `tavily`\n"},
      {"{ brave = { max_results = -1 } }",
       "invalid value: integer `-1`, expected usize\nin `brave.max_results`\n"},
      {R"(["auto", 1, {}, {}, {}, {}, {}, 8])",
       "invalid length 8, expected fewer elements in array\n"},
      {"true", "invalid type: boolean `true`, expected struct WebConfig\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(read_s(read_web_config, c.value)), c.text) << c.value;
  }
}

TEST(ConfigSections, TextToSpeechSection) {
  TtsConfig tts;
  EXPECT_FALSE(tts.enabled);
  // The provider is an optional with no default. It is checked for absence here because an empty
  // text would be a different state.
  EXPECT_FALSE(tts.provider);
  // The defaults of the nested record come from a function as well as from the section's member;
  // this comparison keeps the two in step.
  EXPECT_EQ(tts.openai, default_tts_open_ai_config());
  EXPECT_EQ(tts.elevenlabs.voice_id, "21m00Tcm4TlvDq8ikWAM");
  EXPECT_EQ(tts.max_text_length, 4096u);
  EXPECT_EQ(tts.timeout_secs, 30u);
  expect_empty_forms_give(read_tts_config, tts);

  // "acme" passes because this provider is free text, unlike the web search provider, which is an
  // enum. The nested table changes the voice and nothing else in the openai record.
  auto partial = read_s(read_tts_config, R"({ provider = "acme", openai = { voice = "nova" } })");
  ASSERT_TRUE(partial) << error_text(partial);
  TtsConfig expected;
  expected.provider = "acme";
  expected.openai.voice = "nova";
  EXPECT_EQ(*partial, expected);

  // Two elements fill enabled and provider; the timeout is the last of six fields and shows that
  // the tail of the record keeps its defaults.
  auto positional = read_s(read_tts_config, R"([true, "openai"])");
  ASSERT_TRUE(positional);
  EXPECT_TRUE(positional->enabled);
  EXPECT_EQ(positional->provider, "openai");
  EXPECT_EQ(positional->timeout_secs, 30u);

  struct Case {
    std::string_view value;
    std::string_view text;
  };
  // A provider must be text, so the integer 1 is refused rather than converted as a lenient list
  // would do. The array row has seven elements for six fields, with empty tables standing in for
  // the two nested records so that length is the first thing to fail.
  const Case cases[] = {
      {R"({ enabled = "yes" })",
       "invalid type: string \"yes\", expected a boolean\nin `enabled`\n"},
      {"{ provider = 1 }", "invalid type: integer `1`, expected a string\nin `provider`\n"},
      {"{ max_text_length = -1 }",
       "invalid value: integer `-1`, expected usize\nin `max_text_length`\n"},
      {"{ timeout_secs = -1 }", "invalid value: integer `-1`, expected u64\nin `timeout_secs`\n"},
      {R"({ openai = { speed = "fast" } })",
       "invalid type: string \"fast\", expected f32\nin `openai.speed`\n"},
      {R"({ elevenlabs = "x" })",
       "invalid type: string \"x\", expected struct TtsElevenLabsConfig\nin `elevenlabs`\n"},
      {"[true, \"p\", {}, {}, 1, 2, 7]", "invalid length 7, expected fewer elements in array\n"},
      {"false", "invalid type: boolean `false`, expected struct TtsConfig\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(read_s(read_tts_config, c.value)), c.text) << c.value;
  }
}

}  // namespace
}  // namespace velmiros::types
