// The per-channel overrides every chat section carries, read on their own and inside a section.
#include <gtest/gtest.h>

#include "config/config_test_support.hpp"
#include "velmiros/types/config/channel_overrides.hpp"
#include "velmiros/types/config/feishu.hpp"

namespace velmiros::types {
namespace {

using testing::error_text;
using testing::read_toml_key;
using testing::toml_value;

TEST(ChannelOverrides, MissingAndEmptyGiveTheDefaults) {
  // The literal checks below pin the default record first. Without them, a changed default would
  // go unnoticed, as both sides of the later comparisons would change together.
  const ChannelOverrides expected{};
  EXPECT_EQ(expected.dm_policy, DmPolicy::Respond);
  EXPECT_EQ(expected.group_policy, GroupPolicy::MentionOnly);
  EXPECT_EQ(expected.rate_limit_per_user, 0u);
  EXPECT_FALSE(expected.threading);
  EXPECT_TRUE(expected.lifecycle_reactions);
  // An empty array is accepted because no position is required; each missing element falls back
  // like a missing key.
  for (std::string_view toml : {"o = {}", "o = []"}) {
    auto r = read_toml_key(read_channel_overrides, toml, "o");
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(*r, expected) << toml;
  }
  // A chat section without `overrides` holds the same record.
  auto section = read_feishu_config(toml_value("s = {}", "s"));
  ASSERT_TRUE(section);
  EXPECT_EQ(section->overrides, expected);
}

// The table form { commands_only = {} } names a variant by its single key with an empty value, and
// reads the same as the text "commands_only". The rate limit is 4294967295, or 2^32 - 1, the
// largest value a u32 holds, and the unknown table is skipped with its content unread.
TEST(ChannelOverrides, ReadsEveryKey) {
  auto r = read_toml_key(read_channel_overrides, R"(
[o]
model = "m"
system_prompt = "be brief"
dm_policy = "allowed_only"
group_policy = { commands_only = {} }
rate_limit_per_user = 4294967295
threading = true
output_format = "slack_mrkdwn"
usage_footer = "tokens"
typing_mode = "message"
lifecycle_reactions = false
unknown = { anything = [1, "x"] }
)",
                         "o");
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->model, "m");
  EXPECT_EQ(r->system_prompt, "be brief");
  EXPECT_EQ(r->dm_policy, DmPolicy::AllowedOnly);
  EXPECT_EQ(r->group_policy, GroupPolicy::CommandsOnly);
  EXPECT_EQ(r->rate_limit_per_user, 4294967295u);
  EXPECT_TRUE(r->threading);
  EXPECT_EQ(r->output_format, OutputFormat::SlackMrkdwn);
  EXPECT_EQ(r->usage_footer, UsageFooterMode::Tokens);
  EXPECT_EQ(r->typing_mode, TypingMode::Message);
  EXPECT_FALSE(r->lifecycle_reactions);
}

TEST(ChannelOverrides, PositionalFormFillsTheLeadingFields) {
  auto r = read_toml_key(read_channel_overrides, R"(o = ["m", "p", "ignore"])", "o");
  ASSERT_TRUE(r) << error_text(r);
  // Starts from the defaults and changes three fields, so the comparison also proves that
  // positions after the third were left alone.
  ChannelOverrides expected;
  expected.model = "m";
  expected.system_prompt = "p";
  expected.dm_policy = DmPolicy::Ignore;
  EXPECT_EQ(*r, expected);
}

TEST(ChannelOverrides, Errors) {
  struct Case {
    std::string_view toml;
    std::string_view text;
  };
  // Variant names must match exactly: a capital in "Respond" or a hyphen in "mention-only" is
  // refused, and the message lists the accepted names in order. "Invalid value" means the right
  // kind outside its range, as -1 for a u32, while "invalid type" means the wrong kind. A number
  // given for a variant has a message of its own. Faults of the whole record, such as a plain text
  // or twelve elements, carry no `in` line.
  const Case cases[] = {
      {"[o]\ndm_policy = \"Respond\"",
       "unknown variant `Respond`, expected one of `respond`, `allowed_only`, `ignore`\n"
       "in `dm_policy`\n"},
      {"[o]\ngroup_policy = \"mention-only\"",
       "unknown variant `mention-only`, expected one of `all`, `mention_only`, "
       "`commands_only`, `ignore`\nin `group_policy`\n"},
      {"[o]\noutput_format = \"html\"",
       "unknown variant `html`, expected one of `markdown`, `telegram_html`, `slack_mrkdwn`, "
       "`plain_text`\nin `output_format`\n"},
      {"[o]\nusage_footer = \"none\"",
       "unknown variant `none`, expected one of `off`, `tokens`, `cost`, `full`\n"
       "in `usage_footer`\n"},
      {"[o]\ntyping_mode = 1",
       "invalid type: unit variant, expected string only\n"
       "in `typing_mode`\n"},
      {"[o]\nrate_limit_per_user = -1",
       "invalid value: integer `-1`, expected u32\nin `rate_limit_per_user`\n"},
      {"[o]\nlifecycle_reactions = \"false\"",
       "invalid type: string \"false\", expected a boolean\nin `lifecycle_reactions`\n"},
      {"o = \"respond\"", "invalid type: string \"respond\", expected struct ChannelOverrides\n"},
      {"o = [\"m\", \"p\", \"respond\", \"all\", 0, false, \"markdown\", \"off\", \"never\", true, "
       "false, 1]",
       "invalid length 12, expected fewer elements in array\n"},
  };
  for (const auto& c : cases) {
    auto r = read_toml_key(read_channel_overrides, c.toml, "o");
    // A case that wrongly reads without an error is caught here too, provided its text differs
    // from the expected one.
    EXPECT_EQ(error_text(r), c.text) << c.toml;
  }
}

}  // namespace
}  // namespace velmiros::types
