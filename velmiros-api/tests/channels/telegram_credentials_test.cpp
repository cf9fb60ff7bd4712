// The Telegram credentials of the channel test: secrets.env read again, the section's token
// variable and Bot API base, and the texts shown when they are missing.
#include <gtest/gtest.h>

#include "velmiros/api/channels/channel_test_route.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::api {
namespace {

using test_support::write_file;

// The steps share one home directory and the process's environment, so their order matters: what
// one step writes or sets is what the next one starts from.
TEST(TelegramTestCredentials, ReadsTheSavedTokenAndTheApiBase) {
  test_support::TestDir home;
  auto& env = base::process_env();
  // The environment belongs to the whole process, so a token already set in it would make the
  // first expectation fail.
  env.remove("TELEGRAM_BOT_TOKEN");
  EXPECT_EQ(load_telegram_test_credentials(home.path()).error().message,
            "Telegram is not configured. Save your bot token first.");

  // An empty bot_token_env counts as unset: the message names TELEGRAM_BOT_TOKEN, the fallback.
  write_file(home.path() / "config.toml", "[channels.telegram]\nbot_token_env = \"\"\n");
  EXPECT_EQ(load_telegram_test_credentials(home.path()).error().message,
            "TELEGRAM_BOT_TOKEN is not set. Save your bot token first.");

  // Saved after start: found; a value already held is replaced by the file's.
  env.set("TELEGRAM_BOT_TOKEN", "old");
  // The comment, the line without an equals sign and the empty name are passed over. Paired quotes
  // and the carriage return are stripped, while a lone quote stays as the value.
  write_file(home.path() / "secrets.env",
             "  # TELEGRAM_BOT_TOKEN=commented\nnot a pair\n=empty-name\n"
             "TELEGRAM_BOT_TOKEN=\"12:quoted\"\r\nVELMIROS_TG_ONE_QUOTE='\n");
  auto got = load_telegram_test_credentials(home.path());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->first, "12:quoted");
  EXPECT_EQ(got->second, "https://api.telegram.org");
  EXPECT_EQ(env.get("VELMIROS_TG_ONE_QUOTE"), "'");

  write_file(home.path() / "config.toml",
             "[channels.telegram]\nbot_token_env = \"VELMIROS_TG_BLANK\"\n"
             "api_url = \"http://127.0.0.1:9//\"\n");
  // Quoted blanks make the variable present but empty, which has its own message.
  write_file(home.path() / "secrets.env", "VELMIROS_TG_BLANK='   '\n");
  EXPECT_EQ(load_telegram_test_credentials(home.path()).error().message,
            "VELMIROS_TG_BLANK is empty. Save your bot token first.");
  write_file(home.path() / "secrets.env", "VELMIROS_TG_BLANK=' 34:single '\n");
  got = load_telegram_test_credentials(home.path());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->first, "34:single");
  // Both trailing slashes of the configured base are cut.
  EXPECT_EQ(got->second, "http://127.0.0.1:9");

  write_file(home.path() / "config.toml",
             "[channels.telegram]\nbot_token_env = \"VELMIROS_TG_BLANK\"\napi_url = \"   \"\n");
  EXPECT_EQ(load_telegram_test_credentials(home.path())->second, "https://api.telegram.org");
  // Loading puts the file's values into the process's environment, so they are taken out again
  // here.
  for (auto name : {"TELEGRAM_BOT_TOKEN", "VELMIROS_TG_BLANK", "VELMIROS_TG_ONE_QUOTE"}) {
    env.remove(name);
  }
}

}  // namespace
}  // namespace velmiros::api
