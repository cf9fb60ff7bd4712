// Reading the channel files of an imported agent runtime.
#include "velmiros/types/config/legacy_yaml_channel.hpp"

#include <gtest/gtest.h>
#include "velmiros/test_support/test_data.hpp"

namespace velmiros::types {
namespace {

using test_support::read_test_file;

TEST(LegacyYamlChannel, ReadsEveryKeyOfAChannelFile) {
  auto r = read_legacy_yaml_channel_config(read_test_file("legacy_channel_whatsapp.yaml"));
  ASSERT_TRUE(r) << r.error().json_text();
  EXPECT_EQ(r->type, "whatsapp");
  EXPECT_EQ(r->phone_number_id_env, "WA_PHONE_ID");
  EXPECT_EQ(r->access_token_env, "WA_TOKEN");
  EXPECT_EQ(r->verify_token_env, "WA_VERIFY");
  EXPECT_FALSE(r->bot_token_env);
  EXPECT_FALSE(r->app_token_env);
  EXPECT_EQ(r->webhook_port, 8443);
  EXPECT_EQ(r->allowed_users, (std::vector<std::string>{"alice", "4915112345678", "true"}));
  EXPECT_EQ(r->default_agent, "helpdesk");
}

TEST(LegacyYamlChannel, ValuesThatRead) {
  struct Case {
    std::string_view yaml;
    LegacyYamlChannelConfig expected;
  };
  const Case cases[] = {
      {"", {}},
      {"{}", {}},
      {"webhook_port: 65535", {.webhook_port = 65535}},
      {"webhook_port: 0x1F90", {.webhook_port = 8080}},
      {"webhook_port: ~", {}},
      {"allowed_users:", {}},
      {"allowed_users: []", {}},
      {"allowed_users: [alice, 42, 1.50]", {.allowed_users = {"alice", "42", "1.50"}}},
      {"type: 42", {.type = "42"}},
      {"type: ''\ndefault_agent: ''", {.type = "", .default_agent = ""}},
      {"default_agent: null", {}},
  };
  for (const auto& c : cases) {
    auto r = read_legacy_yaml_channel_config(c.yaml);
    ASSERT_TRUE(r) << c.yaml << ": " << r.error().message;
    EXPECT_EQ(*r, c.expected) << c.yaml;
  }
}

TEST(LegacyYamlChannel, Errors) {
  struct Case {
    std::string_view yaml;
    std::string_view message;
    std::string_view key;
  };
  const Case cases[] = {
      {"webhook_port: 65536", "invalid value: integer `65536`, expected u16", "webhook_port"},
      {"webhook_port: -1", "invalid type: integer `-1`, expected u16", "webhook_port"},
      {"webhook_port: '8080'", "invalid type: string \"8080\", expected u16", "webhook_port"},
      {"webhook_port: 80.5", "invalid type: floating point `80.5`, expected u16", "webhook_port"},
      {"webhook_port: [1]", "invalid type: sequence, expected u16", "webhook_port"},
      {"allowed_users: alice", "invalid type: string \"alice\", expected a sequence",
       "allowed_users"},
      {"allowed_users: 7", "invalid type: integer `7`, expected a sequence", "allowed_users"},
      {"allowed_users: [[a]]", "invalid type: sequence, expected a string", "allowed_users"},
      {"type: {a: 1}", "invalid type: map, expected a string", "type"},
      {"bot_token_env: [X]", "invalid type: sequence, expected a string", "bot_token_env"},
      {"bot_token_env: A\nbot_token_env: B", "duplicate field `bot_token_env`", ""},
      {"- type: slack", "invalid type: sequence, expected struct LegacyYamlChannelConfig", ""},
      {"slack", "invalid type: string \"slack\", expected struct LegacyYamlChannelConfig", ""},
      {"''", "invalid type: string \"\", expected struct LegacyYamlChannelConfig", ""},
      {"true", "invalid type: boolean `true`, expected struct LegacyYamlChannelConfig", ""},
  };
  for (const auto& c : cases) {
    auto r = read_legacy_yaml_channel_config(c.yaml);
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_EQ(r.error().message, c.message) << c.yaml;
    EXPECT_EQ(r.error().dotted_path(), c.key) << c.yaml;
    EXPECT_TRUE(r.error().position.known()) << c.yaml;
  }
}

TEST(LegacyYamlChannel, SyntaxErrorsCarryTheirPlace) {
  auto r = read_legacy_yaml_channel_config("type: slack\nallowed_users: [alice\n");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
  EXPECT_TRUE(r.error().position.known());

  // Deep nesting is refused, not followed until the stack runs out.
  std::string deep = "type: slack\nallowed_users: " + std::string(100000, '[');
  auto refused = read_legacy_yaml_channel_config(deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "nested deeper than 100 levels");
  EXPECT_EQ(refused.error().position.line, 2u);
  EXPECT_EQ(refused.error().position.column, 116u);
}

}  // namespace
}  // namespace velmiros::types
