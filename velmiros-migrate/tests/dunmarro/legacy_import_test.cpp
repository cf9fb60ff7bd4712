// The import of a home in the older YAML layout, written by the test: channel files, config.yaml,
// agent folders (one unreadable, one linked), memory files, a workspace and skills; the same home
// as a dry run; and the scan and detection of homes. The written TOML is read back by Python's
// tomllib.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "velmiros/migrate/dunmarro/migration.hpp"
#include "velmiros/test_support/hostile_files.hpp"
#include "velmiros/test_support/test_dir.hpp"
#include "velmiros/types/config/legacy_yaml_records.hpp"

namespace velmiros::migrate {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;

// The import's limit on one file (import_steps.hpp, private to the library).
constexpr std::uint64_t kMaxImportedFileBytesForTest = 16ull << 20;

// Takes the bytes in binary mode, so that line ends are compared as they were written. A file that
// cannot be opened gives an empty string, not an error.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a Python expression over the file (sys.argv[1]) gives, as JSON with sorted keys.
std::string python_json(const std::string& expression, const fs::path& file) {
  // The expression stands inside a single-quoted shell word, so its own strings must use double
  // quotes and it may hold no single quote; the same goes for the path. Standard error is joined
  // to the output, so a Python failure comes back as text and shows up in the failed comparison.
  // One import line serves both formats, so the yaml module is needed even for a TOML file.
  const std::string command =
      "/usr/bin/python3 -c 'import json,sys,tomllib,yaml;"
      "print(json.dumps(" +
      expression + ",sort_keys=True))' '" + file.string() + "' 2>&1";
  std::string out;
  // Reads until the pipe gives no more bytes. If the shell cannot be started, the result is an
  // empty string, which matches none of the expected texts.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// What Python's TOML reader makes of a file.
std::string toml_as_json(const fs::path& file) {
  // tomllib takes a file opened in binary mode. The result ends with the line break that print
  // adds, which is why the expected texts below end with one too.
  return python_json("tomllib.load(open(sys.argv[1],\"rb\"))", file);
}

// Shared by the import test and the scan test: a file added or changed here alters the expected
// lists of both. The entries come in contrasting pairs, such as an agent that parses and one that
// does not, or a memory file with text and one of blanks.
void write_legacy_home(const fs::path& home) {
  // The provider's name is written Claude here and is expected as anthropic in the TOML. The
  // temperature and the agents mapping have no counterpart there, and must not make the reader
  // refuse the file.
  write_file(home / "config.yaml",
             "provider: Claude\nmodel: claude-opus\nbase_url: https://relay.example\n"
             "temperature: 0.3\nmemory:\n  decay_rate: 0.2\nagents: {ignored: true}\n");
  write_file(home / "messaging" / "telegram.yaml", "bot_token_env: TG\nallowed_users: [ann]\n");
  // The import calls this channel teams, while the scan lists it under the file's own name,
  // msteams. Its content matches no setting, so the section ends up with just its password
  // variable.
  write_file(home / "messaging" / "msteams.yaml", "anything: [1, 2]\n");
  write_file(home / "messaging" / "imessage.yaml", "");
  // The three tools take three paths: read becomes file_read, shell_exec keeps its name and also
  // brings the shell capability, and teleport is dropped with a warning. The quotes, line break
  // and backslash in the name and the prompt test the escaping of the TOML writer.
  write_file(home / "agents" / "writer" / "agent.yaml",
             "name: \"Quill \\\"the\\\" writer\"\ndescription: Writes\ntools: [read, shell_exec, "
             "teleport]\ntags: [a, b]\nsystem_prompt: \"line one\\nline \\\"two\\\" \\\\ end\"\n");
  write_file(home / "agents" / "writer" / "MEMORY.md", "  remember this  \n");
  write_file(home / "agents" / "writer" / "workspace" / "a.txt", "a");
  write_file(home / "agents" / "writer" / "workspace" / "deep" / "er" / "b.txt", "b");
  write_file(home / "agents" / "broken" / "agent.yaml", "name: [unclosed\n");
  write_file(home / "agents" / "local" / "agent.yaml", "provider: ollama\ntool_profile: coding\n");
  // Blanks alone count as no memory for the import, which writes no imported_memory.md. The scan
  // goes by the file and still reports memory for this agent.
  write_file(home / "agents" / "local" / "MEMORY.md", " \n\n");
  // Two skills share one folder name under different parents, so both must appear in the lists.
  // The plain file notes.txt beside them is no skill folder and leaves no trace in the report or
  // the scan.
  write_file(home / "skills" / "custom" / "shared" / "SKILL.md", "x");
  write_file(home / "skills" / "community" / "shared" / "package.json", "{}");
  write_file(home / "skills" / "community" / "shared" / "index.ts", "");
  write_file(home / "skills" / "custom" / "notes.txt", "not a skill");
}

TEST(LegacyImportTest, AnOlderHomeIsImportedWithItsReportAndTheSameReportInADryRun) {
  test_support::TestDir dir;
  const fs::path home = dir.path() / "foreign";
  const fs::path target = dir.path() / "target";
  write_legacy_home(home);
  // An agent folder that is a link leads out of the foreign home: it is passed over.
  write_file(dir.path() / "elsewhere" / "agent.yaml", "name: outsider\n");
  // The link points at a folder with an agent.yaml that parses, so its absence from the results
  // comes from its being a link and not from bad content.
  fs::create_directory_symlink(dir.path() / "elsewhere", home / "agents" / "linked");

  // The dry run has to come first: the check that it leaves no target folder would mean nothing
  // once the real import has created one.
  auto dry = migrate({.source_dir = home, .target_dir = target, .dry_run = true});
  ASSERT_TRUE(dry) << dry.error().text();
  EXPECT_FALSE(fs::exists(target));
  auto report = migrate({.source_dir = home, .target_dir = target});
  ASSERT_TRUE(report) << report.error().text();

  auto row = [](const MigrateItem& i) {
    return std::string(display_migrate_report_item_kind(i.kind)) + " " + i.name;
  };
  // A multiset leaves the order open here but still counts a row that appears twice. The workspace
  // row counts files at any depth: a.txt and deep/er/b.txt make 2.
  std::multiset<std::string> imported;
  for (const auto& item : report->imported) imported.insert(row(item));
  EXPECT_EQ(imported,
            (std::multiset<std::string>{"Channel telegram", "Channel teams", "Config config.yaml",
                                        "Agent writer", "Agent local", "Memory writer/MEMORY.md",
                                        "Session writer/workspace (2 files)"}));
  // Equal sizes are required before the loop, which indexes both lists by the same position. The
  // dry run must therefore give the same items in the same order, with the same destinations.
  ASSERT_EQ(dry->imported.size(), report->imported.size());
  for (std::size_t i = 0; i < report->imported.size(); ++i) {
    EXPECT_EQ(row(dry->imported[i]), row(report->imported[i]));
    EXPECT_EQ(dry->imported[i].destination, report->imported[i].destination);
  }
  EXPECT_EQ(dry->skipped.size(), report->skipped.size());
  EXPECT_EQ(dry->warnings, report->warnings);

  // The order is part of the expectation: channels, then agents, then skills, with the community
  // folder before the custom one. For the broken agent just the start is compared, since the rest
  // is the YAML parser's own message.
  std::vector<std::string> skipped;
  for (const auto& item : report->skipped) skipped.push_back(item.name + ": " + item.reason);
  ASSERT_EQ(skipped.size(), 4U);
  EXPECT_EQ(skipped[0],
            "imessage: macOS-only channel \u2014 requires manual setup on the target Mac");
  EXPECT_TRUE(skipped[1].starts_with("broken: Failed to parse agent: broken: ")) << skipped[1];
  EXPECT_EQ(skipped[2],
            "shared: Node.js skill \u2014 run with `marlquin skill install` after migration");
  EXPECT_EQ(skipped[3], "shared: Unknown skill format");
  EXPECT_NE(std::find(report->warnings.begin(), report->warnings.end(),
                      "Agent 'writer': tool 'teleport' has no Marlquin equivalent and was skipped"),
            report->warnings.end());

  EXPECT_EQ(toml_as_json(target / "config.toml"),
            R"({"channels": {"teams": {"app_password_env": "TEAMS_APP_PASSWORD"}, )"
            R"("telegram": {"allowed_users": ["ann"], "bot_token_env": "TG"}}, )"
            R"("default_model": {"api_key_env": "ANTHROPIC_API_KEY", "base_url": )"
            R"("https://relay.example", "model": "claude-opus", "provider": "anthropic"}, )"
            R"("memory": {"decay_rate": 0.2}})"
            "\n");
  // The writer names no provider or model and gets the default pair, not the claude-opus of
  // config.yaml. The prompt gains a final line break that the YAML value does not have.
  EXPECT_EQ(toml_as_json(target / "agents" / "writer" / "agent.toml"),
            R"({"author": "marlquin", "capabilities": {"memory_read": ["*"], "memory_write": )"
            R"(["self.*"], "shell": ["*"], "tools": ["file_read", "shell_exec"]}, "description": )"
            R"("Writes", "model": {"api_key_env": "ANTHROPIC_API_KEY", "model": )"
            R"("claude-sonnet-4-20250514", "provider": "anthropic", "system_prompt": )"
            R"("line one\nline \"two\" \\ end\n"}, "module": "builtin:chat", "name": )"
            R"("Quill \"the\" writer", "tags": ["a", "b"], "version": "0.1.0"})"
            "\n");
  // An agent on ollama needs no key, so its manifest must not name a key variable.
  const std::string local = read(target / "agents" / "local" / "agent.toml");
  EXPECT_EQ(local.find("api_key_env"), std::string::npos) << local;
  // The memory text is carried over untrimmed, although blanks decide whether there is anything to
  // carry over.
  EXPECT_EQ(read(target / "agents" / "writer" / "imported_memory.md"), "  remember this  \n");
  EXPECT_FALSE(fs::exists(target / "agents" / "local" / "imported_memory.md"));
  EXPECT_FALSE(fs::exists(target / "agents" / "linked"));
  EXPECT_EQ(read(target / "agents" / "writer" / "workspace" / "deep" / "er" / "b.txt"), "b");
  EXPECT_TRUE(read(target / "migration_report.md")
                  .starts_with("# Migration Report: Dunmarro -> Marlquin\n"));
  // The TOML reader above proves the values but hides layout, so the text is compared as well. The
  // header holds the date of the run: its fixed start is checked alone, and the exact comparison
  // begins after the first blank line.
  const std::string config = read(target / "config.toml");
  EXPECT_TRUE(
      config.starts_with("# Marlquin Agent OS configuration\n# Migrated from Dunmarro on "));
  // The sections in their fixed order, the channel sections by kind in byte order.
  EXPECT_EQ(config.substr(config.find("\n\n") + 2),
            "[default_model]\nprovider = \"anthropic\"\nmodel = \"claude-opus\"\n"
            "api_key_env = \"ANTHROPIC_API_KEY\"\nbase_url = \"https://relay.example\"\n\n"
            "[memory]\ndecay_rate = 0.2\n\n"
            "[channels.teams]\napp_password_env = \"TEAMS_APP_PASSWORD\"\n\n"
            "[channels.telegram]\nallowed_users = [\"ann\"]\nbot_token_env = \"TG\"\n");
}

// The rate is held in single precision. Widened to double, 0.05 would print as
// 0.05000000074505806, so the writer has to pick the shortest digits that still lead back to the
// same float.
TEST(LegacyImportTest, TheDecayRateIsWrittenAsItsShortestSinglePrecisionText) {
  struct Case {
    const char* yaml;
    const char* written;
  };
  // The nearest float to 123456789 is 123456792, and 12345679 is the shortest run of digits that
  // identifies it; filled up with a zero, that gives 123456790.0. Whole numbers get a .0 so that
  // TOML reads them as floats, 1e-7 is spelled out without an exponent, and negative zero keeps
  // its sign.
  const Case cases[] = {
      {"0.05", "0.05"},      {"1", "1.0"},      {".nan", "nan"},
      {"-0.0", "-0.0"},      {"-.inf", "-inf"}, {"123456789", "123456790.0"},
      {"1e-7", "0.0000001"},
  };
  for (const auto& c : cases) {
    test_support::TestDir dir;
    write_file(dir.path() / "s" / "config.yaml",
               std::string("memory: {decay_rate: ") + c.yaml + "}\n");
    auto report = migrate({.source_dir = dir.path() / "s", .target_dir = dir.path() / "t"});
    ASSERT_TRUE(report) << c.yaml << ": " << report.error().text();
    const std::string config = read(dir.path() / "t" / "config.toml");
    // The line break after the value closes the match: a longer number that merely begins with the
    // expected digits would not be found.
    EXPECT_NE(config.find(std::string("[memory]\ndecay_rate = ") + c.written + "\n"),
              std::string::npos)
        << c.yaml << ":\n"
        << config;
  }
}

TEST(LegacyYamlTest, AgentFilesReadAsAnIndependentYamlReaderReadsThem) {
  test_support::TestDir dir;
  const fs::path file = dir.path() / "agent.yaml";
  // One file gathers the YAML forms that are easy to misread. The doubled quote gives Single
  // 'quoted', which the alias repeats as the model; the folded block joins to one line, the
  // literal block keeps its inner indent, and the backslash escape becomes a real tab. The key
  // extra belongs to no field of the record and has to be passed over with all it nests.
  write_file(file, R"(# an agent
name: &n 'Single ''quoted'''
description: >
  folded
  text
system_prompt: |
  literal
    kept
model: *n
provider: "tab\there"
tools: [read, "shell_exec", 'x y']
tags:
  - a
  - b # comment
extra: {deep: [1, {more: true}]}
)");
  std::ifstream in(file);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto agent = types::read_legacy_yaml_agent(text);
  ASSERT_TRUE(agent) << agent.error().message;
  // The optional fields fall back to an empty string, so a field the reader missed differs from
  // the oracle's text and fails the comparison instead of being left out of it.
  nlohmann::json ours{{"name", agent->name},
                      {"description", agent->description},
                      {"system_prompt", agent->system_prompt.value_or("")},
                      {"model", agent->model.value_or("")},
                      {"provider", agent->provider.value_or("")},
                      {"tools", agent->tools},
                      {"tags", agent->tags}};
  // The key extra is dropped because the record has no place for it. Comparing parsed JSON and not
  // text makes key order and spacing irrelevant.
  const std::string oracle = python_json(
      "{k: v for k, v in yaml.safe_load(open(sys.argv[1])).items() if k != \"extra\"}", file);
  EXPECT_EQ(nlohmann::json::parse(oracle), ours) << oracle;
}

TEST(LegacyYamlTest, AliasesAreNeverExpandedWhileReading) {
  // Nine levels of ten aliases each stand for a billion leaves; a record never walks them.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Level 1 becomes a1: &a1 [*a0, *a0, ...] with ten entries, and so on up to a8. The text grows
  // by one short line a level, while the leaves it stands for grow tenfold: 10 for a0, 1000000000
  // for a8.
  for (int level = 1; level < 9; ++level) {
    const std::string previous = "*a" + std::to_string(level - 1);
    bomb += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [";
    for (int i = 0; i < 10; ++i) bomb += (i ? ", " : "") + previous;
    bomb += "]\n";
  }
  const auto started = std::chrono::steady_clock::now();
  // Here the nested lists sit under keys the record does not have, so they are passed over and the
  // name after them is still read.
  auto skipped = types::read_legacy_yaml_agent(bomb + "name: ok\n");
  ASSERT_TRUE(skipped) << skipped.error().message;
  EXPECT_EQ(skipped->name, "ok");
  // Now a field that is read points at the top level. Its first entry is itself a list where a
  // string is due, so the reader can refuse at once without going down to the leaves.
  auto listed = types::read_legacy_yaml_agent(bomb + "tools: *a8\n");
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().message.ends_with("expected a string")) << listed.error().message;
  // The clock covers both reads. The bound is wide enough for a slow machine, yet far too short
  // for walking a billion leaves.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(Json5ImportTest, ForeignPathsStayInsideTheSourceHomeAndSecretsStayOnOneLine) {
  test_support::TestDir dir;
  const fs::path home = dir.path() / "foreign";
  // The folder that authDir leads to really exists and holds a file, so the refusal below comes
  // from its place outside the home and not from its being missing.
  write_file(dir.path() / "outside" / "creds.json", "{}");
  // The doubled backslash leaves an escape for the JSON5 reader, which turns it into a real line
  // break inside the token. In secrets.env, where an entry takes one line, such a value cannot be
  // written.
  write_file(home / "dunmarro.json",
             "{channels: {googleChat: {serviceAccountFile: '/etc/hostname'}, whatsapp: {authDir: "
             "'../outside'}, discord: {token: 'two\\nlines'}}}");
  auto report = migrate({.source_dir = home, .target_dir = dir.path() / "target"});
  ASSERT_TRUE(report) << report.error().text();
  // The channels still count as imported although their secrets or files were left behind; the
  // warnings tell what is missing. Both lists follow the importer's own channel order, not that of
  // the source, where googleChat comes first.
  std::vector<std::string> imported;
  for (const auto& item : report->imported) imported.push_back(item.name);
  EXPECT_EQ(imported,
            (std::vector<std::string>{"discord", "whatsapp", "google_chat", "dunmarro.json"}));
  EXPECT_EQ(report->warnings,
            (std::vector<std::string>{
                "Failed to write DISCORD_BOT_TOKEN to secrets.env: the value holds a line break",
                "WhatsApp credentials folder ../outside lies outside the source folder and was "
                "not copied",
                "Google Chat service-account file /etc/hostname lies outside the source folder "
                "and was not copied",
                "No agents section found in dunmarro.json"}));
  EXPECT_FALSE(fs::exists(dir.path() / "target" / "credentials"));
  EXPECT_FALSE(fs::exists(dir.path() / "target" / "secrets.env"));
}

TEST(Json5ImportTest, ASecretGivenAsAnEnvironmentReferenceNamesItsVariableAndIsNotCopied) {
  test_support::TestDir dir;
  const fs::path home = dir.path() / "foreign";
  // The four secrets cover both outcomes: two valid references, one plain value, and one that
  // looks like a reference but whose name starts with a digit.
  write_file(home / "dunmarro.json",
             "{channels: {telegram: {botToken: '${TG_TOKEN}'}, discord: {token: 'real-token'},"
             " slack: {botToken: '${1BAD}', appToken: '${SLACK_APP}'}}}");
  const fs::path target = dir.path() / "target";
  auto report = migrate({.source_dir = home, .target_dir = target});
  ASSERT_TRUE(report) << report.error().text();
  const std::string config = toml_as_json(target / "config.toml");
  // A configuration without a channels table gives null here, and the check that follows then
  // stops the test and prints what was read.
  const auto channels = nlohmann::json::parse(config, nullptr, false)["channels"];
  ASSERT_TRUE(channels.is_object()) << config;
  EXPECT_EQ(channels["telegram"]["bot_token_env"], "TG_TOKEN");
  EXPECT_EQ(channels["discord"]["bot_token_env"], "DISCORD_BOT_TOKEN");
  // Only a reference of a valid variable name counts as one.
  EXPECT_EQ(channels["slack"]["bot_token_env"], "SLACK_BOT_TOKEN");
  EXPECT_EQ(channels["slack"]["app_token_env"], "SLACK_APP");
  // The two valid references leave no line. The text with the invalid name is treated as an
  // ordinary secret and stored as it stands, under the usual Slack variable.
  EXPECT_EQ(read(target / "secrets.env"),
            "DISCORD_BOT_TOKEN=\"real-token\"\nSLACK_BOT_TOKEN=\"${1BAD}\"\n");
  EXPECT_NE(std::find(report->warnings.begin(), report->warnings.end(),
                      "Channel secret TELEGRAM_BOT_TOKEN is the environment reference "
                      "${TG_TOKEN}: the section reads the variable TG_TOKEN where the daemon "
                      "runs, and nothing was written to secrets.env"),
            report->warnings.end());
}

TEST(LegacyImportTest, RefusalsEndTheImportWithTheirErrorText) {
  struct Case {
    const char* name;
    // Prepares the source folder it is given. Null stands for the case in which that folder must
    // not exist at all.
    std::function<void(const fs::path&)> write;
    const char* error_prefix;
  };
  const Case cases[] = {
      {"missing source", nullptr, "Source directory not found: "},
      {"config.yaml not a mapping",
       [](const fs::path& h) { write_file(h / "config.yaml", "- a\n"); },
       "Failed to parse config: config.yaml: invalid type: sequence, expected struct "
       "LegacyYamlConfig at line 1 column 1"},
      {"config.yaml with a key twice",
       [](const fs::path& h) { write_file(h / "config.yaml", "model: a\nmodel: a\n"); },
       "Failed to parse config: config.yaml: duplicate field `model` at line 2 column 1"},
      {"agents is a file", [](const fs::path& h) { write_file(h / "agents", "x"); }, "IO error: "},
      {"channel file not UTF-8",
       [](const fs::path& h) { write_file(h / "messaging" / "slack.yaml", "\xff\xfe"); },
       "IO error: stream did not contain valid UTF-8"},
      {"JSON5 that does not parse",
       [](const fs::path& h) { write_file(h / "pellworn.json", "{a:"); }, "JSON5 parse error: "},
      // A file stands where the agent's folder of the target would be.
      {"JSON5 agent manifest that cannot be written",
       [](const fs::path& h) {
         // The writer reaches the target as a sibling of the source, so this path must stay in
         // step with the target_dir given to migrate below.
         write_file(h / "dunmarro.json", "{agents: {list: [{id: 'a'}, {id: 'b'}]}}");
         write_file(h.parent_path() / "target" / "agents" / "a", "x");
       },
       "IO error: "},
      {"legacy agent manifest that cannot be written",
       [](const fs::path& h) {
         write_file(h / "agents" / "a" / "agent.yaml", "name: a\n");
         write_file(h.parent_path() / "target" / "agents" / "a", "x");
       },
       "IO error: "},
  };
  for (const auto& c : cases) {
    test_support::TestDir dir;
    const fs::path home = dir.path() / "foreign";
    if (c.write) {
      fs::create_directories(home);
      c.write(home);
    }
    auto report = migrate({.source_dir = home, .target_dir = dir.path() / "target"});
    ASSERT_FALSE(report) << c.name;
    EXPECT_TRUE(report.error().text().starts_with(c.error_prefix))
        << c.name << ": " << report.error().text();
    // The report file is the mark of a finished import, so a refused one must not leave it behind,
    // even when it fails midway while writing agents.
    EXPECT_FALSE(fs::exists(dir.path() / "target" / "migration_report.md")) << c.name;
  }
  // No folders are given, and the error is still about the kind of source: that is judged before
  // the source folder is looked for.
  auto langchain = migrate({.source = MigrateSource::LangChain});
  ASSERT_FALSE(langchain);
  EXPECT_EQ(langchain.error().text(),
            "Unsupported source: LangChain migration is not yet supported. Coming soon!");
}

TEST(HomeScanTest, ScansBothLayoutsAndFindsHomesInTheirUsualPlaces) {
  test_support::TestDir dir;
  const fs::path legacy = dir.path() / "legacy";
  write_legacy_home(legacy);
  write_file(legacy / "messaging" / "email.yaml", "");
  auto scan = scan_dunmarro_home(legacy);
  EXPECT_TRUE(scan.has_config);
  std::vector<std::string> agents;
  // Packs an agent into one string, so that a wrong flag or count shows in a single comparison.
  // Agents go by their folder's name, not the name in the YAML, and the writer's count of 3
  // includes the tool that the import would drop. Sorting makes the order in which folders are
  // listed irrelevant.
  for (const auto& a : scan.agents) {
    agents.push_back(a.name + "/" + a.provider + "/" + std::to_string(a.tool_count) +
                     (a.has_memory ? "/memory" : "") + (a.has_workspace ? "/workspace" : ""));
  }
  std::sort(agents.begin(), agents.end());
  EXPECT_EQ(agents, (std::vector<std::string>{"broken//0", "local/ollama/25/memory",
                                              "writer//3/memory/workspace"}));
  EXPECT_EQ(scan.channels, (std::vector<std::string>{"telegram", "msteams", "imessage", "email"}));
  EXPECT_EQ(scan.skills, (std::vector<std::string>{"shared", "shared"}));
  EXPECT_TRUE(scan.has_memory);

  const fs::path json5 = dir.path() / "json5";
  // The agents differ in how their tools are counted: an allow list wins over the profile and
  // gives 2, an unknown profile gives 1, and an empty tools object gives 3. Among the channels, a
  // disabled or empty section still counts, while null does not.
  write_file(json5 / "dunmarro.json",
             "{agents: {defaults: {model: 'gpt/4o'}, list: [{id: 'a', tools: {allow: ['x', 'y'], "
             "profile: 'coding'}}, {id: 'b', name: '', tools: {profile: 'nonsense'}}, {id: 'c', "
             "tools: {}}]}, channels: {googleChat: {enabled: false}, zulip: {}, telegram: null}, "
             "skills: {entries: {b: 1, a: 2}}}");
  // The folder stays empty: its presence alone is enough for the agent's sessions flag.
  fs::create_directories(json5 / "sessions");
  write_file(json5 / "memory" / "a" / "MEMORY.md", "m");
  auto inventory = scan_dunmarro_home(json5);
  ASSERT_EQ(inventory.agents.size(), 3U);
  EXPECT_EQ(inventory.agents[0].provider, "openai");
  EXPECT_EQ(inventory.agents[0].model, "4o");
  EXPECT_EQ(inventory.agents[0].tool_count, 2U);
  EXPECT_TRUE(inventory.agents[0].has_memory);
  EXPECT_EQ(inventory.agents[1].name, "");
  EXPECT_EQ(inventory.agents[1].tool_count, 1U);
  EXPECT_EQ(inventory.agents[2].tool_count, 3U);
  EXPECT_TRUE(inventory.agents[2].has_sessions);
  EXPECT_EQ(inventory.channels, (std::vector<std::string>{"google_chat", "zulip"}));
  EXPECT_EQ(inventory.skills, (std::vector<std::string>{"a", "b"}));
  // The same home with a configuration of the wrong shape: it still counts as having one, but
  // nothing else is reported, not even the memory folder that is still on disk.
  write_file(json5 / "dunmarro.json", "{agents: 5}");
  auto unreadable = scan_dunmarro_home(json5);
  EXPECT_TRUE(unreadable.has_config);
  EXPECT_TRUE(unreadable.agents.empty());
  EXPECT_FALSE(unreadable.has_memory);

  // Detection: the state folder first, then the profile's folders in their order.
  const fs::path profile = dir.path() / "profile";
  // The first folder holds nothing typical of a home and must be passed over, while an entry named
  // sessions is enough for the second, even as a plain file. The third, with its memory folder,
  // shows that the earlier name wins. The last name belongs to a file, which cannot be a home.
  write_file(profile / ".dunmarro" / "unrelated.txt", "");
  write_file(profile / ".gristane" / "sessions", "");
  fs::create_directories(profile / ".fenwhile" / "memory");
  write_file(profile / ".pellworn", "a file");
  std::map<std::string, std::string> env;
  // The lookup refers to the map and does not copy it, so the changes to env below take effect
  // without building it anew. It must not outlive env.
  HomeLookup lookup{.variable = [&](std::string_view name) -> std::optional<std::string> {
                      auto it = env.find(std::string(name));
                      if (it == env.end()) return std::nullopt;
                      return it->second;
                    },
                    .profile_dir = profile};
  EXPECT_EQ(detect_dunmarro_home(lookup), profile / ".gristane");
  // A state variable that names a file is ignored, and the search goes on through the profile.
  env["DUNMARRO_STATE_DIR"] = (profile / ".pellworn").string();
  EXPECT_EQ(detect_dunmarro_home(lookup), profile / ".gristane");
  // A folder named outright by the variable is accepted even when empty, unlike the profile's
  // folders, which must show signs of a home.
  fs::create_directories(dir.path() / "empty-state");
  env["DUNMARRO_STATE_DIR"] = (dir.path() / "empty-state").string();
  EXPECT_EQ(detect_dunmarro_home(lookup), dir.path() / "empty-state");
  // A value that is not valid UTF-8 counts as unset, even when its bytes name a folder.
  const fs::path undecodable = dir.path() / "state-\xff";
  // The inner folders matter for the LOCALAPPDATA check further down: they form a home that would
  // be found there if the bytes of the path were valid.
  fs::create_directories(undecodable / "dunmarro" / "memory");
  env["DUNMARRO_STATE_DIR"] = undecodable.string();
  EXPECT_EQ(detect_dunmarro_home(lookup), profile / ".gristane");
  env.clear();
  // This variable names the parent, and the home is its dunmarro folder. The profile is moved to a
  // folder that does not exist, so that no earlier candidate can answer instead.
  env["LOCALAPPDATA"] = json5.string();
  fs::create_directories(json5 / "dunmarro" / "memory");
  lookup.profile_dir = dir.path() / "nobody";
  EXPECT_EQ(detect_dunmarro_home(lookup), json5 / "dunmarro");
  env["LOCALAPPDATA"] = undecodable.string();
  EXPECT_EQ(detect_dunmarro_home(lookup), std::nullopt);
  env.clear();
  EXPECT_EQ(detect_dunmarro_home(lookup), std::nullopt);
}

TEST(HomeScanTest, HostileFilesOfAForeignHomeAreRefusedNotRead) {
  // The readers of a home: its JSON5 configuration (scan, detection, import), the older
  // layout's config.yaml and an agent's agent.yaml.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"json5", "dunmarro.json"}, {"legacy", "config.yaml"}, {"legacy", "agents/w/agent.yaml"}};
  for (const auto& hostile : test_support::kHostileFiles) {
    if (hostile.kind == test_support::HostileFile::LinkOutside) continue;  // read like any file
    for (const auto& [layout, name] : files) {
      test_support::TestDir dir;
      const fs::path home = dir.path() / "foreign";
      // For the agent case this gives the home a readable configuration, so that the agent's file
      // is the one thing wrong with it.
      if (layout == "legacy") write_file(home / "config.yaml", "provider: Claude\n");
      // The limit is passed on so that an oversized file is measured against the import's own
      // bound, 16 << 20 = 16777216 bytes, the number the refusal text below must name.
      test_support::plant_hostile_file(home / name, hostile.kind, kMaxImportedFileBytesForTest);
      const std::string what = std::string(hostile.name) + " as " + name;
      // The scan lists an agent whose file it cannot read by its folder's name alone.
      auto scan = scan_dunmarro_home(home);
      if (name == "agents/w/agent.yaml") {
        ASSERT_EQ(scan.agents.size(), 1U) << what;
        EXPECT_EQ(scan.agents[0].provider, "") << what;
      } else {
        EXPECT_TRUE(scan.agents.empty()) << what;
      }
      auto report = migrate({.source_dir = home, .target_dir = dir.path() / "target"});
      if (name == "agents/w/agent.yaml") {
        // One agent that cannot be read is skipped with its reason; the rest goes on.
        ASSERT_TRUE(report) << what << ": " << report.error().text();
        ASSERT_EQ(report->skipped.size(), 1U) << what;
        // A pipe and a link to a device are refused by their type, whatever their size; the
        // remaining kinds must be refused for their length.
        EXPECT_NE(report->skipped[0].reason.find(
                      hostile.kind == test_support::HostileFile::NamedPipe ||
                              hostile.kind == test_support::HostileFile::LinkToDevice
                          ? "is not a regular file"
                          : "is larger than 16777216 bytes"),
                  std::string::npos)
            << what << ": " << report->skipped[0].reason;
        // The checks after this block expect the whole import to fail, which holds for the
        // configuration files but not for a single agent.
        continue;
      }
      // The refusal is the caller's input, and names the file.
      ASSERT_FALSE(report) << what;
      // The kind sets a refused file apart from other failures, and the text must begin with the
      // full path, so that the user can tell which file to look at.
      EXPECT_EQ(report.error().kind, MigrateErrorKind::RefusedFile) << what;
      EXPECT_TRUE(report.error().text().starts_with((home / name).string() + " is "))
          << what << ": " << report.error().text();
    }
  }
}

}  // namespace
}  // namespace velmiros::migrate
