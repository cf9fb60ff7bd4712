// Loading config.toml: defaults with their logged reasons, the [api] move, the schema upgrade,
// includes as the loader uses them, and the shell-guard merge.
#include "velmiros/kernel/config/config.hpp"

#include <gtest/gtest.h>

#include "kernel_test_support.hpp"

namespace velmiros::kernel {
namespace {

using base::LogLevel;
using testing::field_of;
using testing::messages;
using testing::TestHome;
using types::KernelConfig;

// Handed to messages() wherever a test compares the whole list of logged events. It has to equal
// the target the loader logs under, or those lists would not match.
constexpr std::string_view kTarget = "velmiros_kernel::config";

// Gives a fresh value on each call, so a test such as FirstRunDefaultModel can change its own copy
// without affecting what the others compare against.
KernelConfig defaults() {
  return *types::default_kernel_config();
}

TEST(ConfigLoader, MissingFileGivesTheDefaultsWithOneInfoEvent) {
  TestHome home;
  base::LogCapture capture;
  // Nothing was written to the home, so this load takes the missing-file path, which still counts
  // as success: value() would have nothing to give if an error came back.
  const KernelConfig config = load_config().value();
  EXPECT_EQ(config, defaults());
  // The whole list is compared, so a second info event under this target, such as "Loaded
  // configuration", would fail the test as surely as a missing one.
  EXPECT_EQ(messages(capture, LogLevel::info, kTarget),
            std::vector<std::string>{"Config file not found, using defaults"});
  EXPECT_EQ(field_of(capture, "Config file not found, using defaults", "path"),
            home.config_path().string());
}

// A file that cannot be used on a home where none ever loaded has no copy to run on: the
// defaults would listen elsewhere, call another model and drop the key the file asks for, so
// the load ends with the file, the fault and its place, and the log says so.
TEST(ConfigLoader, UnusableFileWithoutAnEarlierOneStopsTheStartNamingFileAndPlace) {
  // One home serves all the cases, and no load in it ever succeeds. If a failed load left a
  // last-good copy behind, the next case would fall back to it and its ASSERT_FALSE would fail.
  TestHome home;
  const std::string file = home.config_path().string();
  struct Case {
    std::string text;
    std::string error;  // after "<file>: "
  };
  // The rows stop at different stages. `0.7.1` is no TOML number and `very-secret` is an unquoted
  // string, so both fail to parse. `"many"` parses but does not fit a number, so the typed read
  // refuses it. The byte 0xff never occurs in UTF-8, so the last file already fails while it is
  // being read as text.
  const std::vector<Case> cases = {
      {"api_listen = \"127.0.0.1:5123\"\ntemperature = 0.7.1\n", "Failed to parse config: "},
      {"api_key = very-secret\n", "Failed to parse config: "},
      {"[memory]\nmax_connections = \"many\"\n", "Failed to deserialize merged config: "},
      {std::string("log_level = \"\xff\"\n"), "Failed to read config file: "},
  };
  for (const auto& c : cases) {
    home.write("config.toml", c.text);
    // A new capture for each case keeps the exact one-event comparison below from seeing the
    // events of the case before.
    base::LogCapture capture;
    auto loaded = load_config();
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_TRUE(loaded.error().message.starts_with(file + ": " + c.error))
        << loaded.error().message;
    const std::string logged =
        "Config file could not be used and no configuration loaded before; not starting";
    EXPECT_EQ(messages(capture, LogLevel::error, kTarget), std::vector<std::string>{logged});
    EXPECT_EQ(field_of(capture, logged, "path"), file);
    // The log carries the path and the fault in two fields, while the returned message carries
    // both in one text. Joined with ": " the fields must give that text exactly, so neither side
    // can drift from the other.
    EXPECT_EQ(file + ": " + field_of(capture, logged, "error"), loaded.error().message);
    EXPECT_FALSE(capture.contains(LogLevel::info, "Loaded configuration"));
    EXPECT_EQ(home.read("config.toml"), c.text) << "a failed load never rewrites the file";
  }
  // A parse error names its line and column.
  home.write("config.toml", "api_listen = \"127.0.0.1:5123\"\ntemperature = 0.7.1\n");
  // The fault sits in `temperature = 0.7.1`, the second line of the text, so a position relative
  // to anything but the whole file would show another number here.
  const std::string message = load_config().error().message;
  EXPECT_NE(message.find(" at line 2 column "), std::string::npos) << message;
  home.write("config.toml", "api_key = very-secret\n");
  const std::string key_message = load_config().error().message;
  EXPECT_NE(key_message.find(" at line 1 column "), std::string::npos) << key_message;
  EXPECT_EQ(key_message.find("very-secret"), std::string::npos) << "the key is not shown";
}

// One typo must not start the daemon without the key, the address and the provider the file
// asked for: each load that reads the file keeps a copy of it, and a file that cannot be used
// brings back that copy, with a warning, and a problem the health report shows, until the file
// reads again. Neither the broken file nor the copy is rewritten by the fallback.
TEST(ConfigLoader, UnusableFileRunsOnTheLastConfigurationThatLoaded) {
  TestHome home;
  // The text already has version 1, so the load has no schema upgrade to write. It also ends
  // inside [default_model], which is why later lines are put in front of it: appended,
  // `max_cron_jobs` would become a key of that table and not the root setting under test.
  const std::string good =
      "config_schema_version = 1\napi_key = \"owner-key\"\napi_listen = \"127.0.0.1:5123\"\n"
      "[default_model]\nprovider = \"anthropic\"\nmodel = \"m\"\n";
  home.write("config.toml", good);
  const KernelConfig loaded = load_config().value();
  ASSERT_EQ(loaded.api_key, "owner-key");
  // config_load_problem() takes no argument: it reports on the latest load, so every check of it
  // depends on which load ran just before.
  EXPECT_FALSE(config_load_problem());
  const auto copy = last_good_config_path(home.config_path());
  EXPECT_EQ(copy, home.path() / "config.toml.last-good");
  // The copy repeats the api_key, so only the owner may read or write it (0600). Masking with
  // perms::all also brings the set-id and sticky bits into the comparison.
  EXPECT_EQ(std::filesystem::status(copy).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Taken before the first broken load, so the loop can show that falling back leaves the copy as
  // it was.
  const std::string kept = home.read("config.toml.last-good");

  // The first row breaks the parse, the second parses but has text where a number belongs. Both
  // still contain the whole of `good`, including its key, so the later search for "owner-key" has
  // something that could leak.
  struct Case {
    std::string text;
    std::string message;
    std::string reason;
  } cases[] = {
      {"temperature = 0.7.1\n" + good,
       "Failed to parse config, using the last configuration that loaded",
       "Failed to parse config: "},
      {"max_cron_jobs = \"many\"\n" + good,
       "Failed to deserialize merged config, using the last configuration that loaded",
       "Failed to deserialize merged config: "},
  };
  for (const auto& c : cases) {
    home.write("config.toml", c.text);
    base::LogCapture capture;
    // Equality with the whole earlier configuration shows that nothing is mixed in from the broken
    // file or from the defaults.
    EXPECT_EQ(load_config().value(), loaded) << c.message;
    EXPECT_EQ(messages(capture, LogLevel::warn, kTarget), std::vector<std::string>{c.message});
    EXPECT_EQ(home.read("config.toml"), c.text);
    EXPECT_EQ(home.read("config.toml.last-good"), kept);
    const auto problem = config_load_problem();
    ASSERT_TRUE(problem) << c.message;
    // The problem text has to say why the file was refused and which copy is in use, yet leave out
    // the key that both files hold.
    EXPECT_NE(problem->find(c.reason), std::string::npos) << *problem;
    EXPECT_NE(problem->find(copy.string()), std::string::npos) << *problem;
    EXPECT_EQ(problem->find("owner-key"), std::string::npos) << *problem;
  }
  // A reload that cannot read the file keeps what runs, and says so.
  ASSERT_FALSE(load_config_checked(home.config_path()));
  // The file still holds the last broken case. load_config_checked() returns the error and does
  // not fall back, but it updates the same problem text, which now speaks of the running
  // configuration and no longer of the copy.
  EXPECT_NE(config_load_problem()->find("the configuration it runs on now"), std::string::npos);
  // Mended, the file is read again, and the copy follows it.
  home.write("config.toml", "log_level = \"debug\"\n" + good);
  EXPECT_EQ(load_config().value().log_level, "debug");
  EXPECT_FALSE(config_load_problem());
  // A successful load replaces the copy. Without that, the next typo would bring back settings
  // older than the last ones that worked.
  EXPECT_NE(home.read("config.toml.last-good").find("debug"), std::string::npos);
}

// load_config_checked() hands each failure to its caller, where load_config() would use defaults,
// the last-good copy or the root file alone. Its messages start with the fault, without the file
// path that load_config() puts in front.
TEST(ConfigLoader, CheckedLoadReturnsTheFailureInsteadOfDefaults) {
  TestHome home;
  EXPECT_EQ(load_config_checked(home.config_path()).error().message, "Config file not found");
  home.write("config.toml", "api_listen = \n");
  EXPECT_TRUE(load_config_checked(home.config_path())
                  .error()
                  .message.starts_with("Failed to parse config: "));
  // -1 is a valid TOML integer, so parsing passes and the typed read refuses it. That stage has no
  // line to point at and names the key at the end instead.
  home.write("config.toml", "max_cron_jobs = -1\n");
  const auto unfit = load_config_checked(home.config_path());
  ASSERT_FALSE(unfit);
  EXPECT_TRUE(unfit.error().message.starts_with("Failed to deserialize merged config: "));
  EXPECT_TRUE(unfit.error().message.ends_with("(in `max_cron_jobs`)")) << unfit.error().message;
  // A missing include is an error here, while load_config() only warns and goes on without the
  // includes.
  home.write("config.toml", "include = [\"missing.toml\"]\n");
  EXPECT_EQ(load_config_checked(home.config_path()).error().message,
            "Config include resolution failed: Config include 'missing.toml' cannot be "
            "resolved: No such file or directory");
}

TEST(ConfigLoader, EmptyFileIsUpgradedToTheCurrentSchemaVersion) {
  TestHome home;
  home.write("config.toml", "");
  base::LogCapture capture;
  // A file without a version key counts as older than version 1, so even an empty one is upgraded,
  // and the new line becomes its whole content.
  const KernelConfig config = load_config().value();
  EXPECT_EQ(config.config_schema_version, 1u);
  EXPECT_EQ(home.read("config.toml"), "config_schema_version = 1\n");
  EXPECT_TRUE(capture.contains(LogLevel::info, "Updated config.toml schema version"));
  EXPECT_TRUE(capture.contains(LogLevel::info, "Loaded configuration"));
  // The exact listing shows that neither the upgrade nor the copy leaves a temporary file in the
  // home.
  EXPECT_EQ(home.entries(), (std::vector<std::string>{"config.toml", "config.toml.last-good"}));
}

TEST(ConfigLoader, LegacyFreeModelIsMigratedInMemoryOnly) {
  TestHome home;
  const std::string text =
      "[default_model]\nprovider = \"openrouter\"\nmodel = \"  openrouter/elephant-alpha \"\n"
      "api_key_env = \"OPENROUTER_API_KEY\"\n";
  // The text has no version key, which is what lets the migration run. The spaces inside the model
  // string are deliberate test data.
  home.write("config.toml", text);
  base::LogCapture capture;
  const KernelConfig config = load_config().value();
  // The id matches despite the spaces around it, and the `old` field in the log holds it trimmed.
  EXPECT_EQ(config.default_model.model, "nvidia/nemotron-3-super-120b-a12b:free");
  EXPECT_EQ(field_of(capture,
                     "Migrating legacy OpenRouter default model to current bundled default", "old"),
            "openrouter/elephant-alpha");
  // The version line is added; the user's lines stay as written.
  EXPECT_EQ(home.read("config.toml"), "config_schema_version = 1\n" + text);
  // The version now reads as 1: the id on disk stays as it is.
  EXPECT_EQ(load_config().value().default_model.model, "  openrouter/elephant-alpha ");
}

TEST(ConfigLoader, SchemaVersionDecidesWhetherTheModelIsMigrated) {
  TestHome home;
  struct Case {
    std::string text;
    std::string model;
    std::uint32_t version;
  };
  // Version 1 keeps its model. The second row has no version and spells the provider `OpenRouter`:
  // its model also stays, while its version rises to 1. Version 2 is newer than the loader knows,
  // so even `elephant-alpha` stays and the number is not lowered.
  const std::vector<Case> cases = {
      {"config_schema_version = 1\n[default_model]\nprovider = \"openrouter\"\n"
       "model = \"google/gemini-2.5-flash\"\n",
       "google/gemini-2.5-flash", 1},
      {"[default_model]\nprovider = \"OpenRouter\"\nmodel = \"google/gemini-2.5-flash\"\n",
       "google/gemini-2.5-flash", 1},
      {"config_schema_version = 2\n[default_model]\nprovider = \"openrouter\"\n"
       "model = \"elephant-alpha\"\n",
       "elephant-alpha", 2},
  };
  for (const auto& c : cases) {
    home.write("config.toml", c.text);
    const KernelConfig config = load_config().value();
    EXPECT_EQ(config.default_model.model, c.model) << c.text;
    EXPECT_EQ(config.config_schema_version, c.version) << c.text;
  }
  // The version 2 file from the last row is still on disk, and this load reads it once more under
  // a capture. That row must stay last for the checks below to hold.
  base::LogCapture capture;
  ASSERT_TRUE(load_config());
  EXPECT_TRUE(capture.contains(
      LogLevel::warn,
      "config.toml schema version is newer than this binary; newer keys may be ignored"));
  EXPECT_EQ(home.read("config.toml"), cases.back().text) << "a newer file is never written";
}

TEST(ConfigLoader, KeysUnderApiMoveToTheRootUnlessAlreadyThere) {
  TestHome home;
  home.write("config.toml",
             "config_schema_version = 1\napi_listen = \"127.0.0.1:1\"\n"
             "[api]\napi_listen = \"127.0.0.1:2\"\napi_key = \"k\"\nlog_level = \"debug\"\n");
  base::LogCapture capture;
  const KernelConfig config = load_config().value();
  // Both places set api_listen, ending in :1 at the root and :2 under [api]. The root wins, so a
  // moved key never overwrites one placed correctly.
  EXPECT_EQ(config.api_listen, "127.0.0.1:1");
  EXPECT_EQ(config.api_key, "k");
  EXPECT_EQ(config.log_level, "debug");
  std::vector<std::string> moved;
  for (const auto& record : capture.records()) {
    if (record.message == "Migrating misplaced config field from [api] to root level") {
      moved.push_back(field_of(capture, record.message, "key"));
    }
  }
  // Only api_key and log_level move, which makes two events. The api_listen left under [api] must
  // not be reported as migrated.
  EXPECT_EQ(moved.size(), 2u);

  // `api` is a string here, not a table, so there are no keys to move. The load must still
  // succeed, and the address in it must not be taken for api_listen.
  home.write("config.toml", "config_schema_version = 1\napi = \"127.0.0.1:9\"\n");
  EXPECT_EQ(load_config().value().api_listen, defaults().api_listen);
}

// A misspelt section reads as absent and its settings give way to defaults without a word (a
// [defualt_model] lets a cloud model be detected from the environment): each section and key
// that no setting reads is named, in the log and for the health report; spellings the reader
// takes (an alias, the keys under [api], a map's own keys) are not.
TEST(ConfigLoader, SectionsAndKeysNoSettingReadsAreNamed) {
  TestHome home;
  home.write("config.toml",
             "config_schema_version = 1\nlisten_addr = \"127.0.0.1:7\"\nlog_levle = \"debug\"\n"
             "[defualt_model]\nprovider = \"ollama\"\n"
             "[default_model]\nprovider = \"ollama\"\nmodel = \"m\"\ntemprature = 0.2\n"
             "[api]\napi_key = \"k\"\nport = 1\n"
             "[provider_urls]\nollama = \"http://127.0.0.1:11434\"\n"
             "[terminal.agent_write]\nmdoe = \"propose\"\n"
             "[memory.extra]\nx = 1\n");
  base::LogCapture capture;
  const KernelConfig config = load_config().value();
  EXPECT_EQ(config.api_listen, "127.0.0.1:7");
  // The order is that of the dotted paths: api.port, default_model.temprature, defualt_model,
  // log_levle, memory.extra, terminal.agent_write.mdoe. An unknown section is named once, so
  // `provider` under [defualt_model] and `x` under [memory.extra] get no lines of their own.
  const std::vector<std::string> expected = {
      "Unknown key `port` in [api] of config.toml is ignored",
      "Unknown key `temprature` in [default_model] of config.toml is ignored",
      "Unknown section [defualt_model] in config.toml is ignored",
      "Unknown key `log_levle` in config.toml is ignored",
      "Unknown section [memory.extra] in config.toml is ignored",
      "Unknown key `mdoe` in [terminal.agent_write] of config.toml is ignored",
  };
  EXPECT_EQ(config_key_warnings(), expected);
  for (const auto& text : expected) {
    EXPECT_TRUE(capture.contains(LogLevel::warn, "Config: " + text)) << text;
  }

  // Each load replaces the list. The steps go from six names to none, then to one, then to none
  // for a missing file, so names left over from an earlier load would show at either empty check.
  home.write("config.toml", "config_schema_version = 1\n[default_model]\nprovider = \"x\"\n");
  ASSERT_TRUE(load_config());
  EXPECT_TRUE(config_key_warnings().empty()) << "a file with only known keys names none";
  home.write("config.toml", "bogus = 1\n");
  ASSERT_TRUE(load_config());
  EXPECT_EQ(config_key_warnings().size(), 1u);
  std::filesystem::remove(home.config_path());
  ASSERT_TRUE(load_config());
  EXPECT_TRUE(config_key_warnings().empty()) << "no file, nothing unread";
}

TEST(ConfigLoader, IncludeFailureFallsBackToTheRootFileAlone) {
  TestHome home;
  // The array is never closed, so the included file cannot be parsed while the root file itself is
  // sound.
  home.write("extra.toml", "log_level = [\n");
  home.write("config.toml",
             "config_schema_version = 1\ninclude = [\"extra.toml\"]\nlanguage = \"de\"\n");
  base::LogCapture capture;
  const KernelConfig config = load_config().value();
  EXPECT_EQ(config.language, "de");
  // The list is emptied although the file names an include, so the configuration does not claim a
  // merge that did not happen.
  EXPECT_TRUE(config.include.empty());
  EXPECT_TRUE(
      capture.contains(LogLevel::warn, "Config include resolution failed, using root config only"));

  home.write("extra.toml", "language = \"fr\"\nlog_level = \"debug\"\n");
  const KernelConfig merged = load_config().value();
  // The root sets language to "de" and the include to "fr": the including file wins. log_level
  // stands only in the include, so it comes from there.
  EXPECT_EQ(merged.language, "de");
  EXPECT_EQ(merged.log_level, "debug");
  EXPECT_TRUE(merged.include.empty());
}

TEST(ConfigLoader, RepairIsPersistedBeforeTheFileIsRead) {
  TestHome home;
  // The array on the `env` line is already complete, so the `"B=2",` and `]` after it are not
  // valid TOML. Unless they are removed before parsing, this load has no usable file.
  home.write("config.toml",
             "config_schema_version = 1\n[[mcp_servers]]\nname = \"fs\"\nenv = [\"A=1\"]\n"
             "\"B=2\",\n]\ntransport = { type = \"http\", url = \"http://127.0.0.1:1\" }\n");
  base::LogCapture capture;
  const KernelConfig config = load_config().value();
  // `transport` stands after the leftovers, so a server that loads shows the repair took out those
  // two lines and not the rest of the block.
  ASSERT_EQ(config.mcp_servers.size(), 1u);
  EXPECT_EQ(home.read("config.toml"),
            "config_schema_version = 1\n[[mcp_servers]]\nname = \"fs\"\nenv = [\"A=1\"]\n"
            "transport = { type = \"http\", url = \"http://127.0.0.1:1\" }\n");
  EXPECT_TRUE(capture.contains(LogLevel::info, "Repaired stale MCP env array fragments"));
}

TEST(ConfigLoader, SecuritySectionOverridesTheExecPolicyGuards) {
  TestHome home;
  // shell_path_guard is set in both sections, to "off" and to "enforce", and [security] must win
  // wherever it stands in the file. The prefix list holds an empty string and a duplicate: the
  // first is dropped and the second collapsed, so three entries become one.
  home.write("config.toml",
             "config_schema_version = 1\n[security]\nshell_path_guard = \"off\"\n"
             "extra_allowed_path_prefixes = [\"\", \"/opt/tools\", \"/opt/tools\"]\n"
             "[exec_policy]\nshell_path_guard = \"enforce\"\n");
  const KernelConfig config = load_config().value();
  EXPECT_EQ(config.exec_policy.shell_path_guard, types::ShellPathGuardMode::Off);
  // Neither section sets this guard, so the merge must leave it at its default.
  EXPECT_EQ(config.exec_policy.shell_pid_guard, defaults().exec_policy.shell_pid_guard);
  EXPECT_EQ(config.exec_policy.extra_allowed_path_prefixes, std::vector<std::string>{"/opt/tools"});
}

TEST(ConfigLoader, FirstRunDefaultModel) {
  KernelConfig config = defaults();
  config.default_model.base_url = "http://x";
  // Works on the configuration in memory, with no home or file involved. The base_url set above
  // belongs to no provider chosen here and has to be cleared, or requests for the new provider
  // would go to the old address.
  fill_default_model(config);
  EXPECT_EQ(config.default_model.provider, "openrouter");
  EXPECT_EQ(config.default_model.model, "nvidia/nemotron-3-super-120b-a12b:free");
  EXPECT_EQ(config.default_model.api_key_env, "OPENROUTER_API_KEY");
  EXPECT_FALSE(config.default_model.base_url);
  ASSERT_EQ(config.fallback_providers.size(), 1u);
  EXPECT_EQ(config.fallback_providers[0].model, "meta-llama/llama-3.1-8b-instruct:free");
  // Empty, unlike the OPENROUTER_API_KEY of the main model, so an equal value in both places would
  // fail here.
  EXPECT_EQ(config.fallback_providers[0].api_key_env, "");
}

}  // namespace
}  // namespace velmiros::kernel
