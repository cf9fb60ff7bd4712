// The shared rules of the import: provider names and key variables, model references with a
// providers block, a foreign agent's tool list, channel sections and the report's Markdown.
#include "velmiros/migrate/dunmarro/import_rules.hpp"

#include <gtest/gtest.h>

#include "velmiros/migrate/dunmarro/migration.hpp"

namespace velmiros::migrate {
namespace {

// Pins the import's shared rules with small tables of inputs and expected results, without
// touching any file. The rules build on each other: a provider's name is normalized, a model
// reference is resolved to a provider, and a tool list is turned into capability grants. Many rows
// hold odd input, such as stray spaces, unusual case, empty text or values of the wrong kind, so
// that the fallback of each rule is fixed as well as its normal result. The last test compares a
// whole rendered report, which ties it to the exact wording of the renderer.
TEST(ImportRulesTest, ProviderNamesAndTheirKeyVariables) {
  // Case is ignored, but spaces are not trimmed: " claude" misses its alias and comes back as
  // given. Unknown names are only lowercased. The separators are part of an id: zhipu-coding stays
  // as it is, while codegeex gives zhipu_coding with an underscore.
  const std::pair<const char*, const char*> names[] = {{"GPT", "openai"},
                                                       {"Claude", "anthropic"},
                                                       {"Gemini", "google"},
                                                       {"KIMI", "moonshot"},
                                                       {"DashScope", "qwen"},
                                                       {"Baidu", "qianfan"},
                                                       {"ollama_cloud", "ollama-cloud"},
                                                       {"opencode_go", "opencode-go"},
                                                       {"zhipu-coding", "zhipu-coding"},
                                                       {"codegeex", "zhipu_coding"},
                                                       {"My-Provider", "my-provider"},
                                                       {" claude", " claude"},
                                                       {"", ""}};
  for (const auto& [given, id] : names) EXPECT_EQ(normalize_provider_name(given), id) << given;
  // This lookup does not normalize its input. The id ollama has an empty variable, while Ollama
  // misses that entry and gets a name built from its capitals, OLLAMA_API_KEY. A built name keeps
  // its hyphen, as in CLAUDE-CODE_API_KEY, whereas opencode-go gives an underscore.
  const std::pair<const char*, const char*> keys[] = {{"ollama", ""},
                                                      {"qwen", "DASHSCOPE_API_KEY"},
                                                      {"huggingface", "HF_API_KEY"},
                                                      {"replicate", "REPLICATE_API_TOKEN"},
                                                      {"github-copilot", "GITHUB_TOKEN"},
                                                      {"Ollama", "OLLAMA_API_KEY"},
                                                      {"claude-code", "CLAUDE-CODE_API_KEY"},
                                                      {"opencode-go", "OPENCODE_GO_API_KEY"},
                                                      {"", "_API_KEY"}};
  for (const auto& [provider, variable] : keys) {
    EXPECT_EQ(api_key_env_for_provider(provider), variable) << provider;
  }
}

TEST(ImportRulesTest, ModelReferencesResolveThroughTheProvidersBlock) {
  JsonMap providers;
  // The block is filed under the alias claude and its address has spaces around it; the row
  // anthropic/x expects it to be found all the same, with the address trimmed.
  providers.emplace(
      "claude", JsonValue(document::Table{{"baseUrl", JsonValue("  https://proxy.example/v1 ")}}));
  // The key is spelled baseurl here, and the address must still be read.
  providers.emplace("kimicode",
                    JsonValue(document::Table{{"baseurl", JsonValue("https://k.example")}}));
  // The api word decides the provider: openrouter/m comes out as anthropic, whatever the case of
  // the word.
  providers.emplace("openrouter",
                    JsonValue(document::Table{{"api", JsonValue("Anthropic-Messages")}}));
  // A number is no address, so the row mystery/m expects no base_url, and the provider becomes
  // openai.
  providers.emplace("mystery", JsonValue(document::Table{{"baseUrl", JsonValue(5)}}));
  // An entry that is not a table leaves the reference as it would be without a block: text/m stays
  // with the provider text.
  providers.emplace("text", JsonValue("not a block"));
  struct Case {
    const char* reference;
    bool with_map;
    const char* provider;
    const char* model;
    const char* base_url;  // "" for none
  };
  // The split is at the first slash, so a/b/c gives the provider a and the model b/c, and GPT/
  // gives an empty model. A bare claude name resolves to anthropic but takes no address, although
  // the map has a claude block.
  const Case cases[] = {
      {"claude-sonnet-4-20250514", true, "anthropic", "claude-sonnet-4-20250514", ""},
      {"a/b/c", false, "a", "b/c", ""},
      {"GPT/", false, "openai", "", ""},
      {"anthropic/x", true, "anthropic", "x", "https://proxy.example/v1"},
      {"kimicode/k2", true, "kimicode", "k2", "https://k.example"},
      {"openrouter/m", true, "anthropic", "m", ""},
      {"mystery/m", true, "openai", "m", ""},
      {"text/m", true, "text", "m", ""},
  };
  for (const auto& c : cases) {
    auto r = resolve_model_ref(c.reference, c.with_map ? &providers : nullptr);
    EXPECT_EQ(r.provider, c.provider) << c.reference;
    EXPECT_EQ(r.model, c.model) << c.reference;
    // An absent address and an empty one look the same in this check.
    EXPECT_EQ(r.base_url.value_or(""), c.base_url) << c.reference;
  }
}

TEST(ImportRulesTest, ToolListsOfAForeignAgent) {
  // Sets the allow member alone, so each call below tests one shape of that value.
  auto tools = [](JsonValue allow) {
    DunmarroAgentTools t;
    t.allow = std::move(allow);
    return std::optional<DunmarroAgentTools>(t);
  };
  auto listed = agent_tool_list(
      tools(JsonValue(document::Array{JsonValue("read"), JsonValue("file_read"), JsonValue(3),
                                      JsonValue("teleport"), JsonValue("*")})),
      nullptr);
  // The alias read and the name file_read both give file_read, and the duplicate stays. The number
  // 3 lands in neither list.
  EXPECT_EQ(listed.tools, (std::vector<std::string>{"file_read", "file_read"}));
  // A star in an allow list counts as an unknown name and does not grant everything; the star
  // comes from a profile, as checked further down.
  EXPECT_EQ(listed.unmapped, (std::vector<std::string>{"teleport", "*"}));
  // An object gives its names, whatever their values; an empty list stays empty.
  auto object =
      agent_tool_list(tools(JsonValue(document::Table{{"web_fetch", JsonValue(false)}})), nullptr);
  EXPECT_EQ(object.tools, std::vector<std::string>{"web_fetch"});
  // The grant follows from the tool's name: web_fetch opens the network to every host.
  EXPECT_EQ(capability_grants_for_tools(object.tools).network, std::vector<std::string>{"*"});
  EXPECT_TRUE(agent_tool_list(tools(JsonValue(document::Array{})), nullptr).tools.empty());
  DunmarroAgentTools profile;
  profile.profile = JsonValue("Coding");
  EXPECT_EQ(agent_tool_list(profile, nullptr).tools, std::vector<std::string>{"*"});
  auto grants = capability_grants_for_tools({"*"});
  EXPECT_TRUE(grants.agent_spawn);
  EXPECT_EQ(grants.shell, std::vector<std::string>{"*"});
  // No tools anywhere: the three defaults; defaults naming only unknown tools: the same.
  const std::vector<std::string> three{"file_read", "file_list", "web_fetch"};
  EXPECT_EQ(agent_tool_list(std::nullopt, nullptr).tools, three);
  DunmarroAgentDefaults defaults;
  // The allow value is a single string here, not an array. Its only name is unknown, so nothing
  // usable is left and the three defaults step in.
  defaults.tools = DunmarroAgentTools{.allow = JsonValue("teleport")};
  EXPECT_EQ(agent_tool_list(std::nullopt, &defaults).tools, three);
}

TEST(ImportRulesTest, ChannelSectionsTranslateThePolicyWords) {
  using document::Value;
  struct Case {
    std::optional<std::string> dm, group;
    const char* dm_written;
    const char* group_written;
  };
  // The words ignore case but must otherwise match exactly: allow-list with a hyphen and disabled
  // with a leading space are not recognized. Each side has its own words too, so Pairing means
  // ignore for direct messages but nothing for groups. What is not recognized becomes respond for
  // direct messages and all for groups.
  const Case cases[] = {
      {"Pairing", "Pairing", "ignore", "all"},
      {"ALLOWLIST", "mention", "allowed_only", "mention_only"},
      {"allow-list", " disabled", "respond", "all"},
      {"mention", "disabled", "respond", "ignore"},
  };
  for (const auto& c : cases) {
    // The fields arrive unsorted and with b twice. The section must hold a, then b with the later
    // value 3, then the overrides table, which makes three entries.
    Value section =
        build_channel_section({{"b", Value(1)}, {"a", Value(2)}, {"b", Value(3)}}, c.dm, c.group);
    const auto& table = section.as_table();
    // An assertion that stops the test, since the next lines index into the table.
    ASSERT_EQ(table.size(), 3U);
    EXPECT_EQ(table[0].first, "a");
    EXPECT_EQ(table[1].second.as_integer(), 3);
    EXPECT_EQ(section.find("overrides")->find("dm_policy")->as_string(), c.dm_written) << *c.dm;
    EXPECT_EQ(section.find("overrides")->find("group_policy")->as_string(), c.group_written)
        << *c.group;
  }
  // With neither policy given, no overrides table is built, so a field that happens to have that
  // name is not replaced by one.
  EXPECT_FALSE(build_channel_section({{"overrides", Value(1)}}, std::nullopt, std::nullopt)
                   .find("overrides")
                   ->is_table());
}

TEST(MigrationReportTest, RendersTheReportWithItsCellsEscaped) {
  // The source is not set, so the title expected below also fixes the default name that the record
  // carries.
  MigrationReport report;
  report.dry_run = true;
  // The bar is in both the name and the path, so both cells have to escape it.
  report.imported.push_back({MigrateReportItemKind::Agent, "a|b", "/t/agents/a|b/agent.toml"});
  report.skipped.push_back({MigrateReportItemKind::Channel, "zulip", "line one\nline two"});
  report.warnings.push_back("careful");
  report.config_set = {"channels.telegram.bot_token_env"};
  report.config_kept = {"default_model.provider"};
  report.target_dir = "/t";
  // The whole text is compared at once, which also fixes the order of the sections and the blank
  // lines between them. In the expected cells a doubled backslash is one character of output.
  EXPECT_EQ(render_migration_report(report),
            "# Migration Report: Dunmarro -> Marlquin (Dry Run)\n\n"
            "## Summary\n\n- Imported: 1 items\n- Skipped: 1 items\n- Warnings: 1\n\n"
            "## Imported\n\n| Type | Name | Destination |\n|------|------|-------------|\n"
            "| Agent | a\\|b | /t/agents/a\\|b/agent.toml |\n\n"
            "## Skipped\n\n| Type | Name | Reason |\n|------|------|--------|\n"
            "| Channel | zulip | line one\\nline two |\n\n"
            "## Warnings\n\n- careful\n\n"
            "## Configuration\n\n"
            "Set in config.toml:\n\n- `channels.telegram.bot_token_env`\n\n"
            "Kept as your config.toml had them:\n\n- `default_model.provider`\n\n"
            "## Next Steps\n\n"
            "1. Review the imported agent manifests in `/t/agents`\n"
            "2. Review `/t/secrets.env` \u2014 verify tokens were migrated correctly\n"
            "3. Set any remaining API keys referenced in `/t/config.toml`\n"
            "4. Restart the daemon on `/t`: stop it (Ctrl-C) and run `velmiros start` (set "
            "`VELMIROS_HOME` to that folder when it is not `~/.velmiros`)\n"
            "5. Check your agents on the dashboard's Agents page, or with `GET /api/agents`\n");
  EXPECT_EQ((MigrateError{MigrateErrorKind::UnsupportedSource, "x"}).text(),
            "Unsupported source: x");
}

}  // namespace
}  // namespace velmiros::migrate
