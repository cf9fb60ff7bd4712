// The advisory warnings of a loaded configuration.
#include "velmiros/kernel/config/config_validation.hpp"

#include <gtest/gtest.h>

#include "velmiros/document/toml_text.hpp"

namespace velmiros::kernel {
namespace {

using Strings = std::vector<std::string>;

// The text has to be a valid configuration, because both results are dereferenced on the way to
// the returned copy. The fixed home "/h" keeps the machine's own home directory out of the
// configuration.
types::KernelConfig config_from(std::string_view text) {
  auto tree = document::parse_toml(text);
  EXPECT_TRUE(tree) << tree.error().message;
  auto config = types::read_kernel_config(*tree, types::HomeEnvironment{.velmiros_home = "/h"});
  EXPECT_TRUE(config) << config.error().config_text();
  return *config;
}

TEST(ConfigValidation, QuietConfigurationHasNoWarnings) {
  const base::EnvMap env;
  EXPECT_EQ(validate_config(config_from(""), env), Strings{});
  // Selecting this provider brings no warning although the environment is empty, so it asks for no
  // key variable.
  EXPECT_EQ(validate_config(config_from("[web]\nsearch_provider = \"duck_duck_go\"\n"), env),
            Strings{});
  // These platforms are never checked.
  EXPECT_EQ(validate_config(config_from("[channels.signal]\n[channels.irc]\n[channels.wecom]\n"
                                        "[channels.mqtt]\n"),
                            env),
            Strings{});
}

TEST(ConfigValidation, WarningsFollowTheCheckOrder) {
  // Three states of a variable are covered. EMPTY counts as not set and gives the Discord warning,
  // while BLANK holds one space, counts as set and leaves Matrix without one.
  const base::EnvMap env(base::EnvMap::Values{{"TG", "token"}, {"BLANK", " "}, {"EMPTY", ""}});
  const auto config = config_from(
      "[conversation_telemetry]\nenabled = true\n"
      "[web]\nsearch_provider = \"brave\"\n[web.brave]\napi_key_env = \"NO_BRAVE\"\n"
      "[web.tavily]\napi_key_env = \"NO_TAVILY\"\n"
      "[channels.dingtalk_stream]\napp_key_env = \"DK\"\napp_secret_env = \"DS\"\n"
      "[channels.slack]\napp_token_env = \"SA\"\nbot_token_env = \"SB\"\n"
      "[channels.telegram]\nbot_token_env = \"TG\"\n"
      "[channels.discord]\nbot_token_env = \"EMPTY\"\n"
      "[channels.matrix]\naccess_token_env = \"BLANK\"\n"
      "[channels.ntfy]\ntoken_env = \"\"\n");
  // The order is that of the checks and not of the file, which names telemetry first and DingTalk
  // before Slack. Tavily's missing key is passed over because Brave is the selected provider, and
  // ntfy's empty token_env names no variable to look up.
  EXPECT_EQ(
      validate_config(config, env),
      (Strings{"Discord configured but EMPTY is not set", "Slack configured but SA is not set",
               "Slack configured but SB is not set", "DingTalk Stream configured but DK is not set",
               "DingTalk Stream configured but DS is not set",
               "Brave search selected but NO_BRAVE is not set",
               "conversation_telemetry is enabled — local SQLite will retain prompts, tool "
               "I/O, and errors; protect the database file like any sensitive log."}));
  // The size is in bytes: the text has 141 characters, and its dash takes three bytes in UTF-8,
  // which gives 143.
  EXPECT_EQ(validate_config(config, env).back().size(), 143u);
}

TEST(ConfigValidation, NtfyAndSearxngSpecialCases) {
  const base::EnvMap env;
  EXPECT_EQ(validate_config(config_from("[channels.ntfy]\ntoken_env = \"NT\"\n"), env),
            Strings{"ntfy configured but NT is not set"});
  EXPECT_EQ(validate_config(config_from("[web]\nsearch_provider = \"searxng\"\n"), env),
            Strings{"Searxng search selected but searxng.url is not configured"});
  // A url of one space counts as configured, as only a missing one is warned about here.
  EXPECT_EQ(validate_config(config_from("[web]\nsearch_provider = \"searxng\"\n"
                                        "[web.searxng]\nurl = \" \"\n"),
                            env),
            Strings{});
  // A value that is not UTF-8 counts as not set.
  const base::EnvMap invalid(base::EnvMap::Values{{"TG", "\xff"}});
  EXPECT_EQ(validate_config(config_from("[channels.telegram]\nbot_token_env = \"TG\"\n"), invalid),
            Strings{"Telegram configured but TG is not set"});
}

}  // namespace
}  // namespace velmiros::kernel
