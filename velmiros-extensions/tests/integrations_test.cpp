// Integration templates, the built-in catalogue, integrations.toml, the registry, the
// installer, custom MCP servers and the server entries of installed integrations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/extensions/builtin_integrations.hpp"
#include "velmiros/extensions/custom_mcp.hpp"
#include "velmiros/extensions/installer.hpp"
#include "velmiros/extensions/registry.hpp"
#include "velmiros/test_support/hostile_files.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::extensions {
namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;

// Follows integrations from TOML template text to the MCP server entries built for installed ones.
// Templates are parsed into an IntegrationRegistry, the installer puts secrets into a
// CredentialResolver and plain settings into the registry's record, and the registry saves to a
// file that a second registry reads back. Custom servers take the same path after
// validate_custom_mcp has turned JSON into a template and two sets of values. The RegistryTest
// cases share one home directory per test between registry and vault, and load the built-in
// templates before anything is installed.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(BuiltinCatalogue, TwentyEightTemplatesThatAllRead) {
  const auto entries = builtin_integration_texts();
  ASSERT_EQ(entries.size(), 28u);
  // The six category totals below add up to the 28 templates, so a new template changes the size,
  // one category and possibly the variable, secret and OAuth totals.
  std::map<IntegrationCategory, int> categories;
  int variables = 0;
  int secrets = 0;
  int oauth = 0;
  for (const auto& entry : entries) {
    auto tmpl = parse_integration_template(entry.toml);
    ASSERT_TRUE(tmpl) << entry.id << ": " << tmpl.error().display();
    EXPECT_EQ(tmpl->id, entry.id);
    EXPECT_TRUE(std::holds_alternative<types::McpTransportEntry::Stdio>(tmpl->transport.kind));
    EXPECT_EQ(tmpl->health_check, HealthCheckConfig{});
    // Both sides are booleans, so this demands a timeout on that one template and its absence on
    // the other 27.
    EXPECT_EQ(tmpl->mcp_timeout_secs.has_value(), entry.id == "google-workspace-mcp");
    ++categories[tmpl->category];
    variables += static_cast<int>(tmpl->required_env.size());
    for (const auto& var : tmpl->required_env) {
      // A bool adds 0 or 1. The totals of 37 variables and 22 secrets leave 15 that are plain
      // settings.
      secrets += var.is_secret;
      // Presence is what counts: an empty get_url would pass as well.
      EXPECT_TRUE(var.get_url.has_value()) << entry.id << " " << var.name;
    }
    oauth += tmpl->oauth.has_value();
  }
  EXPECT_EQ(categories[IntegrationCategory::DevTools], 7);
  EXPECT_EQ(categories[IntegrationCategory::Productivity], 8);
  EXPECT_EQ(categories[IntegrationCategory::Communication], 3);
  EXPECT_EQ(categories[IntegrationCategory::Data], 5);
  EXPECT_EQ(categories[IntegrationCategory::Cloud], 3);
  EXPECT_EQ(categories[IntegrationCategory::Ai], 2);
  EXPECT_EQ(variables, 37);
  EXPECT_EQ(secrets, 22);
  EXPECT_EQ(oauth, 6);
  EXPECT_TRUE(is_builtin_integration_id("github"));
  EXPECT_FALSE(is_builtin_integration_id("GitHub"));
}

TEST(IntegrationTemplateText, DefaultsAndReadingErrors) {
  // Holds the required fields plus an unknown `extra` key, which must be ignored. The optional
  // parts are left out so that their defaults show, and a case below can append a further table to
  // it.
  const std::string minimal =
      "id = \"x\"\nname = \"X\"\ndescription = \"d\"\ncategory = \"data\"\n"
      "[transport]\ntype = \"stdio\"\ncommand = \"run\"\nextra = 1\n";
  auto tmpl = parse_integration_template(minimal);
  ASSERT_TRUE(tmpl) << tmpl.error().display();
  EXPECT_EQ(tmpl->icon, "");
  EXPECT_TRUE(tmpl->required_env.empty());
  EXPECT_EQ(tmpl->health_check.interval_secs, 60u);
  EXPECT_EQ(tmpl->health_check.unhealthy_threshold, 3u);
  EXPECT_FALSE(tmpl->mcp_timeout_secs);

  struct Case {
    std::string text;
    std::string error;
  };
  // The second text lacks both `id` and `name`, and `id` is the one reported. A transport given as
  // an array is read as the tag followed by its fields in order, so ["http"] lacks one more
  // element and ["stdio"] lacks two.
  const std::vector<Case> cases = {
      {"id = \"x\"\nname = \"X\"\ndescription = \"d\"\ncategory = \"data\"\n",
       "missing field `transport`"},
      {"description = \"d\"\ncategory = \"data\"\n[transport]\ntype=\"stdio\"\ncommand=\"c\"\n",
       "missing field `id`"},
      {minimal + "[health_check]\ninterval_secs = -1\n", "invalid value"},
      {"id = \"x\"\nname = \"X\"\ndescription = \"d\"\ncategory = \"games\"\n[transport]\n"
       "type=\"stdio\"\ncommand=\"c\"\n",
       "unknown variant `games`"},
      {"id = \"x\"\nname = \"X\"\ndescription = \"d\"\ncategory = \"data\"\n[transport]\n"
       "type=\"websocket\"\n",
       "unknown variant `websocket`"},
      {"id = \"x\"\nname = \"X\"\ndescription = \"d\"\ncategory = \"data\"\ntransport = 5\n",
       "expected internally tagged enum McpTransportTemplate"},
      {"id = \"x\"\nname = \"X\"\ndescription = \"d\"\ncategory = \"data\"\n"
       "transport = [\"http\"]\n",
       "expected struct variant McpTransportTemplate::Http with 1 element"},
      {"id = \"x\"\nname = \"X\"\ndescription = \"d\"\ncategory = \"data\"\n"
       "transport = [\"stdio\"]\n",
       "expected struct variant McpTransportTemplate::Stdio with 2 elements"},
  };
  for (const auto& c : cases) {
    // This local hides the read() helper inside the loop.
    auto read = parse_integration_template(c.text);
    ASSERT_FALSE(read) << c.error;
    EXPECT_EQ(read.error().kind, ExtensionError::Kind::TomlParse) << c.error;
    EXPECT_THAT(read.error().text, HasSubstr(c.error));
  }
}

// Gives each test a new home, a registry on it and a resolver whose vault files lie in the same
// place. home_ must stay the first member: the other two take its path in their initialisers, and
// members are built in declaration order.
class RegistryTest : public testing::Test {
 protected:
  void SetUp() override {
    registry_.load_builtin_integrations();
    // A key left in the real environment would count as present and change the expected status of
    // linear.
    base::process_env().remove("LINEAR_API_KEY");
  }
  test_support::TestDir home_;
  IntegrationRegistry registry_{home_.path()};
  // Starts with neither vault nor `.env`; the location lets the first stored secret create the
  // vault.
  CredentialResolver credentials_{
      std::nullopt, std::nullopt,
      VaultLocation{home_.path() / "vault.enc", home_.path() / ".keyring"}};
};

TEST_F(RegistryTest, InstallSaveReloadAndRemoveOverARealHome) {
  // A home without the file is an ordinary start: loading succeeds with a count of 0 and is not an
  // error.
  EXPECT_EQ(registry_.load_installed_integrations(), 0u);
  ASSERT_TRUE(registry_.save_installed_integrations());
  EXPECT_EQ(read(registry_.path()), "installed = []\ncustom_templates = []\n");

  // A value of one space is accepted as a setting but does not satisfy the requirement, so the
  // status is Setup. The space itself is kept in the record, as the reread below shows.
  auto fs =
      install_integration(registry_, credentials_, "filesystem", {}, {{"allowed_paths", " "}});
  ASSERT_TRUE(fs) << fs.error().display();
  EXPECT_EQ(fs->status, IntegrationStatus::Setup);
  EXPECT_EQ(fs->message,
            "Filesystem installed but needs credentials: Allowed directories (allowed_paths)");

  // The first map carries credentials, which go to the vault, and the second carries settings,
  // which go to the record.
  auto linear =
      install_integration(registry_, credentials_, "linear", {{"LINEAR_API_KEY", "lin-1"}}, {});
  ASSERT_TRUE(linear) << linear.error().display();
  EXPECT_EQ(linear->status, IntegrationStatus::Ready);
  EXPECT_EQ(linear->message, "Linear added. MCP tools will be available as mcp_linear_*.");
  EXPECT_EQ(credentials_.credential_source_label("LINEAR_API_KEY"), "vault");
  // The secret's text must not appear in the registry file, as it belongs in the vault.
  EXPECT_EQ(read(registry_.path()).find("lin-1"), std::string::npos);

  EXPECT_EQ(install_integration(registry_, credentials_, "linear", {}, {}).error().kind,
            ExtensionError::Kind::AlreadyInstalled);
  EXPECT_EQ(install_integration(registry_, credentials_, "nope", {}, {}).error().display(),
            "Integration not found: nope");
  // An undeclared field is refused before anything is recorded, so github does not count as
  // installed afterwards.
  EXPECT_EQ(install_integration(registry_, credentials_, "github", {{"BOGUS", "1"}}, {})
                .error()
                .display(),
            "TOML parse error: Unknown field 'BOGUS' for integration 'github'");
  EXPECT_FALSE(registry_.is_integration_installed("github"));

  // A fresh registry reads the same file back.
  IntegrationRegistry reread(home_.path());
  reread.load_builtin_integrations();
  EXPECT_EQ(reread.load_installed_integrations(), 2u);
  ASSERT_TRUE(reread.find_installed("filesystem"));
  EXPECT_EQ(reread.find_installed("filesystem")->config.at("allowed_paths"), " ");
  // Compares the whole record, so a field lost in saving or loading would show here.
  EXPECT_EQ(*reread.find_installed("linear"), *registry_.find_installed("linear"));

  const auto entries = reread.integration_mcp_server_entries();
  ASSERT_EQ(entries.size(), 2u);
  // Entries are matched by name because the test does not rely on their order. Neither template
  // sets its own timeout, so both get 30 seconds.
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.timeout_secs, 30u);
    if (entry.name == "linear") {
      // The entry carries the variable's name, not the value "lin-1".
      EXPECT_EQ(entry.env, std::vector<std::string>{"LINEAR_API_KEY"});
    }
  }

  ASSERT_TRUE(reread.remove_installed_integration("linear"));
  EXPECT_EQ(reread.remove_installed_integration("linear").error().display(),
            "Integration not installed: linear");
  // No save is called after the removal, so a count of 1 in a new registry shows that removing
  // writes the file itself.
  IntegrationRegistry after(home_.path());
  EXPECT_EQ(after.load_installed_integrations(), 1u);
}

TEST_F(RegistryTest, HostileHomeFilesAreRefusedWithoutWaiting) {
  for (const auto& hostile : test_support::kHostileFiles) {
    if (hostile.kind == test_support::HostileFile::LinkOutside) continue;  // read like any file
    // Chooses the expected message: a pipe or a device link is refused for its type, and the
    // remaining kinds for their size. The limit in the message, 16777216 bytes, is 16 MiB.
    const bool not_regular = hostile.kind == test_support::HostileFile::NamedPipe ||
                             hostile.kind == test_support::HostileFile::LinkToDevice;
    test_support::plant_hostile_file(registry_.path(), hostile.kind, base::kMaxHomeFileBytes);
    IntegrationRegistry planted(home_.path());
    auto loaded = planted.load_installed_integrations();
    ASSERT_FALSE(loaded) << hostile.name;
    EXPECT_NE(loaded.error().text.find(not_regular ? " is not a regular file"
                                                   : " is larger than 16777216 bytes"),
              std::string::npos)
        << hostile.name << ": " << loaded.error().text;
    // The home's .env, read by the credential chain at start, is skipped the same way.
    test_support::plant_hostile_file(home_.path() / ".env", hostile.kind, base::kMaxHomeFileBytes,
                                     'A');
    CredentialResolver resolver(std::nullopt, home_.path() / ".env", std::nullopt);
    EXPECT_FALSE(resolver.lookup_credential("A")) << hostile.name;
  }
}

TEST_F(RegistryTest, FileLayoutAndItsReadingRules) {
  // Uses input that the reader accepts but the writer would not produce: an offset time, a space
  // in place of the `T`, an unknown key, a missing `enabled`, and a custom template whose id
  // clashes with a bundled one.
  std::ofstream(registry_.path())
      << "[[installed]]\nid = \"github\"\ninstalled_at = \"2026-03-01T11:30:05+02:00\"\n"
         "oauth_provider = \"github\"\nunknown = 1\n\n"
         "[[installed]]\nid = \"filesystem\"\ninstalled_at = \"2026-03-02 18:00:00.250Z\"\n"
         "enabled = false\n[installed.config]\nallowed_paths = 'C:\\data, /srv'\n\n"
         "[[custom_templates]]\nid = \"github\"\nname = \"Mine\"\ndescription = \"d\"\n"
         "category = \"ai\"\n[custom_templates.transport]\ntype = \"http\"\nurl = \"http://x\"\n";
  EXPECT_EQ(registry_.load_installed_integrations(), 2u);
  EXPECT_EQ(registry_.find_template("github")->name, "GitHub");  // the bundled one stays
  // 11:30:05 at +02:00 is 09:30:05 UTC, so the offset is applied and not dropped.
  EXPECT_EQ(registry_.find_installed("github")->installed_at.time,
            *base::parse_rfc3339("2026-03-01T09:30:05Z"));
  // The github entry has no `enabled` key, and the default is true.
  EXPECT_TRUE(registry_.find_installed("github")->enabled);
  EXPECT_EQ(registry_.integration_mcp_server_entries().size(), 1u);  // filesystem is disabled

  // The records go in as filesystem, then github, the reverse of the text above, so the output
  // below shows that the writer keeps the order of the vector.
  IntegrationsFile file;
  file.installed.push_back(*registry_.find_installed("filesystem"));
  InstalledIntegration gh = *registry_.find_installed("github");
  file.installed.push_back(gh);
  auto custom = parse_integration_template(
      "id = \"mine\"\nname = \"Mine\"\ndescription = \"d\"\ncategory = \"ai\"\n"
      "tags = [\"a\", \"b\"]\n[transport]\ntype = \"stdio\"\ncommand = \"run\"\n"
      "[[required_env]]\nname = \"K\"\nlabel = \"Key\"\nhelp = \"h\"\nget_url = \"\"\n");
  ASSERT_TRUE(custom);
  file.custom_templates.push_back(*custom);
  auto text = write_integrations_file(file);
  ASSERT_TRUE(text) << text.error().display();
  // The expected text is exact. Times come out in UTC with `T`, fractions are kept, and a value
  // with a backslash uses single quotes. Defaults such as is_secret and the health check are
  // written out, an empty config still gets its table, and an unset optional such as the timeout
  // is left out, while an empty get_url counts as set.
  EXPECT_EQ(*text,
            "[[installed]]\nid = \"filesystem\"\ninstalled_at = \"2026-03-02T18:00:00.250Z\"\n"
            "enabled = false\n\n[installed.config]\nallowed_paths = 'C:\\data, /srv'\n\n"
            "[[installed]]\nid = \"github\"\ninstalled_at = \"2026-03-01T09:30:05Z\"\n"
            "enabled = true\noauth_provider = \"github\"\n\n[installed.config]\n\n"
            "[[custom_templates]]\nid = \"mine\"\nname = \"Mine\"\ndescription = \"d\"\n"
            "category = \"ai\"\nicon = \"\"\ntags = [\n    \"a\",\n    \"b\",\n]\n"
            "setup_instructions = \"\"\nmcp_headers = []\n\n"
            "[custom_templates.transport]\ntype = \"stdio\"\ncommand = \"run\"\nargs = []\n\n"
            "[[custom_templates.required_env]]\nname = \"K\"\nlabel = \"Key\"\nhelp = \"h\"\n"
            "is_secret = true\nget_url = \"\"\n\n"
            "[custom_templates.health_check]\ninterval_secs = 60\nunhealthy_threshold = 3\n");
  // Written text must read back as an equal value, or a save followed by a load would alter the
  // user's file.
  auto back = read_integrations_file(*text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, file);
  // The byte 0xff is not valid UTF-8, which TOML requires, so the writer must return an error
  // instead of text. back() is the github record.
  file.installed.back().config["token"] = "\xff";
  auto refused = write_integrations_file(file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "an error occurred when writing a value");

  // In order: a bare TOML datetime where a string is expected, a time without an offset, no time
  // at all, and a setting that is a number instead of a string.
  for (const std::string bad :
       {"[[installed]]\nid = \"a\"\ninstalled_at = 2026-03-01T09:30:05Z\n",
        "[[installed]]\nid = \"a\"\ninstalled_at = \"2026-03-01T09:30:05\"\n",
        "[[installed]]\nid = \"a\"\n",
        "[[installed]]\nid = \"a\"\ninstalled_at = \"2026-03-01T09:30:05Z\"\n"
        "[installed.config]\nk = 1\n"}) {
    EXPECT_FALSE(read_integrations_file(bad)) << bad;
  }
}

TEST_F(RegistryTest, ServerEntriesOfInstalledIntegrations) {
  InstalledIntegration record;
  record.id = "filesystem";
  // Split at commas this gives " /a ", " ", "/b" and "". Each piece is trimmed and empty ones are
  // dropped, so just /a and /b follow the template's own arguments.
  record.config = {{"allowed_paths", " /a , ,/b,"}};
  // The list holds pointers, so each template is copied into the map under its id.
  std::unordered_map<std::string, IntegrationTemplate> templates;
  for (const auto* t : registry_.list_integration_templates()) templates.emplace(t->id, *t);
  auto entry = integration_mcp_server_entry(templates, record);
  ASSERT_TRUE(entry);
  const auto& stdio = std::get<types::McpTransportEntry::Stdio>(entry->transport.kind);
  EXPECT_EQ(stdio.args, (std::vector<std::string>{"-y", "@modelcontextprotocol/server-filesystem",
                                                  "/a", "/b"}));

  record.id = "jira";
  // All three variable names still reach `env`, but config_env takes just the URL: the token is
  // held back even though the record has a value for it, and the blank email is skipped. Blankness
  // is judged on trimmed text, yet the URL keeps its spaces.
  record.config = {{"JIRA_API_TOKEN", "secret"},
                   {"JIRA_INSTANCE_URL", " https://x "},
                   {"JIRA_USER_EMAIL", "  "}};
  entry = integration_mcp_server_entry(templates, record);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->env.size(), 3u);
  EXPECT_EQ(entry->config_env,
            (std::map<std::string, std::string>{{"JIRA_INSTANCE_URL", " https://x "}}));
  record.id = "google-workspace-mcp";
  record.config.clear();
  // The timeout comes from the template, so an empty config still gives 120 and not the default of
  // 30.
  EXPECT_EQ(integration_mcp_server_entry(templates, record)->timeout_secs, 120u);
  record.id = "gone";
  // A record whose template is unknown gives no entry, so the caller must check before using the
  // result.
  EXPECT_FALSE(integration_mcp_server_entry(templates, record));
}

TEST_F(RegistryTest, CustomServersAreValidatedFieldByFieldAndInstalled) {
  // An array is not the expected object, and it is answered with the three required-field errors.
  // std::get throws if validation unexpectedly succeeds, which also fails the test.
  auto errors = std::get<FieldErrors>(validate_custom_mcp(json::array()));
  EXPECT_EQ(
      errors,
      (FieldErrors{{"id", "Required: unique id (e.g. my-github-tool)"},
                   {"name", "Display name is required"},
                   {"transport", "transport object is required (type, command/args or url)"}}));
  // Validation gathers the faults in one pass instead of stopping at the first. Keys carry the
  // position in the list: " A " trims to the name at index 0 and is reported as env.1.name, and
  // the number 5 as env.2. A timeout given as the string "30" is refused.
  errors = std::get<FieldErrors>(validate_custom_mcp(json::parse(R"({
      "id": " Tool", "name": "n", "transport": {"type": "websocket"},
      "env": [{"name": "A"}, {"name": " A "}, 5], "headers": [1], "timeout_secs": "30"})")));
  EXPECT_EQ(
      errors,
      (FieldErrors{
          {"id", "id must start with a lowercase ASCII letter"},
          {"transport.type", "unknown transport type 'websocket' (use stdio, sse, or http)"},
          {"env.1.name", "Duplicate environment variable name 'A'"},
          {"env.2", "Each env entry must be an object"},
          {"headers.0", "Each header must be a string (e.g. \"Authorization: Bearer \u2026\")"},
          {"timeout_secs", "timeout_secs must be a positive integer or omitted"}}));
  EXPECT_EQ(std::get<FieldErrors>(
                validate_custom_mcp(json::parse(
                    R"({"id":"github","name":"n","transport":{"type":"http","url":"http://x"}})")))
                .at("id"),
            "This id is reserved for a built-in integration. Pick another id.");

  // Shows what is tidied and not refused: spaces around the name, command and header go, "STDIO"
  // matches in any case, and the blank header is dropped.
  auto valid = validate_custom_mcp(json::parse(R"({
      "id": "my-tool", "name": " Mine ", "transport": {"type": "STDIO", "command": " npx "},
      "env": [{"name": "TOKEN", "value": "t"}, {"name": "MODE", "is_secret": false, "value": "fast"}],
      "headers": ["", " X-A: 1 "], "timeout_secs": 2.5})"));
  ASSERT_TRUE(std::holds_alternative<ValidatedCustomMcp>(valid));
  auto& custom = std::get<ValidatedCustomMcp>(valid);
  EXPECT_EQ(custom.tmpl.icon, "\U0001F50C");
  EXPECT_EQ(custom.tmpl.description, "Custom MCP server (added from the dashboard).");
  EXPECT_EQ(custom.tmpl.tags, std::vector<std::string>{"custom"});
  EXPECT_EQ(custom.tmpl.mcp_headers, std::vector<std::string>{"X-A: 1"});
  // The 2.5 in the request raises no error here and leaves the timeout unset.
  EXPECT_FALSE(custom.tmpl.mcp_timeout_secs);
  EXPECT_EQ(custom.tmpl.required_env[0].help, "Set this variable for the MCP server process.");
  // TOKEN says nothing about is_secret and is treated as a secret, so it goes to env_values. MODE
  // sets it to false and goes to config_values.
  EXPECT_EQ(custom.env_values, (FieldValues{{"TOKEN", "t"}}));
  EXPECT_EQ(custom.config_values, (FieldValues{{"MODE", "fast"}}));
  // The installer's own field check has to accept what validation produced, as the same maps are
  // passed on below.
  EXPECT_TRUE(check_install_fields(custom.tmpl, "my-tool", custom.env_values, custom.config_values)
                  .empty());

  auto installed = install_custom_integration(registry_, credentials_, custom.tmpl,
                                              custom.env_values, custom.config_values);
  ASSERT_TRUE(installed) << installed.error().display();
  EXPECT_EQ(installed->status, IntegrationStatus::Ready);
  // A new registry finds the template under its trimmed name, so the custom template was saved
  // along with the install record.
  IntegrationRegistry reread(home_.path());
  reread.load_builtin_integrations();
  ASSERT_EQ(reread.load_installed_integrations(), 1u);
  ASSERT_TRUE(reread.find_template("my-tool"));
  EXPECT_EQ(reread.find_template("my-tool")->name, "Mine");

  // A failed install takes the custom template out again.
  auto bad = custom.tmpl;
  bad.id = "other-tool";
  // UNKNOWN is not declared by the template, which makes the install fail.
  EXPECT_FALSE(install_custom_integration(registry_, credentials_, bad, {{"UNKNOWN", "x"}}, {}));
  EXPECT_FALSE(registry_.find_template("other-tool"));
  // my-tool is still installed from above, and the failed attempt with another id did not disturb
  // it.
  EXPECT_EQ(install_custom_integration(registry_, credentials_, custom.tmpl, {}, {}).error().kind,
            ExtensionError::Kind::AlreadyInstalled);
  // The reserved id is also refused by the installer, so a template that skipped
  // validate_custom_mcp cannot replace a bundled one.
  bad.id = "github";
  EXPECT_EQ(install_custom_integration(registry_, credentials_, bad, {}, {}).error().display(),
            "Invalid integration id: id is reserved for a built-in integration");
}

TEST_F(RegistryTest, ACredentialThatWasNotStoredNeverCountsAsPresent) {
  // With neither a vault nor a location there is nowhere to store a secret.
  CredentialResolver no_vault(std::nullopt, std::nullopt);
  auto result = install_integration(registry_, no_vault, "linear", {{"LINEAR_API_KEY", "k"}}, {});
  // The install itself still succeeds, but its status follows what the resolver can find
  // afterwards and not the "k" that was passed in. SetUp has cleared LINEAR_API_KEY, so it is
  // reported as needed.
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, IntegrationStatus::Setup);
  EXPECT_EQ(result->message,
            "Linear installed but needs credentials: Linear API Key (LINEAR_API_KEY)");
  base::process_env().set("BRAVE_API_KEY", "from-env");
  // No value is passed, yet the status is Ready because the environment already holds the key.
  auto from_env = install_integration(registry_, no_vault, "brave-search", {}, {});
  ASSERT_TRUE(from_env);
  EXPECT_EQ(from_env->status, IntegrationStatus::Ready);
  base::process_env().remove("BRAVE_API_KEY");
  // The client id is passed as a setting and kept in the record, so it satisfies the requirement
  // without a vault.
  auto workspace = install_integration(registry_, no_vault, "google-workspace-mcp", {},
                                       {{"GOOGLE_OAUTH_CLIENT_ID", "id"}});
  ASSERT_TRUE(workspace);
  EXPECT_EQ(workspace->status, IntegrationStatus::Ready);
}

}  // namespace
}  // namespace velmiros::extensions
