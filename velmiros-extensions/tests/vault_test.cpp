// The credential vault: create, unlock, set, get, remove, the file forms it accepts and
// refuses, the master key's sources, and a crash between the write and the rename.
#include "velmiros/extensions/vault.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "velmiros/base/crypto/base64.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/test_support/test_dir.hpp"

namespace velmiros::extensions {
namespace {

using testing::StartsWith;

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

class VaultTest : public testing::Test {
 protected:
  void SetUp() override { base::process_env().remove("MARLQUIN_VAULT_KEY"); }
  void TearDown() override { base::process_env().remove("MARLQUIN_VAULT_KEY"); }
  std::filesystem::path vault_path() const { return dir_.path() / "vault.enc"; }
  std::filesystem::path keyring() const { return dir_.path() / ".keyring"; }
  test_support::TestDir dir_;
};

TEST_F(VaultTest, CreatedVaultKeepsSecretsEncryptedAcrossUnlocks) {
  auto created = CredentialVault::create(vault_path(), keyring());
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(std::filesystem::status(keyring()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(created->set_secret("GITHUB_TOKEN", SecretText("ghp-secret-value")));
  ASSERT_TRUE(created->set_secret("EMPTY", SecretText("")));
  const std::string file = read(vault_path());
  EXPECT_TRUE(file.starts_with("MQV1{\n  \"version\": 1,\n  \"salt\": \""));
  EXPECT_EQ(file.find("ghp-secret-value"), std::string::npos);
  EXPECT_EQ(file.find("GITHUB_TOKEN"), std::string::npos);

  CredentialVault again(vault_path(), keyring());
  EXPECT_FALSE(again.get_secret("GITHUB_TOKEN"));  // locked
  ASSERT_TRUE(again.unlock());
  EXPECT_EQ(again.entry_count(), 2u);
  EXPECT_EQ(again.get_secret("GITHUB_TOKEN")->view(), "ghp-secret-value");
  EXPECT_EQ(again.get_secret("EMPTY")->view(), "");

  const auto before = std::filesystem::last_write_time(vault_path());
  EXPECT_EQ(again.remove_secret("ABSENT"), false);
  EXPECT_EQ(std::filesystem::last_write_time(vault_path()), before);
  EXPECT_EQ(again.remove_secret("GITHUB_TOKEN"), true);
  CredentialVault third(vault_path(), keyring());
  ASSERT_TRUE(third.unlock());
  EXPECT_FALSE(third.get_secret("GITHUB_TOKEN"));
  // Two saves of the same entries give different files.
  const std::string one = read(vault_path());
  ASSERT_TRUE(third.set_secret("EMPTY", SecretText("")));
  EXPECT_NE(read(vault_path()), one);
  EXPECT_FALSE(CredentialVault::create(vault_path(), keyring()));
}

TEST_F(VaultTest, ACrashBetweenWriteAndRenameLeavesTheStoredSecrets) {
  auto vault = CredentialVault::create(vault_path(), keyring());
  ASSERT_TRUE(vault);
  ASSERT_TRUE(vault->set_secret("KEEP", SecretText("kept")));
  // What a crash after the temporary file was written and before the rename leaves behind.
  write(dir_.path() / "vault.enc.tmp-crashed", "MQV1{\"version\": 1, \"salt\": \"tr");
  CredentialVault after(vault_path(), keyring());
  ASSERT_TRUE(after.unlock());
  EXPECT_EQ(after.get_secret("KEEP")->view(), "kept");
}

TEST_F(VaultTest, MasterKeyComesFromTheKeyringThenTheVariable) {
  const std::string key_text = base::base64_encode(std::string(32, '\x07'));
  base::process_env().set("MARLQUIN_VAULT_KEY", key_text);
  auto vault = CredentialVault::create(vault_path(), keyring());
  ASSERT_TRUE(vault);
  EXPECT_FALSE(std::filesystem::exists(keyring()));  // the variable's key is not written down
  ASSERT_TRUE(vault->set_secret("A", SecretText("1")));

  CredentialVault with_variable(vault_path(), keyring());
  EXPECT_TRUE(with_variable.unlock());

  base::process_env().set("MARLQUIN_VAULT_KEY", key_text + "\n");
  CredentialVault trailing(vault_path(), keyring());
  EXPECT_THAT(trailing.unlock().error().display(), StartsWith("Vault error: Key decode failed: "));

  base::process_env().set("MARLQUIN_VAULT_KEY", base::base64_encode(std::string(32, '\x08')));
  CredentialVault wrong(vault_path(), keyring());
  EXPECT_THAT(wrong.unlock().error().display(), StartsWith("Vault error: Decryption failed: "));

  base::process_env().set("MARLQUIN_VAULT_KEY", base::base64_encode("short"));
  CredentialVault short_key(vault_path(), keyring());
  EXPECT_EQ(short_key.unlock().error().display(),
            "Vault error: Invalid key length: expected 32, got 5");

  base::process_env().remove("MARLQUIN_VAULT_KEY");
  CredentialVault none(vault_path(), keyring());
  EXPECT_EQ(none.unlock().error().display(),
            "Vault locked \u2014 unlock with vault key or MARLQUIN_VAULT_KEY env var");
  EXPECT_EQ(none.set_secret("A", SecretText("2")).error().kind, ExtensionError::Kind::VaultLocked);

  // A keyring that holds a valid masked key wins over the variable.
  write(keyring(), "  " + mask_keyring_text(key_text) + "\n");
  base::process_env().set("MARLQUIN_VAULT_KEY", base::base64_encode(std::string(32, '\x08')));
  CredentialVault keyring_first(vault_path(), keyring());
  EXPECT_TRUE(keyring_first.unlock());
}

TEST_F(VaultTest, FileFormsThatAreAcceptedOrRefused) {
  const std::string key_text = base::base64_encode(std::string(32, '\x01'));
  base::process_env().set("MARLQUIN_VAULT_KEY", key_text);
  {
    auto vault = CredentialVault::create(vault_path(), keyring());
    ASSERT_TRUE(vault);
    ASSERT_TRUE(vault->set_secret("A", SecretText("1")));
  }
  const std::string good = read(vault_path());
  const std::string body = good.substr(4);
  auto with_version = [&](std::string_view version) {
    auto doc = nlohmann::json::parse(body);
    std::string text = doc.dump();
    const auto at = text.find("\"version\":1");
    return text.replace(at, 11, "\"version\":" + std::string(version));
  };
  struct Case {
    std::string content;
    std::string error;  // empty: unlocks
  };
  const std::vector<Case> cases = {
      {body, ""},
      {" " + body, "Vault error: Unrecognized vault file format"},
      {"", "Vault error: Unrecognized vault file format"},
      {with_version("2"), "Vault error: Unsupported vault version: 2"},
      {with_version("300"), "Vault error: Vault file parse failed: "},
      {"{\"version\":1}", "Vault error: Vault file parse failed: "},
      {"MQV1\xff\xfe", "Vault error: UTF-8 decode failed: "},
  };
  for (const auto& c : cases) {
    write(vault_path(), c.content);
    CredentialVault vault(vault_path(), keyring());
    auto unlocked = vault.unlock();
    if (c.error.empty()) {
      EXPECT_TRUE(unlocked) << unlocked.error().display();
      EXPECT_EQ(vault.get_secret("A")->view(), "1");
    } else {
      ASSERT_FALSE(unlocked) << c.error;
      EXPECT_THAT(unlocked.error().display(), StartsWith(c.error));
    }
  }
  std::filesystem::remove(vault_path());
  CredentialVault missing(vault_path(), keyring());
  EXPECT_EQ(missing.unlock().error().display(),
            "Vault error: Vault not initialized. Run `marlquin vault init`.");
}

}  // namespace
}  // namespace velmiros::extensions
