// The chat platform sections under `channels`: every key read from one fixture, the defaults of
// an empty or positional section, id lists written as numbers, and the error texts.
#include <gtest/gtest.h>

#include <map>

#include "config/config_section_support.hpp"
#include "velmiros/types/config/bluesky.hpp"
#include "velmiros/types/config/discord.hpp"
#include "velmiros/types/config/email.hpp"
#include "velmiros/types/config/flock.hpp"
#include "velmiros/types/config/irc.hpp"
#include "velmiros/types/config/keybase.hpp"
#include "velmiros/types/config/line.hpp"
#include "velmiros/types/config/linkedin.hpp"
#include "velmiros/types/config/nextcloud.hpp"
#include "velmiros/types/config/revolt.hpp"
#include "velmiros/types/config/teams.hpp"
#include "velmiros/types/config/telegram.hpp"
#include "velmiros/types/config/webex.hpp"
#include "velmiros/types/config/whatsapp.hpp"

namespace velmiros::types {
namespace {

using testing::error_text_of;
using testing::ErrorText;
using testing::expect_empty_forms_are_default;
using testing::expect_reads;
using testing::read_section;

// A section of the fixture that sets every key.
template <typename T>
T section(testing::SectionReader<T> reader, std::string_view path) {
  // The record type is deduced from the reader, so callers name only the reader and the path. The
  // fixture's file name stands here once; the expected values in the tests below must be changed
  // together with the matching section of that file.
  return testing::fixture_section(reader, "channel_sections.toml", path);
}

// Builds the vector that an id list's `items` is compared with. Inside a macro such as EXPECT_EQ
// the call's own parentheses protect the commas of the list, which a bare braced list would not
// do.
std::vector<std::string> texts(std::initializer_list<const char*> items) {
  return std::vector<std::string>(items.begin(), items.end());
}

TEST(ChannelSections, TelegramSetsEveryKey) {
  // A copy of the record is held, and each key is then checked against a literal. A new key in a
  // section needs a line in its test, because nothing here notices a key that is left unchecked.
  auto telegram = section(read_telegram_config, "channels.telegram");
  EXPECT_EQ(telegram.bot_token_env, "MY_TELEGRAM_TOKEN");
  // The order of the list is part of the comparison, and so is the kind of its items: ids are held
  // as texts even when they consist of digits.
  EXPECT_EQ(telegram.allowed_users.items, texts({"123456789", "987654321"}));
  // An absent agent compares unequal to a text, so this line checks both that the value is present
  // and what it is.
  EXPECT_EQ(telegram.default_agent, "concierge");
  EXPECT_EQ(telegram.poll_interval_secs, 5u);
  EXPECT_EQ(telegram.api_url, "http://127.0.0.1:8081");
  // A single id is stricter than an id list: the same value as a bare number is refused here, as
  // the error cases at the end show.
  EXPECT_EQ(telegram.default_chat_id, "-100200300");
  // Built from the defaults with two fields changed and compared as a whole, so an override that
  // is set by mistake fails the test as well.
  ChannelOverrides overrides;
  overrides.dm_policy = DmPolicy::AllowedOnly;
  overrides.rate_limit_per_user = 3;
  // On failure this prints only that the comparison was false; to find the field that differs,
  // compare the fields one by one.
  EXPECT_TRUE(telegram.overrides == overrides);
}

TEST(ChannelSections, DiscordSetsEveryKey) {
  auto discord = section(read_discord_config, "channels.discord");
  EXPECT_EQ(discord.bot_token_env, "MY_DISCORD_TOKEN");
  // Guilds and users are both id lists, so swapped keys would still read without an error. The
  // different ids in the two lists are what tells them apart.
  EXPECT_EQ(discord.allowed_guilds.items, texts({"111111111111", "222222222222"}));
  EXPECT_EQ(discord.allowed_users.items, texts({"333", "444"}));
  EXPECT_EQ(discord.default_agent, "moderator");
  // Differs from the default of 37376, so the check cannot pass on a value that was never read.
  // The mask is taken as a plain number.
  EXPECT_EQ(discord.intents, 513u);
  // The default is true, which is why the fixture turns it off.
  EXPECT_FALSE(discord.ignore_bots);
  EXPECT_EQ(discord.default_channel_id, "555555555555");
  // Only some overrides are checked in each section. The tests from Telegram to Irc between them
  // touch the ten override keys that the ChannelOverrides tests read, so the shared record is seen
  // through several sections.
  EXPECT_EQ(discord.overrides.group_policy, GroupPolicy::All);
  EXPECT_TRUE(discord.overrides.threading);
}

TEST(ChannelSections, WhatsAppSetsEveryKey) {
  auto whatsapp = section(read_whats_app_config, "channels.whatsapp");
  EXPECT_EQ(whatsapp.access_token_env, "MY_WA_TOKEN");
  EXPECT_EQ(whatsapp.verify_token_env, "MY_WA_VERIFY");
  // Held as text although it is all digits; a bare number for this key is an error.
  EXPECT_EQ(whatsapp.phone_number_id, "106540352242922");
  // Ports are u16 and compare with a plain literal after promotion to int, whereas the wider
  // unsigned fields are compared with literals marked u.
  EXPECT_EQ(whatsapp.webhook_port, 9443);
  EXPECT_EQ(whatsapp.gateway_url_env, "MY_WA_GATEWAY");
  // Phone numbers are not normalised.
  EXPECT_EQ(whatsapp.allowed_users.items, texts({"1234567890", "+1234567890"}));
  EXPECT_EQ(whatsapp.default_agent, "support");
  EXPECT_EQ(whatsapp.overrides.output_format, OutputFormat::PlainText);
}

TEST(ChannelSections, EmailSetsEveryKey) {
  auto email = section(read_email_config, "channels.email");
  EXPECT_EQ(email.imap_host, "imap.example.org");
  // Both ports differ from their defaults, 143 against 993 here and 465 against 587 for SMTP. A
  // mix-up of the two keys or a lost key would therefore show.
  EXPECT_EQ(email.imap_port, 143);
  EXPECT_EQ(email.smtp_host, "smtp.example.org");
  EXPECT_EQ(email.smtp_port, 465);
  EXPECT_EQ(email.username, "agent@example.org");
  EXPECT_EQ(email.password_env, "MY_MAIL_PASSWORD");
  // The default is 30, so 120 can only come from the fixture.
  EXPECT_EQ(email.poll_interval_secs, 120u);
  // "2024" is expected as a text like any other folder name; the list does not give numbers or
  // dates a type of their own.
  EXPECT_EQ(email.folders.items, texts({"Archive", "2024"}));
  EXPECT_EQ(email.allowed_senders.items, texts({"boss@example.org", "42"}));
  EXPECT_EQ(email.default_agent, "mailer");
  EXPECT_EQ(email.overrides.usage_footer, UsageFooterMode::Off);
}

TEST(ChannelSections, TeamsSetsEveryKey) {
  auto teams = section(read_teams_config, "channels.teams");
  EXPECT_EQ(teams.app_id, "00000000-aaaa-bbbb-cccc-000000000000");
  EXPECT_EQ(teams.app_password_env, "MY_TEAMS_PASSWORD");
  EXPECT_EQ(teams.webhook_port, 4000);
  // Tenants follow the same rule as the other id lists: each item ends up as one text, "77"
  // included.
  EXPECT_EQ(teams.allowed_tenants.items, texts({"tenant-a", "77"}));
  EXPECT_EQ(teams.default_agent, "");  // set, not absent
  EXPECT_EQ(teams.overrides.typing_mode, TypingMode::Never);
}

TEST(ChannelSections, LineSetsEveryKey) {
  auto line = section(read_line_config, "channels.line");
  // The section has two text keys of the same kind, the secret and the token. They are given
  // different values so that a swap is caught.
  EXPECT_EQ(line.channel_secret_env, "MY_LINE_SECRET");
  EXPECT_EQ(line.access_token_env, "MY_LINE_TOKEN");
  EXPECT_EQ(line.webhook_port, 9450);
  EXPECT_EQ(line.default_agent, "line-agent");
  // False is the telling value, since the default is true.
  EXPECT_FALSE(line.overrides.lifecycle_reactions);
}

TEST(ChannelSections, WebexSetsEveryKey) {
  auto webex = section(read_webex_config, "channels.webex");
  EXPECT_EQ(webex.bot_token_env, "MY_WEBEX_TOKEN");
  EXPECT_EQ(webex.allowed_rooms.items, texts({"room-1", "2"}));
  EXPECT_EQ(webex.default_agent, "webex-agent");
  // The override's model is reached through the nested record; the section has no model key of its
  // own.
  EXPECT_EQ(webex.overrides.model, "small-model");
}

TEST(ChannelSections, IrcSetsEveryKey) {
  auto irc = section(read_irc_config, "channels.irc");
  EXPECT_EQ(irc.server, "irc.example.org");
  // Port and TLS are separate keys and both are changed from their defaults, 6667 and false.
  // Neither is derived from the other by the reader, as the positional case below sets the port
  // and leaves use_tls off.
  EXPECT_EQ(irc.port, 6697);
  EXPECT_EQ(irc.nick, "velmiros-bot");
  // Unlike the other keys ending in _env, this one has no default name and may be absent, so its
  // presence is part of what is checked.
  EXPECT_EQ(irc.password_env, "MY_IRC_PASSWORD");
  // The leading # belongs to the value and is kept; a name without it does not get one added.
  EXPECT_EQ(irc.channels.items, texts({"#general", "#ops"}));
  EXPECT_TRUE(irc.use_tls);
  EXPECT_EQ(irc.default_agent, "irc-agent");
  EXPECT_EQ(irc.overrides.system_prompt, "Keep replies short.");
}

TEST(ChannelSections, KeybaseSetsEveryKey) {
  auto keybase = section(read_keybase_config, "channels.keybase");
  EXPECT_EQ(keybase.username, "velmiros_bot");
  EXPECT_EQ(keybase.paperkey_env, "MY_KEYBASE_PAPERKEY");
  // An item "true" stays a text and is not taken as a boolean, and "42" is not turned into a
  // number.
  EXPECT_EQ(keybase.allowed_teams.items, texts({"team1", "42", "true"}));
  EXPECT_EQ(keybase.default_agent, "kb-agent");
  EXPECT_EQ(keybase.overrides.dm_policy, DmPolicy::Ignore);
}

TEST(ChannelSections, RevoltSetsEveryKey) {
  auto revolt = section(read_revolt_config, "channels.revolt");
  EXPECT_EQ(revolt.bot_token_env, "MY_REVOLT_TOKEN");
  EXPECT_EQ(revolt.api_url, "https://revolt.example.org/api/");  // trailing slash kept
  EXPECT_EQ(revolt.default_agent, "revolt-agent");
  // Overrides that are not named keep their defaults; only the limit, 0 by default, is checked
  // here.
  EXPECT_EQ(revolt.overrides.rate_limit_per_user, 10u);
}

TEST(ChannelSections, NextcloudSetsEveryKey) {
  auto nextcloud = section(read_nextcloud_config, "channels.nextcloud");
  EXPECT_EQ(nextcloud.server_url, "https://cloud.example.org");
  EXPECT_EQ(nextcloud.token_env, "MY_NEXTCLOUD_TOKEN");
  // The key is `allowed_rooms` as in the Webex section. Other names for such a list are skipped
  // rather than refused.
  EXPECT_EQ(nextcloud.allowed_rooms.items, texts({"abc123", "456"}));
  EXPECT_EQ(nextcloud.default_agent, "talk-agent");
  EXPECT_EQ(nextcloud.overrides.group_policy, GroupPolicy::CommandsOnly);
}

TEST(ChannelSections, FlockSetsEveryKey) {
  auto flock = section(read_flock_config, "channels.flock");
  EXPECT_EQ(flock.bot_token_env, "MY_FLOCK_TOKEN");
  // One digit apart from the default 8456, so a failure that shows 8456 means the key was not
  // read.
  EXPECT_EQ(flock.webhook_port, 9456);
  EXPECT_EQ(flock.default_agent, "flock-agent");
  EXPECT_TRUE(flock.overrides.threading);
}

TEST(ChannelSections, BlueskySetsEveryKey) {
  auto bluesky = section(read_bluesky_config, "channels.bluesky");
  EXPECT_EQ(bluesky.identifier, "agent.example.org");
  EXPECT_EQ(bluesky.app_password_env, "MY_BLUESKY_PASSWORD");
  EXPECT_EQ(bluesky.service_url, "https://pds.example.org");
  EXPECT_EQ(bluesky.default_agent, "sky-agent");
  EXPECT_EQ(bluesky.overrides.output_format, OutputFormat::Markdown);
}

TEST(ChannelSections, LinkedInSetsEveryKey) {
  auto linkedin = section(read_linked_in_config, "channels.linkedin");
  EXPECT_EQ(linkedin.access_token_env, "MY_LINKEDIN_TOKEN");
  // Text again, not a number: the same digits written bare are refused with "expected a string".
  EXPECT_EQ(linkedin.organization_id, "12345678");
  EXPECT_EQ(linkedin.default_agent, "li-agent");
  // The overrides in their positional form.
  EXPECT_EQ(linkedin.overrides.model, "small-model");
  // Position decides the field here: model is first, system_prompt second and dm_policy third.
  // Swapping the first two in the array would still read without an error, as both are texts, but
  // it would fail these checks.
  EXPECT_EQ(linkedin.overrides.system_prompt, "Be brief.");
  EXPECT_EQ(linkedin.overrides.dm_policy, DmPolicy::AllowedOnly);
}

// No section has a required key, so {} and [] both have to give the default record. This is what
// sets the sections apart from a binding's match rule, where an empty array is refused. A new
// section needs its line here, and a key added without a default would make its line fail.
TEST(ChannelSections, EmptyTableAndEmptyArrayGiveTheDefaults) {
  expect_empty_forms_are_default(read_telegram_config, "channels.telegram");
  expect_empty_forms_are_default(read_discord_config, "channels.discord");
  expect_empty_forms_are_default(read_whats_app_config, "channels.whatsapp");
  expect_empty_forms_are_default(read_email_config, "channels.email");
  expect_empty_forms_are_default(read_teams_config, "channels.teams");
  expect_empty_forms_are_default(read_line_config, "channels.line");
  expect_empty_forms_are_default(read_webex_config, "channels.webex");
  expect_empty_forms_are_default(read_irc_config, "channels.irc");
  expect_empty_forms_are_default(read_keybase_config, "channels.keybase");
  expect_empty_forms_are_default(read_revolt_config, "channels.revolt");
  expect_empty_forms_are_default(read_nextcloud_config, "channels.nextcloud");
  expect_empty_forms_are_default(read_flock_config, "channels.flock");
  expect_empty_forms_are_default(read_bluesky_config, "channels.bluesky");
  expect_empty_forms_are_default(read_linked_in_config, "channels.linkedin");
}

// The records are built directly, without a reader, and compared with literals. The test above
// ties what the readers give for an empty section to these same defaults, so together they fix
// what a user gets who writes nothing. Changing a default means changing its literal here on
// purpose.
TEST(ChannelSections, Defaults) {
  // A const object without an initialiser needs a default for each plain number or flag, unless
  // the record has a constructor of its own; leaving one out of a new field stops the build here.
  const TelegramConfig telegram;
  // What the field holds is a name as text, not the token that may be found under it.
  EXPECT_EQ(telegram.bot_token_env, "TELEGRAM_BOT_TOKEN");
  EXPECT_TRUE(telegram.allowed_users.items.empty());
  // The three optional texts are joined in one check, so a failure does not tell which of them was
  // set.
  EXPECT_FALSE(telegram.default_agent || telegram.api_url || telegram.default_chat_id);
  EXPECT_EQ(telegram.poll_interval_secs, 1u);
  EXPECT_TRUE(telegram.overrides == ChannelOverrides{});

  const DiscordConfig discord;
  EXPECT_EQ(discord.bot_token_env, "DISCORD_BOT_TOKEN");
  EXPECT_TRUE(discord.allowed_guilds.items.empty() && discord.allowed_users.items.empty());
  EXPECT_FALSE(discord.default_agent || discord.default_channel_id);
  // The sum is 512 + 4096 + 32768, in the order the note gives them. Changing the set means adding
  // or taking away one of these powers of two.
  EXPECT_EQ(discord.intents, 37376u);  // guild messages, direct messages, message content
  EXPECT_TRUE(discord.ignore_bots);
  EXPECT_TRUE(discord.overrides == ChannelOverrides{});

  const WhatsAppConfig whatsapp;
  EXPECT_EQ(whatsapp.access_token_env, "WHATSAPP_ACCESS_TOKEN");
  EXPECT_EQ(whatsapp.verify_token_env, "WHATSAPP_VERIFY_TOKEN");
  // Empty but present, unlike the optional agent below, so code that uses it has to test for an
  // empty text rather than for absence.
  EXPECT_EQ(whatsapp.phone_number_id, "");
  EXPECT_EQ(whatsapp.webhook_port, 8443);
  EXPECT_EQ(whatsapp.gateway_url_env, "WHATSAPP_WEB_GATEWAY_URL");
  EXPECT_TRUE(whatsapp.allowed_users.items.empty());
  EXPECT_FALSE(whatsapp.default_agent);
  EXPECT_TRUE(whatsapp.overrides == ChannelOverrides{});

  // `folders` stays empty when absent: the channel itself polls INBOX for an empty list.
  const EmailConfig email;
  EXPECT_EQ(email.imap_host, "");
  // Each mail port has its own default; setting a host in the config does not touch them.
  EXPECT_EQ(email.imap_port, 993);
  EXPECT_EQ(email.smtp_host, "");
  EXPECT_EQ(email.smtp_port, 587);
  EXPECT_EQ(email.username, "");
  EXPECT_EQ(email.password_env, "EMAIL_PASSWORD");
  EXPECT_EQ(email.poll_interval_secs, 30u);
  EXPECT_TRUE(email.folders.items.empty() && email.allowed_senders.items.empty());
  EXPECT_FALSE(email.default_agent);
  EXPECT_TRUE(email.overrides == ChannelOverrides{});

  const TeamsConfig teams;
  EXPECT_EQ(teams.app_id, "");
  EXPECT_EQ(teams.app_password_env, "TEAMS_APP_PASSWORD");
  // The webhook defaults differ from section to section: 3978 here, 8443 for WhatsApp, 8450 for
  // Line and 8456 for Flock. Two sections left at their defaults therefore do not ask for the same
  // port.
  EXPECT_EQ(teams.webhook_port, 3978);
  EXPECT_TRUE(teams.allowed_tenants.items.empty());
  EXPECT_FALSE(teams.default_agent);
  EXPECT_TRUE(teams.overrides == ChannelOverrides{});

  const LineConfig line;
  EXPECT_EQ(line.channel_secret_env, "LINE_CHANNEL_SECRET");
  EXPECT_EQ(line.access_token_env, "LINE_CHANNEL_ACCESS_TOKEN");
  EXPECT_EQ(line.webhook_port, 8450);
  EXPECT_FALSE(line.default_agent);
  EXPECT_TRUE(line.overrides == ChannelOverrides{});

  const WebexConfig webex;
  // With the room list empty and no agent named, the token name is the only text of this section's
  // own that is filled in by default.
  EXPECT_EQ(webex.bot_token_env, "WEBEX_BOT_TOKEN");
  EXPECT_TRUE(webex.allowed_rooms.items.empty());
  EXPECT_FALSE(webex.default_agent);
  EXPECT_TRUE(webex.overrides == ChannelOverrides{});

  const IrcConfig irc;
  // Server, port and nick have usable defaults, so an empty section already names a server. An
  // empty text written by the user is kept all the same and does not bring this default back.
  EXPECT_EQ(irc.server, "irc.libera.chat");
  EXPECT_EQ(irc.port, 6667);
  EXPECT_EQ(irc.nick, "marlquin");
  // Absent rather than empty, which keeps "no password configured" apart from a name that was
  // written as "".
  EXPECT_FALSE(irc.password_env);
  EXPECT_TRUE(irc.channels.items.empty());
  EXPECT_FALSE(irc.use_tls);
  EXPECT_FALSE(irc.default_agent);
  EXPECT_TRUE(irc.overrides == ChannelOverrides{});

  const KeybaseConfig keybase;
  EXPECT_EQ(keybase.username, "");
  EXPECT_EQ(keybase.paperkey_env, "KEYBASE_PAPERKEY");
  EXPECT_TRUE(keybase.allowed_teams.items.empty());
  EXPECT_FALSE(keybase.default_agent);
  EXPECT_TRUE(keybase.overrides == ChannelOverrides{});

  const RevoltConfig revolt;
  EXPECT_EQ(revolt.bot_token_env, "REVOLT_BOT_TOKEN");
  // This default has no trailing slash while the fixture's address keeps its own. Code that joins
  // paths to it has to cope with both.
  EXPECT_EQ(revolt.api_url, "https://api.revolt.chat");
  EXPECT_FALSE(revolt.default_agent);
  EXPECT_TRUE(revolt.overrides == ChannelOverrides{});

  const NextcloudConfig nextcloud;
  // There is no server to fall back on, so the default is an empty text, while the token name does
  // have a default.
  EXPECT_EQ(nextcloud.server_url, "");
  EXPECT_EQ(nextcloud.token_env, "NEXTCLOUD_TOKEN");
  EXPECT_TRUE(nextcloud.allowed_rooms.items.empty());
  EXPECT_FALSE(nextcloud.default_agent);
  EXPECT_TRUE(nextcloud.overrides == ChannelOverrides{});

  const FlockConfig flock;
  EXPECT_EQ(flock.bot_token_env, "FLOCK_BOT_TOKEN");
  EXPECT_EQ(flock.webhook_port, 8456);
  EXPECT_FALSE(flock.default_agent);
  EXPECT_TRUE(flock.overrides == ChannelOverrides{});

  const BlueskyConfig bluesky;
  EXPECT_EQ(bluesky.identifier, "");
  EXPECT_EQ(bluesky.app_password_env, "BLUESKY_APP_PASSWORD");
  // Of the Bluesky texts, the identifier is the only one that starts out empty; the other two have
  // working names or addresses.
  EXPECT_EQ(bluesky.service_url, "https://bsky.social");
  EXPECT_FALSE(bluesky.default_agent);
  EXPECT_TRUE(bluesky.overrides == ChannelOverrides{});

  const LinkedInConfig linkedin;
  EXPECT_EQ(linkedin.access_token_env, "LINKEDIN_ACCESS_TOKEN");
  // The default is an empty text and not an absent one, in the manner of WhatsApp's phone number
  // id.
  EXPECT_EQ(linkedin.organization_id, "");
  EXPECT_FALSE(linkedin.default_agent);
  EXPECT_TRUE(linkedin.overrides == ChannelOverrides{});
}

// Ids may be written as bare numbers or as texts; every element becomes one text.
TEST(ChannelSections, IdListsTakeAnyElementAsText) {
  // Eight elements of different kinds give eight texts. Numbers keep their written kind, so 5.0
  // becomes "5.0" and not "5", and the date keeps its form. Nested values become compact JSON with
  // sorted keys: { b = 1, a = "x" } turns into {"a":"x","b":1}. No element is refused for its
  // type; only a value that is not a list at all is an error.
  auto telegram = read_section(read_telegram_config, "channels.telegram", R"([channels.telegram]
allowed_users = [123456789, "987654321", -5, 5.0, true, 2024-01-01, [1, "a"], { b = 1, a = "x" }]
)");
  // Needed before the arrow below, and it prints the reader's own error text when the section is
  // refused.
  ASSERT_TRUE(telegram) << telegram.error().config_text();
  EXPECT_EQ(telegram->allowed_users.items,
            texts({"123456789", "987654321", "-5", "5.0", "true", "2024-01-01", R"([1,"a"])",
                   R"({"a":"x","b":1})"}));
}

// A shorter array sets the first keys and leaves the rest at their defaults.
TEST(ChannelSections, PositionalForms) {
  expect_reads(read_telegram_config, "channels.telegram",
               R"(channels.telegram = ["T", [1], "agent", 0])", [] {
                 // The lambda is called at once to build the expected record in place: it starts
                 // from the defaults and sets only what the array reaches. The order of the keys
                 // is thus part of the config format. Moving a key or inserting one before the end
                 // changes the meaning of arrays already written.
                 TelegramConfig c;
                 c.bot_token_env = "T";
                 // The number 1 inside the positional list goes through the same conversion to
                 // text as in the table form.
                 c.allowed_users.items = {"1"};
                 c.default_agent = "agent";
                 // Zero is kept as written; it is neither refused nor replaced by the default of
                 // 1.
                 c.poll_interval_secs = 0;
                 return c;
               }());
  // Two lists stand side by side, guilds second and users third. Reading them in the other order
  // would raise no error, which is why one holds 1 and the other "2".
  expect_reads(read_discord_config, "channels.discord", R"(channels.discord = ["T", [1], ["2"]])",
               [] {
                 DiscordConfig c;
                 c.bot_token_env = "T";
                 c.allowed_guilds.items = {"1"};
                 c.allowed_users.items = {"2"};
                 return c;
               }());
  // Three texts come before the port, so their order can be checked only by their values, here A,
  // V and P.
  expect_reads(read_whats_app_config, "channels.whatsapp",
               R"(channels.whatsapp = ["A", "V", "P", 8000])", [] {
                 WhatsAppConfig c;
                 c.access_token_env = "A";
                 c.verify_token_env = "V";
                 c.phone_number_id = "P";
                 c.webhook_port = 8000;
                 return c;
               }());
  // The array stops after the first host and port, leaving the SMTP pair and the remaining keys at
  // their defaults.
  expect_reads(read_email_config, "channels.email",
               R"(channels.email = ["imap.example.org", 1993])", [] {
                 EmailConfig c;
                 c.imap_host = "imap.example.org";
                 c.imap_port = 1993;
                 return c;
               }());
  // Port 1 is accepted, as the reader knows no lower limit other than the range of the type.
  expect_reads(read_teams_config, "channels.teams", R"(channels.teams = ["id", "P", 1])", [] {
    TeamsConfig c;
    c.app_id = "id";
    c.app_password_env = "P";
    c.webhook_port = 1;
    return c;
  }());
  // The secret comes first and the access token second, so the pair A and B pins that order.
  expect_reads(read_line_config, "channels.line", R"(channels.line = ["A", "B", 9000])", [] {
    LineConfig c;
    c.channel_secret_env = "A";
    c.access_token_env = "B";
    c.webhook_port = 9000;
    return c;
  }());
  expect_reads(read_webex_config, "channels.webex", R"(channels.webex = ["T", ["r"]])", [] {
    WebexConfig c;
    c.bot_token_env = "T";
    c.allowed_rooms.items = {"r"};
    return c;
  }());
  // The port sits between two texts. With the nick in second place the reader would meet a text
  // where a u16 is due.
  expect_reads(read_irc_config, "channels.irc", R"(channels.irc = ["h", 7000, "n"])", [] {
    IrcConfig c;
    c.server = "h";
    c.port = 7000;
    c.nick = "n";
    return c;
  }());
  expect_reads(read_keybase_config, "channels.keybase", R"(channels.keybase = ["u", "p"])", [] {
    KeybaseConfig c;
    c.username = "u";
    c.paperkey_env = "p";
    return c;
  }());
  // A single element is enough, and api_url keeps its default address rather than becoming empty.
  expect_reads(read_revolt_config, "channels.revolt", R"(channels.revolt = ["T"])", [] {
    RevoltConfig c;
    c.bot_token_env = "T";
    return c;
  }());
  expect_reads(read_nextcloud_config, "channels.nextcloud", R"(channels.nextcloud = ["s", "t"])",
               [] {
                 NextcloudConfig c;
                 c.server_url = "s";
                 c.token_env = "t";
                 return c;
               }());
  // The port is the second position here, but third in Teams and Line and fourth in WhatsApp, so
  // arrays cannot be carried from one section to another.
  expect_reads(read_flock_config, "channels.flock", R"(channels.flock = ["t", 1])", [] {
    FlockConfig c;
    c.bot_token_env = "t";
    c.webhook_port = 1;
    return c;
  }());
  expect_reads(read_bluesky_config, "channels.bluesky", R"(channels.bluesky = ["i", "p"])", [] {
    BlueskyConfig c;
    c.identifier = "i";
    c.app_password_env = "p";
    return c;
  }());
  // The organisation id is the next position; it is not reached and stays an empty text.
  expect_reads(read_linked_in_config, "channels.linkedin", R"(channels.linkedin = ["t"])", [] {
    LinkedInConfig c;
    c.access_token_env = "t";
    return c;
  }());
}

// Texts, ports and lists are taken as written; only the kind of a value is checked, and keys of
// other names are skipped.
TEST(ChannelSections, ValuesTakenAsWritten) {
  // An empty text is set, which differs from absent; a key of another channel is skipped.
  expect_reads(read_telegram_config, "channels.telegram",
               "[channels.telegram]\nbot_token_env = \"\"\napi_url = \"\"\n"
               "app_token_env = { anything = [1, 2] }",
               [] {
                 TelegramConfig c;
                 // Overwrites the default token name, so an empty text from the config is not
                 // treated as a missing key.
                 c.bot_token_env = "";
                 // Becomes set and empty, where a missing key would have left it absent; the
                 // comparison tells these two states apart.
                 c.api_url = "";
                 return c;
               }());
  // Zero is a value like any other and does not bring back the default mask of 37376.
  expect_reads(read_discord_config, "channels.discord", "[channels.discord]\nintents = 0", [] {
    DiscordConfig c;
    c.intents = 0;
    return c;
  }());
  // The upper end of a u16. One more, 65536, is refused in the error cases below.
  expect_reads(read_whats_app_config, "channels.whatsapp",
               "[channels.whatsapp]\nwebhook_port = 65535", [] {
                 WhatsAppConfig c;
                 c.webhook_port = 65535;
                 return c;
               }());
  // A date-time where a text is due is read as its text.
  expect_reads(read_email_config, "channels.email",
               "[channels.email]\nimap_host = 2024-01-01\npoll_interval_secs = 0\n"
               "default_agent = \"\"\nimap_prot = 1",
               [] {
                 EmailConfig c;
                 // TOML gives the bare date a type of its own, yet it is accepted for a text key,
                 // while the integer 1 for the same key is refused. The misspelt `imap_prot` is
                 // skipped in silence, so imap_port stays at 993.
                 c.imap_host = "2024-01-01";
                 c.poll_interval_secs = 0;
                 c.default_agent = "";
                 return c;
               }());
  expect_reads(read_teams_config, "channels.teams", "[channels.teams]\napp_id = \"a\"", [] {
    TeamsConfig c;
    c.app_id = "a";
    return c;
  }());
  // The lower end of the port range: 0 is taken, and -1 would be an error.
  expect_reads(read_line_config, "channels.line", "[channels.line]\nwebhook_port = 0", [] {
    LineConfig c;
    c.webhook_port = 0;
    return c;
  }());
  // Channel names keep their form; an empty server is kept (the channel then does not start).
  expect_reads(read_irc_config, "channels.irc",
               "[channels.irc]\nserver = \"\"\nchannels = [\"general\", 5]", [] {
                 IrcConfig c;
                 c.server = "";
                 // "general" gains no # and the bare 5 becomes "5", by the same rule as for id
                 // lists.
                 c.channels.items = {"general", "5"};
                 return c;
               }());
  // Keys are compared case-sensitively.
  expect_reads(read_keybase_config, "channels.keybase", "[channels.keybase]\nUsername = \"bot\"",
               KeybaseConfig{});
  // An empty address replaces the default one, and `app_token_env`, which this section does not
  // have, has no effect.
  expect_reads(read_revolt_config, "channels.revolt",
               "[channels.revolt]\napi_url = \"\"\napp_token_env = \"X\"", [] {
                 RevoltConfig c;
                 c.api_url = "";
                 return c;
               }());
  // Another section's name for the room list is skipped.
  expect_reads(read_nextcloud_config, "channels.nextcloud",
               "[channels.nextcloud]\nallowed_channels = [\"r\"]", NextcloudConfig{});
  // The unknown `listen_port` changes nothing, so webhook_port stays at 8456. A user who mistypes
  // a key gets the default and no message.
  expect_reads(read_flock_config, "channels.flock", "[channels.flock]\nlisten_port = 9000",
               FlockConfig{});
  expect_reads(read_bluesky_config, "channels.bluesky", "[channels.bluesky]\ndefault_agent = \"\"",
               [] {
                 BlueskyConfig c;
                 // Set to an empty text, which is not equal to the default record, where no agent
                 // is present.
                 c.default_agent = "";
                 return c;
               }());
}

TEST(ChannelSections, ErrorTexts) {
  // The readers return different record types, so each one is wrapped by error_text_of into the
  // common ErrorText type, which lets them share one map. The key is the path of the section and
  // is the same text that the cases below begin with; a case for a new section needs an entry here
  // first.
  const std::map<std::string_view, ErrorText> readers = {
      {"channels.telegram", error_text_of(read_telegram_config)},
      {"channels.discord", error_text_of(read_discord_config)},
      {"channels.whatsapp", error_text_of(read_whats_app_config)},
      {"channels.email", error_text_of(read_email_config)},
      {"channels.teams", error_text_of(read_teams_config)},
      {"channels.line", error_text_of(read_line_config)},
      {"channels.webex", error_text_of(read_webex_config)},
      {"channels.irc", error_text_of(read_irc_config)},
      {"channels.keybase", error_text_of(read_keybase_config)},
      {"channels.revolt", error_text_of(read_revolt_config)},
      {"channels.nextcloud", error_text_of(read_nextcloud_config)},
      {"channels.flock", error_text_of(read_flock_config)},
      {"channels.bluesky", error_text_of(read_bluesky_config)},
      {"channels.linkedin", error_text_of(read_linked_in_config)},
  };
  // Each case gives the section's path, a whole TOML document and the exact error text. Paths are
  // told in full from the top of the document. "Invalid value" is an integer outside the range of
  // its type, such as 65536 for a u16; "invalid type" is the wrong kind, so 8443.0 is refused for
  // a port although it is a whole number. An overlong array reports its full length: Telegram has
  // seven positions, so eight elements give "invalid length 8". Adding a key to a section means
  // extending its array here.
  const testing::ErrorCase cases[] = {
      {"channels.telegram", "[channels.telegram]\nallowed_users = \"123\"",
       "invalid type: string \"123\", expected a sequence\nin `channels.telegram.allowed_users`\n"},
      {"channels.telegram", "[channels.telegram]\ndefault_chat_id = -100200300",
       "invalid type: integer `-100200300`, expected a string\n"
       "in `channels.telegram.default_chat_id`\n"},
      {"channels.telegram", "[channels.telegram]\npoll_interval_secs = -1",
       "invalid value: integer `-1`, expected u64\nin `channels.telegram.poll_interval_secs`\n"},
      {"channels.telegram", "[channels.telegram]\npoll_interval_secs = 1.5",
       "invalid type: floating point `1.5`, expected u64\n"
       "in `channels.telegram.poll_interval_secs`\n"},
      {"channels.telegram", "[channels.telegram]\noverrides = \"none\"",
       "invalid type: string \"none\", expected struct ChannelOverrides\n"
       "in `channels.telegram.overrides`\n"},
      // The path runs down into the overrides record.
      {"channels.telegram", "[channels.telegram.overrides]\ndm_policy = \"Ignore\"",
       "unknown variant `Ignore`, expected one of `respond`, `allowed_only`, `ignore`\n"
       "in `channels.telegram.overrides.dm_policy`\n"},
      // An array of tables is one record in the positional form, not a list of bots.
      {"channels.telegram", "[[channels.telegram]]\nbot_token_env = \"A\"",
       "invalid type: map, expected a string\nin `channels.telegram`\n"},
      {"channels.telegram", "channels.telegram = [\"T\", [], \"a\", 1, \"u\", \"c\", {}, 8]",
       "invalid length 8, expected fewer elements in array\nin `channels.telegram`\n"},
      {"channels.telegram", "channels.telegram = true",
       "invalid type: boolean `true`, expected struct TelegramConfig\nin `channels.telegram`\n"},
      {"channels.discord", "[channels.discord]\nignore_bots = \"false\"",
       "invalid type: string \"false\", expected a boolean\nin `channels.discord.ignore_bots`\n"},
      {"channels.discord", "[channels.discord]\nintents = -1",
       "invalid value: integer `-1`, expected u64\nin `channels.discord.intents`\n"},
      {"channels.discord", "[channels.discord]\nintents = \"512\"",
       "invalid type: string \"512\", expected u64\nin `channels.discord.intents`\n"},
      {"channels.discord", "[channels.discord]\nallowed_guilds = \"123\"",
       "invalid type: string \"123\", expected a sequence\nin `channels.discord.allowed_guilds`\n"},
      {"channels.discord", "[channels.discord]\ndefault_channel_id = 123",
       "invalid type: integer `123`, expected a string\nin "
       "`channels.discord.default_channel_id`\n"},
      {"channels.discord", "[[channels.discord]]\nbot_token_env = \"A\"",
       "invalid type: map, expected a string\nin `channels.discord`\n"},
      {"channels.discord", "channels.discord = [\"T\", [], [], \"a\", 1, true, \"c\", {}, 9]",
       "invalid length 9, expected fewer elements in array\nin `channels.discord`\n"},
      {"channels.discord", "channels.discord = 1",
       "invalid type: integer `1`, expected struct DiscordConfig\nin `channels.discord`\n"},
      {"channels.whatsapp", "[channels.whatsapp]\nwebhook_port = 65536",
       "invalid value: integer `65536`, expected u16\nin `channels.whatsapp.webhook_port`\n"},
      {"channels.whatsapp", "[channels.whatsapp]\nwebhook_port = -1",
       "invalid value: integer `-1`, expected u16\nin `channels.whatsapp.webhook_port`\n"},
      {"channels.whatsapp", "[channels.whatsapp]\nwebhook_port = 8443.0",
       "invalid type: floating point `8443.0`, expected u16\nin "
       "`channels.whatsapp.webhook_port`\n"},
      {"channels.whatsapp", "[channels.whatsapp]\nphone_number_id = 106540352242922",
       "invalid type: integer `106540352242922`, expected a string\n"
       "in `channels.whatsapp.phone_number_id`\n"},
      {"channels.whatsapp", "[channels.whatsapp]\nallowed_users = \"+1\"",
       "invalid type: string \"+1\", expected a sequence\nin `channels.whatsapp.allowed_users`\n"},
      {"channels.whatsapp", "[[channels.whatsapp]]\naccess_token_env = \"A\"",
       "invalid type: map, expected a string\nin `channels.whatsapp`\n"},
      {"channels.whatsapp", "channels.whatsapp = [\"A\", \"V\", \"P\", 1, \"G\", [], \"a\", {}, 9]",
       "invalid length 9, expected fewer elements in array\nin `channels.whatsapp`\n"},
      {"channels.whatsapp", "channels.whatsapp = \"on\"",
       "invalid type: string \"on\", expected struct WhatsAppConfig\nin `channels.whatsapp`\n"},
      {"channels.email", "[channels.email]\nimap_port = 70000",
       "invalid value: integer `70000`, expected u16\nin `channels.email.imap_port`\n"},
      {"channels.email", "[channels.email]\nsmtp_port = -1",
       "invalid value: integer `-1`, expected u16\nin `channels.email.smtp_port`\n"},
      {"channels.email", "[channels.email]\nsmtp_port = 587.0",
       "invalid type: floating point `587.0`, expected u16\nin `channels.email.smtp_port`\n"},
      {"channels.email", "[channels.email]\npoll_interval_secs = -5",
       "invalid value: integer `-5`, expected u64\nin `channels.email.poll_interval_secs`\n"},
      {"channels.email", "[channels.email]\nfolders = \"INBOX\"",
       "invalid type: string \"INBOX\", expected a sequence\nin `channels.email.folders`\n"},
      {"channels.email", "[channels.email]\nimap_host = 1",
       "invalid type: integer `1`, expected a string\nin `channels.email.imap_host`\n"},
      {"channels.email", "[[channels.email]]\nimap_host = \"h\"",
       "invalid type: map, expected a string\nin `channels.email`\n"},
      {"channels.email",
       "channels.email = [\"i\", 1, \"s\", 2, \"u\", \"p\", 3, [], [], \"a\", {}, 12]",
       "invalid length 12, expected fewer elements in array\nin `channels.email`\n"},
      {"channels.email", "channels.email = 1",
       "invalid type: integer `1`, expected struct EmailConfig\nin `channels.email`\n"},
      {"channels.teams", "[channels.teams]\nwebhook_port = 70000",
       "invalid value: integer `70000`, expected u16\nin `channels.teams.webhook_port`\n"},
      {"channels.teams", "[channels.teams]\nwebhook_port = \"3978\"",
       "invalid type: string \"3978\", expected u16\nin `channels.teams.webhook_port`\n"},
      {"channels.teams", "[channels.teams]\nallowed_tenants = \"t\"",
       "invalid type: string \"t\", expected a sequence\nin `channels.teams.allowed_tenants`\n"},
      {"channels.teams", "[channels.teams]\napp_id = 1",
       "invalid type: integer `1`, expected a string\nin `channels.teams.app_id`\n"},
      {"channels.teams", "[[channels.teams]]\napp_id = \"a\"",
       "invalid type: map, expected a string\nin `channels.teams`\n"},
      {"channels.teams", "channels.teams = [\"i\", \"p\", 1, [], \"a\", {}, 7]",
       "invalid length 7, expected fewer elements in array\nin `channels.teams`\n"},
      {"channels.teams", "channels.teams = 1",
       "invalid type: integer `1`, expected struct TeamsConfig\nin `channels.teams`\n"},
      {"channels.line", "[channels.line]\nwebhook_port = 65536",
       "invalid value: integer `65536`, expected u16\nin `channels.line.webhook_port`\n"},
      {"channels.line", "[channels.line]\nwebhook_port = 8450.0",
       "invalid type: floating point `8450.0`, expected u16\nin `channels.line.webhook_port`\n"},
      {"channels.line", "[channels.line]\ndefault_agent = 1",
       "invalid type: integer `1`, expected a string\nin `channels.line.default_agent`\n"},
      {"channels.line", "[[channels.line]]\nchannel_secret_env = \"A\"",
       "invalid type: map, expected a string\nin `channels.line`\n"},
      {"channels.line", "channels.line = [\"A\", \"B\", 1, \"a\", {}, 6]",
       "invalid length 6, expected fewer elements in array\nin `channels.line`\n"},
      {"channels.line", "channels.line = 1",
       "invalid type: integer `1`, expected struct LineConfig\nin `channels.line`\n"},
      {"channels.webex", "[channels.webex]\nallowed_rooms = \"r\"",
       "invalid type: string \"r\", expected a sequence\nin `channels.webex.allowed_rooms`\n"},
      {"channels.webex", "[channels.webex]\nallowed_rooms = { a = 1 }",
       "invalid type: map, expected a sequence\nin `channels.webex.allowed_rooms`\n"},
      {"channels.webex", "[channels.webex]\nbot_token_env = 1",
       "invalid type: integer `1`, expected a string\nin `channels.webex.bot_token_env`\n"},
      {"channels.webex", "[[channels.webex]]\nbot_token_env = \"T\"",
       "invalid type: map, expected a string\nin `channels.webex`\n"},
      {"channels.webex", "channels.webex = [\"T\", [], \"a\", {}, 5]",
       "invalid length 5, expected fewer elements in array\nin `channels.webex`\n"},
      {"channels.webex", "channels.webex = 1",
       "invalid type: integer `1`, expected struct WebexConfig\nin `channels.webex`\n"},
      {"channels.irc", "[channels.irc]\nport = 65536",
       "invalid value: integer `65536`, expected u16\nin `channels.irc.port`\n"},
      {"channels.irc", "[channels.irc]\nport = \"6667\"",
       "invalid type: string \"6667\", expected u16\nin `channels.irc.port`\n"},
      {"channels.irc", "[channels.irc]\nuse_tls = \"true\"",
       "invalid type: string \"true\", expected a boolean\nin `channels.irc.use_tls`\n"},
      // The section's own `channels` key, inside the outer `channels` table.
      {"channels.irc", "[channels.irc]\nchannels = { general = true }",
       "invalid type: map, expected a sequence\nin `channels.irc.channels`\n"},
      {"channels.irc", "[channels.irc]\nchannels = \"#general\"",
       "invalid type: string \"#general\", expected a sequence\nin `channels.irc.channels`\n"},
      {"channels.irc", "[[channels.irc]]\nserver = \"h\"",
       "invalid type: map, expected a string\nin `channels.irc`\n"},
      {"channels.irc", "channels.irc = [\"h\", 1, \"n\", \"p\", [], true, \"a\", {}, 9]",
       "invalid length 9, expected fewer elements in array\nin `channels.irc`\n"},
      {"channels.irc", "channels.irc = 1",
       "invalid type: integer `1`, expected struct IrcConfig\nin `channels.irc`\n"},
      {"channels.keybase", "[channels.keybase]\nallowed_teams = \"team1\"",
       "invalid type: string \"team1\", expected a sequence\nin "
       "`channels.keybase.allowed_teams`\n"},
      {"channels.keybase", "[channels.keybase]\nusername = 42",
       "invalid type: integer `42`, expected a string\nin `channels.keybase.username`\n"},
      {"channels.keybase", "[[channels.keybase]]\nusername = \"u\"",
       "invalid type: map, expected a string\nin `channels.keybase`\n"},
      {"channels.keybase", "channels.keybase = [\"u\", \"p\", [], \"a\", {}, 6]",
       "invalid length 6, expected fewer elements in array\nin `channels.keybase`\n"},
      {"channels.keybase", "channels.keybase = 1",
       "invalid type: integer `1`, expected struct KeybaseConfig\nin `channels.keybase`\n"},
      {"channels.revolt", "[channels.revolt]\napi_url = 1",
       "invalid type: integer `1`, expected a string\nin `channels.revolt.api_url`\n"},
      {"channels.revolt", "[[channels.revolt]]\nbot_token_env = \"T\"",
       "invalid type: map, expected a string\nin `channels.revolt`\n"},
      {"channels.revolt", "channels.revolt = [\"T\", \"u\", \"a\", {}, 5]",
       "invalid length 5, expected fewer elements in array\nin `channels.revolt`\n"},
      {"channels.revolt", "channels.revolt = 1",
       "invalid type: integer `1`, expected struct RevoltConfig\nin `channels.revolt`\n"},
      {"channels.nextcloud", "[channels.nextcloud]\nallowed_rooms = \"r\"",
       "invalid type: string \"r\", expected a sequence\nin `channels.nextcloud.allowed_rooms`\n"},
      {"channels.nextcloud", "[channels.nextcloud]\nserver_url = true",
       "invalid type: boolean `true`, expected a string\nin `channels.nextcloud.server_url`\n"},
      {"channels.nextcloud", "[[channels.nextcloud]]\nserver_url = \"s\"",
       "invalid type: map, expected a string\nin `channels.nextcloud`\n"},
      {"channels.nextcloud", "channels.nextcloud = [\"s\", \"t\", [], \"a\", {}, 6]",
       "invalid length 6, expected fewer elements in array\nin `channels.nextcloud`\n"},
      {"channels.nextcloud", "channels.nextcloud = 1",
       "invalid type: integer `1`, expected struct NextcloudConfig\nin `channels.nextcloud`\n"},
      {"channels.flock", "[channels.flock]\nwebhook_port = 65536",
       "invalid value: integer `65536`, expected u16\nin `channels.flock.webhook_port`\n"},
      {"channels.flock", "[channels.flock]\nwebhook_port = -1",
       "invalid value: integer `-1`, expected u16\nin `channels.flock.webhook_port`\n"},
      {"channels.flock", "[channels.flock]\nwebhook_port = \"8456\"",
       "invalid type: string \"8456\", expected u16\nin `channels.flock.webhook_port`\n"},
      {"channels.flock", "[[channels.flock]]\nbot_token_env = \"t\"",
       "invalid type: map, expected a string\nin `channels.flock`\n"},
      {"channels.flock", "channels.flock = [\"t\", 1, \"a\", {}, 5]",
       "invalid length 5, expected fewer elements in array\nin `channels.flock`\n"},
      {"channels.flock", "channels.flock = 1",
       "invalid type: integer `1`, expected struct FlockConfig\nin `channels.flock`\n"},
      {"channels.bluesky", "[channels.bluesky]\nidentifier = 1",
       "invalid type: integer `1`, expected a string\nin `channels.bluesky.identifier`\n"},
      {"channels.bluesky", "[channels.bluesky]\noverrides = 1",
       "invalid type: integer `1`, expected struct ChannelOverrides\nin "
       "`channels.bluesky.overrides`\n"},
      {"channels.bluesky", "channels.bluesky = [\"i\", \"p\", \"s\", \"a\", {}, 6]",
       "invalid length 6, expected fewer elements in array\nin `channels.bluesky`\n"},
      {"channels.bluesky", "channels.bluesky = 1",
       "invalid type: integer `1`, expected struct BlueskyConfig\nin `channels.bluesky`\n"},
      {"channels.linkedin", "[channels.linkedin]\norganization_id = 12345678",
       "invalid type: integer `12345678`, expected a string\nin "
       "`channels.linkedin.organization_id`\n"},
      {"channels.linkedin", "channels.linkedin = [\"t\", \"o\", \"a\", {}, 5]",
       "invalid length 5, expected fewer elements in array\nin `channels.linkedin`\n"},
      {"channels.linkedin", "channels.linkedin = 1",
       "invalid type: integer `1`, expected struct LinkedInConfig\nin `channels.linkedin`\n"},
  };
  // One call runs the whole table against the map. In the [[...]] cases the single table is
  // element 0 of an array, and the first position of each of those sections is a text, hence "map,
  // expected a string" with the path ending at the section.
  testing::expect_error_texts(readers, cases);
}

}  // namespace
}  // namespace velmiros::types
