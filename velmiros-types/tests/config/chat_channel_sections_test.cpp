// Readers of the Slack, Mattermost, Pumble, Zulip, Twist, Guilded, Mumble, Twitch, Signal,
// Google Chat, WeCom, DingTalk stream, Reddit and Messenger channel sections.
#include <map>

#include <gtest/gtest.h>

#include "config/config_section_support.hpp"
#include "velmiros/types/config/ding_talk_stream.hpp"
#include "velmiros/types/config/flock.hpp"
#include "velmiros/types/config/google_chat.hpp"
#include "velmiros/types/config/guilded.hpp"
#include "velmiros/types/config/irc.hpp"
#include "velmiros/types/config/json_form.hpp"
#include "velmiros/types/config/mattermost.hpp"
#include "velmiros/types/config/messenger.hpp"
#include "velmiros/types/config/mqtt.hpp"
#include "velmiros/types/config/mumble.hpp"
#include "velmiros/types/config/pumble.hpp"
#include "velmiros/types/config/reddit.hpp"
#include "velmiros/types/config/signal.hpp"
#include "velmiros/types/config/slack.hpp"
#include "velmiros/types/config/twist.hpp"
#include "velmiros/types/config/twitch.hpp"
#include "velmiros/types/config/we_com.hpp"
#include "velmiros/types/config/zulip.hpp"

namespace velmiros::types {
namespace {

using testing::error_text_of;
using testing::ErrorText;
using testing::read_section;

using Ids = std::vector<std::string>;

// Reads the same empty section through fourteen readers and checks that leaving out a key is never
// an error: missing fields come back with their defaults, even fields such as server_url whose
// default is just an empty string.
TEST(ChatChannelSections, EmptySectionsTakeEveryDefault) {
  // The two spellings reach the readers as different TOML types, an empty table and an empty
  // array. The array is the positional form with zero elements, so both must end in the same
  // record. The key x matches no channel name, since a reader finds its section by the path passed
  // in.
  for (std::string_view form : {"[channels.x]", "channels = { x = [] }"}) {
    // Both rounds fail on the same source lines, so the trace is what tells which spelling broke.
    SCOPED_TRACE(form);
    std::string toml(form);

    auto slack = read_section(read_slack_config, "channels.x", toml);
    // ASSERT rather than EXPECT, because the lines below dereference the result. A failure here
    // leaves the whole test, so later readers and the second spelling are not tried.
    ASSERT_TRUE(slack);
    EXPECT_EQ(slack->app_token_env, "SLACK_APP_TOKEN");
    EXPECT_EQ(slack->bot_token_env, "SLACK_BOT_TOKEN");
    EXPECT_TRUE(slack->allowed_channels.items.empty());
    // default_agent has an absent state separate from the empty string; the next test shows that
    // an explicit "" is kept as a value.
    EXPECT_FALSE(slack->default_agent);
    EXPECT_EQ(slack->overrides, ChannelOverrides{});
    EXPECT_TRUE(slack->auto_thread_reply);
    EXPECT_EQ(slack->thread_ttl_hours, 24u);
    EXPECT_TRUE(slack->unfurl_links);
    // Comparing the whole record also covers fields that have no line of their own above, as far
    // as the record's equality looks at them.
    EXPECT_EQ(*slack, default_slack_config());

    auto mattermost = read_section(read_mattermost_config, "channels.x", toml);
    ASSERT_TRUE(mattermost);
    EXPECT_EQ(mattermost->server_url, "");
    EXPECT_EQ(mattermost->token_env, "MATTERMOST_TOKEN");

    auto pumble = read_section(read_pumble_config, "channels.x", toml);
    ASSERT_TRUE(pumble);
    EXPECT_EQ(pumble->bot_token_env, "PUMBLE_BOT_TOKEN");
    // The four webhook ports checked in this test all differ: 8455 here, 8444 for Google Chat,
    // 8454 for WeCom and 8452 for Messenger. Changing one default means keeping it apart from the
    // others.
    EXPECT_EQ(pumble->webhook_port, 8455);

    auto zulip = read_section(read_zulip_config, "channels.x", toml);
    ASSERT_TRUE(zulip);
    EXPECT_EQ(zulip->server_url, "");
    EXPECT_EQ(zulip->bot_email, "");
    EXPECT_EQ(zulip->api_key_env, "ZULIP_API_KEY");
    EXPECT_TRUE(zulip->streams.items.empty());

    auto twist = read_section(read_twist_config, "channels.x", toml);
    ASSERT_TRUE(twist);
    EXPECT_EQ(twist->token_env, "TWIST_TOKEN");
    EXPECT_EQ(twist->workspace_id, "");

    auto guilded = read_section(read_guilded_config, "channels.x", toml);
    ASSERT_TRUE(guilded);
    EXPECT_EQ(guilded->bot_token_env, "GUILDED_BOT_TOKEN");

    auto mumble = read_section(read_mumble_config, "channels.x", toml);
    ASSERT_TRUE(mumble);
    EXPECT_EQ(*mumble, default_mumble_config());
    EXPECT_EQ(mumble->host, "");
    // 64738 still fits the u16 the reader expects, whose largest value is 65535.
    EXPECT_EQ(mumble->port, 64738);
    EXPECT_EQ(mumble->username, "marlquin");
    EXPECT_EQ(mumble->password_env, "MUMBLE_PASSWORD");
    EXPECT_EQ(mumble->channel, "");

    auto twitch = read_section(read_twitch_config, "channels.x", toml);
    ASSERT_TRUE(twitch);
    EXPECT_EQ(*twitch, default_twitch_config());
    EXPECT_EQ(twitch->oauth_token_env, "TWITCH_OAUTH_TOKEN");
    EXPECT_EQ(twitch->nick, "marlquin");

    auto signal = read_section(read_signal_config, "channels.x", toml);
    ASSERT_TRUE(signal);
    // Unlike the server_url fields above, this address has a usable default, pointing at the local
    // host.
    EXPECT_EQ(signal->api_url, "http://localhost:8080");
    EXPECT_EQ(signal->phone_number, "");

    auto google_chat = read_section(read_google_chat_config, "channels.x", toml);
    ASSERT_TRUE(google_chat);
    EXPECT_EQ(google_chat->service_account_env, "GOOGLE_CHAT_SERVICE_ACCOUNT");
    EXPECT_EQ(google_chat->webhook_port, 8444);

    auto wecom = read_section(read_we_com_config, "channels.x", toml);
    ASSERT_TRUE(wecom);
    EXPECT_EQ(wecom->corp_id, "");
    EXPECT_EQ(wecom->agent_id, "");
    EXPECT_EQ(wecom->secret_env, "WECOM_SECRET");
    EXPECT_EQ(wecom->webhook_port, 8454);
    // Passes only when both secrets are absent. A token given as "" would count as present and
    // fail here.
    EXPECT_FALSE(wecom->token || wecom->encoding_aes_key);

    auto stream = read_section(read_ding_talk_stream_config, "channels.x", toml);
    ASSERT_TRUE(stream);
    EXPECT_EQ(*stream, default_ding_talk_stream_config());
    EXPECT_EQ(stream->app_key_env, "DINGTALK_APP_KEY");
    EXPECT_EQ(stream->app_secret_env, "DINGTALK_APP_SECRET");
    EXPECT_EQ(stream->robot_code_env, "DINGTALK_ROBOT_CODE");

    auto reddit = read_section(read_reddit_config, "channels.x", toml);
    ASSERT_TRUE(reddit);
    EXPECT_EQ(*reddit, default_reddit_config());
    EXPECT_EQ(reddit->client_id, "");
    EXPECT_EQ(reddit->client_secret_env, "REDDIT_CLIENT_SECRET");
    EXPECT_EQ(reddit->password_env, "REDDIT_PASSWORD");

    auto messenger = read_section(read_messenger_config, "channels.x", toml);
    ASSERT_TRUE(messenger);
    EXPECT_EQ(*messenger, default_messenger_config());
    EXPECT_EQ(messenger->page_token_env, "MESSENGER_PAGE_TOKEN");
    EXPECT_EQ(messenger->verify_token_env, "MESSENGER_VERIFY_TOKEN");
    EXPECT_EQ(messenger->webhook_port, 8452);
  }
}

// Id lists are looser than plain string fields: numbers and booleans inside the list become their
// text, while a number given to a field such as bot_token_env is rejected in ErrorTexts.
TEST(ChatChannelSections, IdListsTakeAnyElementAsText) {
  // The key unfurl_link lacks the final s of the real field. It stands here to show that an
  // unknown key is skipped without an error and without touching the field it resembles.
  auto slack = read_section(read_slack_config, "channels.slack",
                            "[channels.slack]\nallowed_channels = [\"C1\", 42, true]\n"
                            "default_agent = \"\"\nunfurl_link = false");
  ASSERT_TRUE(slack);
  EXPECT_EQ(slack->allowed_channels.items, (Ids{"C1", "42", "true"}));
  // Fails if the reader folds an empty string into the absent state.
  EXPECT_EQ(slack->default_agent, "");
  // Still the default true, although the input sets the similar key to false.
  EXPECT_TRUE(slack->unfurl_links);

  auto twist =
      read_section(read_twist_config, "t", "t = { allowed_channels = [123, \"abc\", -7] }");
  ASSERT_TRUE(twist);
  // Order is kept and the minus sign survives the conversion: 123, "abc", -7 become "123", "abc",
  // "-7".
  EXPECT_EQ(twist->allowed_channels.items, (Ids{"123", "abc", "-7"}));

  auto reddit = read_section(read_reddit_config, "r", "r = { subreddits = [\"rust\", 2024] }");
  ASSERT_TRUE(reddit);
  EXPECT_EQ(reddit->subreddits.items, (Ids{"rust", "2024"}));
}

// An array fills the record's fields in their declared order, and fields past its end keep their
// defaults. Reordering a record's fields therefore changes what existing arrays mean.
TEST(ChatChannelSections, PositionalForms) {
  auto slack = read_section(read_slack_config, "s", "s = [\"A\", \"B\"]");
  ASSERT_TRUE(slack);
  EXPECT_EQ(slack->app_token_env, "A");
  EXPECT_EQ(slack->bot_token_env, "B");
  EXPECT_EQ(slack->thread_ttl_hours, 24u);

  // The overrides stand in the middle of the Slack record.
  auto threaded = read_section(read_slack_config, "s",
                               "s = [\"A\", \"B\", [], \"agent\", { threading = true }, false, 2]");
  // Seven elements fill seven of the eight fields: two token names, the empty channel list, the
  // agent, the overrides, auto_thread_reply and the hours. The overrides element is itself a
  // table, so named and positional forms can nest. unfurl_links, the eighth, stays true.
  ASSERT_TRUE(threaded);
  EXPECT_EQ(threaded->default_agent, "agent");
  EXPECT_TRUE(threaded->overrides.threading);
  EXPECT_FALSE(threaded->auto_thread_reply);
  EXPECT_EQ(threaded->thread_ttl_hours, 2u);
  EXPECT_TRUE(threaded->unfurl_links);

  auto mumble = read_section(read_mumble_config, "m", "m = [\"voice.example\", 1234, \"bot\"]");
  ASSERT_TRUE(mumble);
  EXPECT_EQ(mumble->host, "voice.example");
  EXPECT_EQ(mumble->port, 1234);
  EXPECT_EQ(mumble->username, "bot");
  EXPECT_EQ(mumble->password_env, "MUMBLE_PASSWORD");

  // The agent id is quoted because this field takes only a string; the bare number 1000002 is an
  // error in ErrorTexts. The port comes fourth, after three strings.
  auto wecom =
      read_section(read_we_com_config, "w", "w = [\"corp\", \"1000002\", \"SECRET\", 9000]");
  ASSERT_TRUE(wecom);
  EXPECT_EQ(wecom->agent_id, "1000002");
  EXPECT_EQ(wecom->webhook_port, 9000);
  EXPECT_FALSE(wecom->token);

  auto twist = read_section(read_twist_config, "t", "t = [\"TWIST_VAR\", \"42\"]");
  ASSERT_TRUE(twist);
  EXPECT_EQ(twist->token_env, "TWIST_VAR");
  EXPECT_EQ(twist->workspace_id, "42");

  auto messenger = read_section(read_messenger_config, "m", "m = [\"P\", \"V\", 9000]");
  ASSERT_TRUE(messenger);
  EXPECT_EQ(messenger->webhook_port, 9000);

  // One element is enough: the key name is replaced and the secret's name keeps its default.
  auto stream = read_section(read_ding_talk_stream_config, "d", "d = [\"KEY\"]");
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->app_key_env, "KEY");
  EXPECT_EQ(stream->app_secret_env, "DINGTALK_APP_SECRET");

  auto zulip = read_section(read_zulip_config, "z", "z = [\"https://z\", \"bot@z\"]");
  ASSERT_TRUE(zulip);
  EXPECT_EQ(zulip->bot_email, "bot@z");
  EXPECT_EQ(zulip->api_key_env, "ZULIP_API_KEY");

  // The port is the second element here but the third for Messenger, which has two token names
  // before it.
  auto pumble = read_section(read_pumble_config, "p", "p = [\"T\", 8000]");
  ASSERT_TRUE(pumble);
  EXPECT_EQ(pumble->webhook_port, 8000);

  auto signal = read_section(read_signal_config, "s", "s = [\"http://signal:8080\", \"+4912\"]");
  ASSERT_TRUE(signal);
  EXPECT_EQ(signal->phone_number, "+4912");
  EXPECT_TRUE(signal->allowed_users.items.empty());

  // Uses the named form, since token lies beyond the four elements of the array above. The empty
  // string must come back as present, not as absent.
  auto wecom_secrets = read_section(read_we_com_config, "w", "w = { token = \"\" }");
  ASSERT_TRUE(wecom_secrets);
  EXPECT_EQ(wecom_secrets->token, "");
}

// Pins the exact error wording and path for each case, so a change to the shared messages shows up
// here across several channels.
TEST(ChatChannelSections, ErrorTexts) {
  // Keys serve both to pick the reader and to build the section path. std::less<> lets find take
  // the string_view key of a case without first making a std::string.
  const std::map<std::string, ErrorText, std::less<>> by_key = {
      {"slack", error_text_of(read_slack_config)},
      {"mattermost", error_text_of(read_mattermost_config)},
      {"pumble", error_text_of(read_pumble_config)},
      {"zulip", error_text_of(read_zulip_config)},
      {"twist", error_text_of(read_twist_config)},
      {"guilded", error_text_of(read_guilded_config)},
      {"mumble", error_text_of(read_mumble_config)},
      {"twitch", error_text_of(read_twitch_config)},
      {"signal", error_text_of(read_signal_config)},
      {"google_chat", error_text_of(read_google_chat_config)},
      {"wecom", error_text_of(read_we_com_config)},
      {"dingtalk_stream", error_text_of(read_ding_talk_stream_config)},
      {"reddit", error_text_of(read_reddit_config)},
      {"messenger", error_text_of(read_messenger_config)},
  };
  struct Case {
    std::string_view key;
    std::string_view toml;  // the value of channels.<key>
    // Left open before the closing backtick and newline, which the loop below adds.
    std::string_view text;  // with the path from channels.<key> on
  };
  // A number of the right kind but out of range gives "invalid value", as 65536 does for a u16,
  // while the wrong kind gives "invalid type", as 8455.0 does. In the array cases the last element
  // is one too many and the earlier ones are valid, so the length is what gets reported: Slack has
  // eight fields, and nine elements give "invalid length 9".
  const Case cases[] = {
      {"slack", "\"x\"", "invalid type: string \"x\", expected struct SlackConfig"},
      {"slack", "5", "invalid type: integer `5`, expected struct SlackConfig"},
      {"slack", "true", "invalid type: boolean `true`, expected struct SlackConfig"},
      {"slack", "{ allowed_channels = \"C1\" }",
       "invalid type: string \"C1\", expected a sequence\nin `channels.slack.allowed_channels"},
      {"slack", "{ thread_ttl_hours = -1 }",
       "invalid value: integer `-1`, expected u64\nin `channels.slack.thread_ttl_hours"},
      {"slack", "{ thread_ttl_hours = 1.5 }",
       "invalid type: floating point `1.5`, expected u64\nin `channels.slack.thread_ttl_hours"},
      {"slack", "{ auto_thread_reply = \"false\" }",
       "invalid type: string \"false\", expected a boolean\n"
       "in `channels.slack.auto_thread_reply"},
      {"slack", "{ bot_token_env = 1 }",
       "invalid type: integer `1`, expected a string\nin `channels.slack.bot_token_env"},
      {"slack", "{ overrides = { group_policy = \"some\" } }",
       "unknown variant `some`, expected one of `all`, `mention_only`, `commands_only`, "
       "`ignore`\nin `channels.slack.overrides.group_policy"},
      {"slack", "[\"a\", \"b\", [], \"d\", {}, true, 1, true, 9]",
       "invalid length 9, expected fewer elements in array"},
      {"mattermost", "[\"\", \"\", [], \"a\", {}, 6]",
       "invalid length 6, expected fewer elements in array"},
      {"pumble", "{ webhook_port = 65536 }",
       "invalid value: integer `65536`, expected u16\nin `channels.pumble.webhook_port"},
      {"pumble", "{ webhook_port = -1 }",
       "invalid value: integer `-1`, expected u16\nin `channels.pumble.webhook_port"},
      {"pumble", "{ webhook_port = 8455.0 }",
       "invalid type: floating point `8455.0`, expected u16\nin `channels.pumble.webhook_port"},
      {"pumble", "{ webhook_port = \"8455\" }",
       "invalid type: string \"8455\", expected u16\nin `channels.pumble.webhook_port"},
      {"pumble", "[\"a\", 1, \"b\", {}, 5]", "invalid length 5, expected fewer elements in array"},
      {"zulip", "{ streams = \"general\" }",
       "invalid type: string \"general\", expected a sequence\nin `channels.zulip.streams"},
      {"zulip", "[\"a\", \"b\", \"c\", [], \"d\", {}, 7]",
       "invalid length 7, expected fewer elements in array"},
      {"twist", "{ workspace_id = 42 }",
       "invalid type: integer `42`, expected a string\nin `channels.twist.workspace_id"},
      {"twist", "[\"a\", \"b\", [], \"c\", {}, 6]",
       "invalid length 6, expected fewer elements in array"},
      {"guilded", "{ server_ids = \"abc\" }",
       "invalid type: string \"abc\", expected a sequence\nin `channels.guilded.server_ids"},
      {"mumble", "{ port = 65536 }",
       "invalid value: integer `65536`, expected u16\nin `channels.mumble.port"},
      {"mumble", "{ port = \"64738\" }",
       "invalid type: string \"64738\", expected u16\nin `channels.mumble.port"},
      {"mumble", "[\"h\", 1, \"u\", \"p\", \"c\", \"d\", {}, 8]",
       "invalid length 8, expected fewer elements in array"},
      {"twitch", "{ channels = \"streamer\" }",
       "invalid type: string \"streamer\", expected a sequence\nin `channels.twitch.channels"},
      {"signal", "{ allowed_users = \"+49\" }",
       "invalid type: string \"+49\", expected a sequence\nin `channels.signal.allowed_users"},
      {"signal", "[\"u\", \"p\", [], \"d\", {}, 6]",
       "invalid length 6, expected fewer elements in array"},
      {"google_chat", "{ webhook_port = 70000 }",
       "invalid value: integer `70000`, expected u16\nin `channels.google_chat.webhook_port"},
      {"wecom", "{ agent_id = 1000002 }",
       "invalid type: integer `1000002`, expected a string\nin `channels.wecom.agent_id"},
      {"wecom", "[\"c\", \"a\", \"s\", 1, \"t\", \"k\", \"d\", {}, 9]",
       "invalid length 9, expected fewer elements in array"},
      // The callback token is a secret: its error never quotes it.
      {"wecom", "{ token = 123456 }",
       "invalid type: integer, expected a string\nin `channels.wecom.token"},
      {"dingtalk_stream", "2024-01-01",
       "invalid type: string \"2024-01-01\", expected struct DingTalkStreamConfig"},
      {"reddit", "{ subreddits = \"rust\" }",
       "invalid type: string \"rust\", expected a sequence\nin `channels.reddit.subreddits"},
      {"reddit", "[\"c\", \"s\", \"u\", \"p\", [], \"d\", {}, 8]",
       "invalid length 8, expected fewer elements in array"},
      {"messenger", "[\"a\", \"b\", 1, \"c\", {}, 6]",
       "invalid length 6, expected fewer elements in array"},
      {"messenger", "{ webhook_port = \"8452\" }",
       "invalid type: string \"8452\", expected u16\nin `channels.messenger.webhook_port"},
  };
  for (const auto& c : cases) {
    auto reader = by_key.find(c.key);
    // Guards the use of reader->second below: a case whose key is not in the map stops the test
    // and prints that key.
    ASSERT_NE(reader, by_key.end()) << c.key;
    std::string path = "channels." + std::string(c.key);
    // Builds a dotted assignment, for example channels.pumble = { webhook_port = -1 }, so the
    // value may be a table, an array or a bare scalar.
    std::string toml = path + " = " + std::string(c.toml);
    // A text that already has its "in" line, such as the one for webhook_port, only gets the
    // closing backtick and newline. One without it, such as "invalid length 5" for Pumble, gets a
    // full line naming channels.pumble.
    std::string expected(c.text);
    // A section-level error still names the section's path.
    expected += expected.find("\nin `") == std::string::npos ? "\nin `" + path + "`\n" : "`\n";
    // EXPECT lets the remaining cases run after a mismatch, and the printed TOML identifies the
    // case.
    EXPECT_EQ(reader->second(path, toml), expected) << toml;
  }
}

TEST(ChatChannelSections, JsonFormKeepsTheSlackOrderWithTheOverridesInside) {
  SlackConfig slack;
  // Comparing the full text fixes the key order, the lack of spaces, null for absent optionals and
  // [] for an empty list. A default-constructed record already carries the default names and
  // numbers.
  EXPECT_EQ(*to_json_text(slack),
            R"({"app_token_env":"SLACK_APP_TOKEN","bot_token_env":"SLACK_BOT_TOKEN",)"
            R"("allowed_channels":[],"default_agent":null,"overrides":{"model":null,)"
            R"("system_prompt":null,"dm_policy":"respond","group_policy":"mention_only",)"
            R"("rate_limit_per_user":0,"threading":false,"output_format":null,)"
            R"("usage_footer":null,"typing_mode":null,"lifecycle_reactions":true,)"
            R"("stranger_host_tools":false},)"
            R"("auto_thread_reply":true,"thread_ttl_hours":24,"unfurl_links":true})");
  SlackConfig changed = slack;
  changed.overrides.group_policy = GroupPolicy::All;
  // A change inside the nested overrides must reach the outer text; All differs from the default
  // mention_only.
  EXPECT_NE(*to_json_text(slack), *to_json_text(changed));

  WeComConfig wecom;
  wecom.token = "tok";
  // A set token is written out as it is, unlike in the reader's error text, and the unset key
  // becomes null. The overrides part is rendered by the same function, so their layout is spelled
  // out only in the Slack check above.
  EXPECT_EQ(*to_json_text(wecom),
            R"({"corp_id":"","agent_id":"","secret_env":"WECOM_SECRET","webhook_port":8454,)"
            R"("token":"tok","encoding_aes_key":null,"default_agent":null,"overrides":)" +
                *to_json_text(ChannelOverrides{}) + "}");
}

// Two separate record types with the same field names, order and values must give identical text.
// The values are set by hand on both sides, so the match does not rest on their defaults agreeing.
TEST(ChatChannelSections, JsonFormOfTwinRecordsAndAbsentCredentialNames) {
  PumbleConfig pumble;
  pumble.bot_token_env = "BOT";
  pumble.webhook_port = 9001;
  pumble.default_agent = "ops";
  FlockConfig flock;
  flock.bot_token_env = "BOT";
  flock.webhook_port = 9001;
  flock.default_agent = "ops";
  EXPECT_EQ(*to_json_text(pumble), *to_json_text(flock));

  // The default for password_env differs by channel: IRC has none and writes null, while MQTT
  // names a variable. Searching for the fragment keeps the check independent of the other fields.
  EXPECT_NE(to_json_text(IrcConfig{})->find(R"("password_env":null)"), std::string::npos);
  EXPECT_NE(to_json_text(MqttConfig{})->find(R"("password_env":"MQTT_PASSWORD")"),
            std::string::npos);
}

}  // namespace
}  // namespace velmiros::types
