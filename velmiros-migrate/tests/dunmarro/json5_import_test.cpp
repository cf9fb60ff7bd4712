// The JSON5 import into a home that has a config.toml of its own: the imported values merged into
// the user's file (comments, order and settings kept; a value the source gives replaces the
// file's, one it does not give leaves the file's), numeric sender ids kept as text, and the
// report's configuration keys and next steps, and the text of a file the reader refuses. Written
// by the test: a small foreign home and the user's file.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "velmiros/migrate/dunmarro/migration.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::migrate {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

constexpr std::string_view kUserConfig =
    "# my settings\n"
    "api_listen = \"127.0.0.1:5555\"  # my port\n"
    "\n"
    "[default_model]\n"
    "provider = \"openai\"\n"
    "model = \"gpt-4o-mini\"\n"
    "api_key_env = \"OPENAI_API_KEY\"\n"
    "base_url = \"http://127.0.0.1:9999/v1\"  # the local server\n"
    "\n"
    "[memory]\n"
    "decay_rate = 0.3\n";

bool has(const std::vector<std::string>& list, std::string_view text) {
  return std::ranges::any_of(list, [&](const std::string& s) { return s.find(text) != s.npos; });
}

TEST(Json5ImportTest, MergesIntoTheUsersConfigKeepingWhatTheSourceDoesNotSet) {
  struct Case {
    std::string name;
    std::string defaults;  // the source's agents.defaults
    std::vector<std::string> set;
    std::vector<std::string> kept;
    std::string default_model;  // the [default_model] table's lines after the import
    bool warns_of_kept_address;
  };
  const std::vector<Case> cases = {
      {"source names no model",
       "{}",
       {"channels.telegram.allowed_users", "channels.telegram.bot_token_env"},
       {"default_model.provider", "default_model.model", "default_model.api_key_env",
        "memory.decay_rate", "default_model.base_url"},
       "provider = \"openai\"\nmodel = \"gpt-4o-mini\"\napi_key_env = \"OPENAI_API_KEY\"\n"
       "base_url = \"http://127.0.0.1:9999/v1\"  # the local server\n",
       false},
      {"source names a model of another provider",
       "{model: 'anthropic/claude-opus'}",
       {"default_model.provider", "default_model.model", "default_model.api_key_env",
        "channels.telegram.allowed_users", "channels.telegram.bot_token_env"},
       {"memory.decay_rate", "default_model.base_url"},
       "provider = \"anthropic\"\nmodel = \"claude-opus\"\napi_key_env = \"ANTHROPIC_API_KEY\"\n"
       "base_url = \"http://127.0.0.1:9999/v1\"  # the local server\n",
       true},
  };
  for (const auto& c : cases) {
    test_support::TestDir dir;
    const fs::path source = dir.path() / "source";
    const fs::path target = dir.path() / "target";
    write_file(source / "dunmarro.json",
               "{agents: {defaults: " + c.defaults +
                   ", list: [{id: 'helper'}]},\n"
                   " channels: {telegram: {botToken: '123:abc', allowFrom: [42, 'ann', true]}}}\n");
    write_file(target / "config.toml", std::string(kUserConfig));

    auto report = migrate({.source = MigrateSource::Dunmarro,
                           .source_dir = source,
                           .target_dir = target,
                           .dry_run = false});
    ASSERT_TRUE(report) << c.name << ": " << report.error().text();
    EXPECT_EQ(report->config_set, c.set) << c.name;
    EXPECT_EQ(report->config_kept, c.kept) << c.name;

    const std::string config = read(target / "config.toml");
    // The user's lines stay as written, no listen address is added, and the channel comes in
    // with its numeric id as text.
    EXPECT_TRUE(config.starts_with("# my settings\napi_listen = \"127.0.0.1:5555\"  # my port\n"))
        << c.name << "\n"
        << config;
    EXPECT_NE(config.find("[default_model]\n" + c.default_model), std::string::npos)
        << c.name << "\n"
        << config;
    EXPECT_NE(config.find("[memory]\ndecay_rate = 0.3\n"), std::string::npos) << config;
    EXPECT_EQ(config.find("listen_addr"), std::string::npos) << config;
    EXPECT_EQ(config.find("[network]"), std::string::npos) << config;
    EXPECT_NE(config.find("allowed_users = [\"42\", \"ann\"]"), std::string::npos) << c.name << "\n"
                                                                                   << config;
    EXPECT_TRUE(has(report->warnings, "allowFrom entry true is neither a name nor a numeric"))
        << c.name;
    EXPECT_EQ(has(report->warnings,
                  "base_url http://127.0.0.1:9999/v1 was kept while the "
                  "provider is now anthropic"),
              c.warns_of_kept_address)
        << c.name;
    EXPECT_TRUE(has(report->warnings, "Existing config.toml backed up to ")) << c.name;

    // The report names what it set and kept, and next steps this build has.
    const std::string markdown = read(target / "migration_report.md");
    const auto kept = markdown.find("Kept as your config.toml had them:\n\n");
    ASSERT_NE(kept, std::string::npos) << markdown;
    EXPECT_NE(markdown.find("- `memory.decay_rate`\n", kept), std::string::npos) << markdown;
    EXPECT_NE(markdown.find("`" + (target / "agents").string() + "`"), std::string::npos)
        << markdown;
    EXPECT_NE(markdown.find("run `velmiros start`"), std::string::npos) << markdown;
    EXPECT_EQ(markdown.find("marlquin agent"), std::string::npos) << markdown;
    EXPECT_EQ(markdown.find("~/.marlquin"), std::string::npos) << markdown;
  }
}

// A home without a config.toml gets the whole imported configuration under its header, and
// every key written is reported as set; a dry run reports the same and writes nothing.
TEST(Json5ImportTest, NewConfigHoldsTheImportedSectionsAndNoListenAddress) {
  test_support::TestDir dir;
  const fs::path source = dir.path() / "source";
  const fs::path target = dir.path() / "target";
  write_file(source / "dunmarro.json", "{channels: {telegram: {allowFrom: 7}}}\n");
  auto dry = migrate({.source = MigrateSource::Dunmarro,
                      .source_dir = source,
                      .target_dir = target,
                      .dry_run = true});
  ASSERT_TRUE(dry) << dry.error().text();
  EXPECT_FALSE(fs::exists(target));
  auto report = migrate({.source = MigrateSource::Dunmarro,
                         .source_dir = source,
                         .target_dir = target,
                         .dry_run = false});
  ASSERT_TRUE(report) << report.error().text();
  const std::vector<std::string> set = {
      "default_model.provider",          "default_model.model",
      "default_model.api_key_env",       "memory.decay_rate",
      "channels.telegram.allowed_users", "channels.telegram.bot_token_env"};
  EXPECT_EQ(report->config_set, set);
  EXPECT_EQ(dry->config_set, set);
  EXPECT_TRUE(report->config_kept.empty());
  const std::string config = read(target / "config.toml");
  EXPECT_TRUE(config.starts_with("# Marlquin Agent OS configuration\n")) << config;
  EXPECT_EQ(config.substr(config.find("\n\n") + 2),
            "[default_model]\nprovider = \"anthropic\"\nmodel = \"claude-sonnet-4-20250514\"\n"
            "api_key_env = \"ANTHROPIC_API_KEY\"\n\n[memory]\ndecay_rate = 0.05\n\n"
            "[channels.telegram]\nallowed_users = [\"7\"]\n"
            "bot_token_env = \"TELEGRAM_BOT_TOKEN\"\n");
}

TEST(Json5ImportTest, AFileTheReaderRefusesEndsTheImportWithThePathAndTheMessageAlone) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"{agents: 5}", "invalid type: integer `5`, expected struct DunmarroAgents"},
      {"{channels: {teams: {appId: 'a', appId: 'b'}}}", "duplicate field `appId`"},
      {"{other: {port: 9223372036854775808}}", "error parsing integer"},
  };
  for (const auto& c : cases) {
    test_support::TestDir dir;
    const fs::path source = dir.path() / "source";
    write_file(source / "dunmarro.json", c.text);
    auto report = migrate({.source = MigrateSource::Dunmarro,
                           .source_dir = source,
                           .target_dir = dir.path() / "target"});
    ASSERT_FALSE(report) << c.text;
    EXPECT_EQ(report.error().text(),
              "JSON5 parse error: " + (source / "dunmarro.json").string() + ": " + c.message)
        << c.text;
  }
}

}  // namespace
}  // namespace velmiros::migrate
