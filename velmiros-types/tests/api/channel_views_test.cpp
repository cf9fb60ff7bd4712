// The JSON views of channel sections: selection by name, every field with unset values as null,
// keys in byte order, and secrets held in config.toml never shown.
#include "velmiros/types/api/channel_views.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmiros/document/toml_text.hpp"
#include "velmiros/types/config/channels.hpp"
#include "velmiros/types/config/feishu.hpp"
#include "velmiros/types/config/flock.hpp"
#include "velmiros/types/config/mqtt.hpp"
#include "velmiros/types/config/pumble.hpp"
#include "velmiros/types/config/slack.hpp"
#include "velmiros/types/config/telegram.hpp"
#include "velmiros/types/config/we_com.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {
namespace {

using Channels = ChannelsConfig;

// The default JSON object keeps its keys sorted by byte, so the result does not depend on the
// order in which a view adds them. Expected lists must therefore be written in sorted order.
std::vector<std::string> keys_of(const nlohmann::json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(ChannelViews, SelectionByName) {
  Channels channels;
  channels.slack = SlackConfig{};
  channels.mqtt = MqttConfig{};
  EXPECT_TRUE(channel_view(channels, "slack"));
  // The mqtt section is set above, so the refusal comes from the platform having no view and not
  // from a missing section.
  EXPECT_FALSE(channel_view(channels, "mqtt"));
  // Names must match exactly: case counts and spaces are not trimmed.
  EXPECT_FALSE(channel_view(channels, "Slack"));
  EXPECT_FALSE(channel_view(channels, "slack "));
  EXPECT_FALSE(channel_view(channels, ""));
  EXPECT_FALSE(channel_view(channels, "telegram"));  // not configured
  // This asks about the name alone and takes no configuration, so dingtalk_stream is known
  // although no such section is set.
  EXPECT_FALSE(has_channel_view("mqtt"));
  EXPECT_TRUE(has_channel_view("dingtalk_stream"));
}

TEST(ChannelViews, EveryPlatformButMqttHasOne) {
  std::string toml;
  // Empty tables are enough to configure each platform with its defaults. A name added to the list
  // must also be a section the config reader fills, or its view is missing below and the test
  // fails.
  for (auto name : kChannelViewNames) toml += "[" + std::string(name) + "]\n";
  // Added so that the last check refuses a section that was given, not one that is absent.
  toml += "[mqtt]\n";
  auto doc = parse_toml(toml);
  ASSERT_TRUE(doc);
  auto channels = read_channels_config(*doc);
  ASSERT_TRUE(channels) << channels.error().config_text();
  for (auto name : kChannelViewNames) {
    auto view = channel_view(*channels, name);
    ASSERT_TRUE(view) << name;
    EXPECT_TRUE(view->contains("overrides")) << name;
    EXPECT_TRUE(view->contains("default_agent")) << name;
  }
  EXPECT_FALSE(channel_view(*channels, "mqtt"));
}

TEST(ChannelViews, EveryFieldInByteOrder) {
  Channels channels;
  channels.slack = SlackConfig{};
  channels.telegram = TelegramConfig{};
  auto slack = channel_view(channels, "slack");
  ASSERT_TRUE(slack);
  EXPECT_EQ(keys_of(*slack),
            (std::vector<std::string>{"allowed_channels", "app_token_env", "auto_thread_reply",
                                      "bot_token_env", "default_agent", "overrides",
                                      "thread_ttl_hours", "unfurl_links"}));
  // An empty list is shown as an empty array; null is kept for values that are unset.
  EXPECT_EQ((*slack)["allowed_channels"], nlohmann::json::array());

  auto telegram = channel_view(channels, "telegram");
  ASSERT_TRUE(telegram);
  for (auto key : {"default_agent", "api_url", "default_chat_id"}) {
    // The key must be checked first: on an object that is not const, the lookup below would insert
    // a missing key as null and then pass.
    ASSERT_TRUE(telegram->contains(key)) << key;
    EXPECT_TRUE((*telegram)[key].is_null()) << key;
  }
  // A const reference keeps the lookups below from adding keys. It also means that each key read
  // must already exist.
  const nlohmann::json& overrides = (*telegram)["overrides"];
  EXPECT_EQ(overrides, channel_overrides_view(ChannelOverrides{}));
  for (auto key : {"model", "system_prompt", "output_format", "usage_footer", "typing_mode"}) {
    EXPECT_TRUE(overrides[key].is_null()) << key;
  }
  EXPECT_EQ(overrides["dm_policy"], "respond");
  EXPECT_EQ(overrides["group_policy"], "mention_only");
  // Fields with a plain default show it, so 0 and false appear as themselves and never as null.
  EXPECT_EQ(overrides["rate_limit_per_user"], 0);
  EXPECT_EQ(overrides["threading"], false);
  EXPECT_EQ(overrides["lifecycle_reactions"], true);

  // The same two fields were null above; once set, they appear as lower-case texts with
  // underscores.
  ChannelOverrides set;
  set.output_format = OutputFormat::TelegramHtml;
  set.typing_mode = TypingMode::Never;
  EXPECT_EQ(channel_overrides_view(set)["output_format"], "telegram_html");
  EXPECT_EQ(channel_overrides_view(set)["typing_mode"], "never");
}

TEST(ChannelViews, FlockAndPumbleAndFeishu) {
  Channels channels;
  channels.flock = FlockConfig{};
  channels.pumble = PumbleConfig{};
  channels.feishu = FeishuConfig{};
  channels.feishu->mode = FeishuConnectionMode::Webhook;
  auto flock = channel_view(channels, "flock");
  auto pumble = channel_view(channels, "pumble");
  ASSERT_TRUE(flock && pumble);
  // Both sections have the same four keys, so a field added to one view alone breaks this check.
  EXPECT_EQ(keys_of(*flock), keys_of(*pumble));
  EXPECT_EQ(flock->size(), 4u);
  EXPECT_EQ((*channel_view(channels, "feishu"))["mode"], "webhook");
  // The view is asked for again after the change, since the earlier call answered for the mode set
  // at that time.
  channels.feishu->mode = FeishuConnectionMode::Websocket;
  EXPECT_EQ((*channel_view(channels, "feishu"))["mode"], "websocket");
}

TEST(ChannelViews, SecretsHeldInTheConfigurationAreHidden) {
  Channels channels;
  channels.wecom = WeComConfig{};
  // Only the token is set, while encoding_aes_key stays unset, so the test can tell a hidden
  // secret from one that was never given: the first shows the placeholder, the second null.
  channels.wecom->token = "wecom-token-123";
  channels.feishu = FeishuConfig{};
  channels.feishu->verification_token = "verify-456";
  auto wecom = channel_view(channels, "wecom");
  ASSERT_TRUE(wecom);
  EXPECT_EQ((*wecom)["token"], kHiddenSecret);
  EXPECT_TRUE((*wecom)["encoding_aes_key"].is_null());
  // Searching the whole dumped text also catches the secret if it turns up under some other key or
  // inside a longer string.
  EXPECT_EQ(wecom->dump().find("wecom-token-123"), std::string::npos);
  auto feishu = channel_view(channels, "feishu");
  ASSERT_TRUE(feishu);
  EXPECT_EQ((*feishu)["verification_token"], kHiddenSecret);
  EXPECT_EQ(feishu->dump().find("verify-456"), std::string::npos);
}

}  // namespace
}  // namespace velmiros::types
