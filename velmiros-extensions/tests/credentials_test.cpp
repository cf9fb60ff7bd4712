// The credential resolver's order of sources, its `.env` reading and its stores.
#include "velmiros/extensions/credentials.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/test_support/hostile_files.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::extensions {
namespace {

// Pins how credentials are parsed, looked up and stored, using real files in a per-test directory.
// The path runs from `.env` text through parse_dotenv, then through a CredentialResolver that
// joins an optional vault, a `.env` path and the process environment. Value, presence and source
// label are checked separately, because a blank entry can supply the value while the label names
// another source. Variables set in base::process_env() outlive a test, so the test that sets them
// removes them at its end.
TEST(DotEnv, ReadsPairsTheWayTheFileWritesThem) {
  // An unclosed quote stays in the value, ` #` after a value is text, `export ` stays part of the
  // key, and a line without `=` is dropped. The `\r` is trimmed away, the second G replaces the
  // first, and H gives an empty value even without a final newline.
  const auto pairs = parse_dotenv(
      "# comment\nA=\"a b\"\nB='a b'\nC=\"open\nD=x # not a comment\n"
      "export E=exported\nNO_EQUALS\nF = spaced \r\nG=first\nG=second\nH=");
  const std::map<std::string, std::string, std::less<>> expected = {{"A", "a b"},
                                                                    {"B", "a b"},
                                                                    {"C", "\"open"},
                                                                    {"D", "x # not a comment"},
                                                                    {"export E", "exported"},
                                                                    {"F", "spaced"},
                                                                    {"G", "second"},
                                                                    {"H", ""}};
  EXPECT_EQ(pairs, expected);
}

TEST(DotEnv, AFileThatCannotBeReadGivesNoPairsAndNoMessage) {
  test_support::TestDir home;
  const auto dotenv = home.path() / ".env";
  std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"missing", [] {}},
      {"not UTF-8", [&] { std::ofstream(dotenv) << "K=\xff\xfe\n"; }},
  };
  for (const auto& hostile : test_support::kHostileFiles) {
    // The kind is copied because the lambda runs in the later loop, when `hostile` is out of
    // scope; `dotenv` outlives both loops, so a reference is enough.
    cases.emplace_back(hostile.name, [&dotenv, kind = hostile.kind] {
      test_support::plant_hostile_file(dotenv, kind, base::kMaxHomeFileBytes);
    });
  }
  for (const auto& [name, plant] : cases) {
    std::error_code ec;
    // Clears what the previous case planted; the error_code overload keeps a failed removal from
    // throwing.
    std::filesystem::remove(dotenv, ec);
    plant();
    // The capture has to start before the resolver is built, or messages logged while it reads the
    // file would be missed. Records from other targets are tolerated.
    base::LogCapture capture;
    CredentialResolver resolver(std::nullopt, dotenv);
    EXPECT_FALSE(resolver.has_credential("K")) << name;
    for (const auto& record : capture.records()) {
      EXPECT_NE(record.target, "velmiros_extensions::credentials")
          << name << ": " << record.message;
    }
  }
}

TEST(CredentialResolution, VaultThenDotEnvThenProcessEnvironment) {
  test_support::TestDir home;
  std::ofstream(home.path() / ".env") << "IN_ALL=from-dotenv\nDOTENV_EMPTY=\nONLY_DOTENV=d\n";
  base::process_env().set("MARLQUIN_VAULT_KEY", base::base64_encode(std::string(32, 'k')));
  auto vault = CredentialVault::create(home.path() / "vault.enc", home.path() / ".keyring");
  ASSERT_TRUE(vault);
  ASSERT_TRUE(vault->set_secret("IN_ALL", SecretText("from-vault")));
  ASSERT_TRUE(vault->set_secret("VAULT_BLANK", SecretText("  ")));
  base::process_env().set("IN_ALL", "from-env");
  base::process_env().set("DOTENV_EMPTY", "env-value");
  base::process_env().set("VAULT_BLANK", "env-value");
  base::process_env().set("ONLY_ENV", "e");
  // The vault is moved in here, so later vault changes go through the resolver and not through
  // `vault`.
  CredentialResolver resolver(std::move(*vault), home.path() / ".env");

  struct Case {
    std::string name;
    std::optional<std::string> value;
    bool present;
    std::optional<std::string> label;
  };
  // DOTENV_EMPTY and VAULT_BLANK show the split: lookup returns the blank value from the earlier
  // source, while the label skips blanks and names the process environment, which holds
  // "env-value".
  const std::vector<Case> cases = {
      {"IN_ALL", "from-vault", true, "vault"},    {"DOTENV_EMPTY", "", true, "process_env"},
      {"VAULT_BLANK", "  ", true, "process_env"}, {"ONLY_DOTENV", "d", true, "dotenv"},
      {"ONLY_ENV", "e", true, "process_env"},     {"NOWHERE", std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = resolver.lookup_credential(c.name);
    EXPECT_EQ(value ? std::optional<std::string>(value->copy()) : std::nullopt, c.value) << c.name;
    EXPECT_EQ(resolver.has_credential(c.name), c.present) << c.name;
    EXPECT_EQ(resolver.credential_source_label(c.name), c.label) << c.name;
  }
  // Deleting through the owner: vault entry and `.env` value go, the environment's stays.
  ASSERT_TRUE(resolver.remove_from_vault("IN_ALL"));
  resolver.forget_dotenv("IN_ALL");
  // Both removals above are needed to get here: with just the vault entry gone, "from-dotenv"
  // would still come before "from-env".
  EXPECT_EQ(resolver.lookup_credential("IN_ALL")->copy(), "from-env");
  for (const char* var :
       {"IN_ALL", "DOTENV_EMPTY", "VAULT_BLANK", "ONLY_ENV", "MARLQUIN_VAULT_KEY"}) {
    base::process_env().remove(var);
  }
}

TEST(CredentialResolution, StoringWithoutAVaultCreatesOneOrFailsClearly) {
  test_support::TestDir home;
  CredentialResolver without(std::nullopt, home.path() / ".env");
  auto refused = without.store_in_vault("K", SecretText("v"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Vault error: No vault configured");
  EXPECT_FALSE(without.has_credential("K"));

  // The added VaultLocation is what lets a resolver without a vault create one on the first store.
  CredentialResolver creating(std::nullopt, home.path() / ".env",
                              VaultLocation{home.path() / "vault.enc", home.path() / ".keyring"});
  ASSERT_TRUE(creating.store_in_vault("K", SecretText("v")));
  EXPECT_EQ(creating.credential_source_label("K"), "vault");
  // Opening the same two paths separately shows that the secret reached the disk and not just the
  // resolver's memory.
  CredentialVault reopened(home.path() / "vault.enc", home.path() / ".keyring");
  ASSERT_TRUE(reopened.unlock());
  EXPECT_EQ(reopened.get_secret("K")->view(), "v");

  // A vault file that could not be unlocked is never replaced by a new one.
  CredentialResolver locked_out(std::nullopt, home.path() / ".env",
                                VaultLocation{home.path() / "vault.enc", home.path() / ".keyring"});
  // vault.enc already exists from `creating`, so the location that allowed creation above now
  // gives VaultLocked.
  EXPECT_EQ(locked_out.store_in_vault("K2", SecretText("w")).error().kind,
            ExtensionError::Kind::VaultLocked);
}

}  // namespace
}  // namespace velmiros::extensions
