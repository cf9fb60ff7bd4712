// The exec policy in a manifest (table or shorthand) and in config.toml (table only), and the
// default program list that policies share.
#include "velmiros/types/config/exec_policy.hpp"

#include <gtest/gtest.h>

#include "velmiros/document/toml_text.hpp"
#include "velmiros/types/agents/agent_manifest.hpp"
#include "velmiros/types/agents/stored_manifest.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {
namespace exec_policy_test {
// A record with a single field, so that the policy is read as the value of a key, the way a larger
// record would read it. Being optional, the field must be checked for a value before it is used.
struct Holder {
  std::optional<ExecPolicy> exec_policy;
};
// Makes Holder known to read_value, with its field found under the key `exec_policy`.
VELMIROS_RECORD(Holder, exec_policy)
}  // namespace exec_policy_test

namespace {

using exec_policy_test::Holder;

// Parses the text and reads the result under the given options, which decide whether the shorthand
// is allowed. A parse error is passed on as the same kind of error as a refused value, so a slip
// in a test's TOML shows up as a failed read with the parser's message.
std::expected<Holder, ReadError> read(std::string_view text, const ReadOptions& options) {
  auto doc = parse_toml(text);
  if (!doc) return std::unexpected(doc.error());
  return read_value<Holder>(*doc, options);
}

TEST(ExecPolicy, DefaultRecord) {
  // Despite its name, default_safe_bins() yields a whole policy and not just the program list. It
  // must equal default_exec_policy().
  ExecPolicy policy = default_safe_bins();
  EXPECT_EQ(policy, default_exec_policy());
  EXPECT_EQ(policy.mode, ExecSecurityMode::Full);
  // Fatal, because front() and back() below are undefined on an empty list. The size and the two
  // ends together notice an entry added, dropped or moved at either end.
  ASSERT_EQ(policy.safe_bins.size(), 51u);
  EXPECT_EQ(policy.safe_bins.front(), "sleep");
  EXPECT_EQ(policy.safe_bins.back(), "mktemp");
  EXPECT_TRUE(policy.allowed_commands.empty());
  EXPECT_EQ(policy.timeout_secs, 60u);
  // 524288 bytes is 512 * 1024.
  EXPECT_EQ(policy.max_output_bytes, 524288u);
  EXPECT_EQ(policy.no_output_timeout_secs, 30u);
  EXPECT_EQ(policy.shell_path_guard, ShellPathGuardMode::Enforce);
  EXPECT_EQ(policy.shell_pid_guard, ShellPidGuardMode::Enforce);
  EXPECT_TRUE(policy.extra_allowed_path_prefixes.empty());
  EXPECT_EQ(printed_name(ExecSecurityMode::Allowlist), "Allowlist");
}

// Covers both manifest spellings. The shorthand is matched without regard to case, so "ALLOW" and
// "NONE" work, while a `mode` inside the table must be spelled exactly, as RefusedValues shows.
TEST(ExecPolicy, ManifestForms) {
  using M = ExecSecurityMode;
  struct Case {
    std::string_view toml;
    ExecSecurityMode mode;
  };
  const Case cases[] = {
      {"exec_policy = \"allowlist\"", M::Allowlist},
      {"exec_policy = \"ALLOW\"", M::Full},
      {"exec_policy = \"Unrestricted\"", M::Full},
      {"exec_policy = \"allow\"", M::Full},
      {"exec_policy = \"NONE\"", M::Deny},
      {"exec_policy = \"restricted\"", M::Allowlist},
      {"[exec_policy]\nmode = \"allow\"", M::Full},
      {"[exec_policy]\nmode = \"none\"", M::Deny},
      {"[exec_policy]\n", M::Full},
  };
  for (const auto& c : cases) {
    auto r = read(c.toml, kManifestReading);
    ASSERT_TRUE(r && r->exec_policy) << c.toml << ": " << r.error().message;
    // Starts from the default policy and changes the mode alone. The comparison therefore also
    // proves that neither a shorthand nor a table with just a mode disturbs another field, such as
    // the timeout of 60.
    ExecPolicy expected;
    expected.mode = c.mode;
    EXPECT_EQ(*r->exec_policy, expected) << c.toml;
  }

  // `timeout` is not a key of the policy. It is passed over without an error, so the 5 never
  // reaches timeout_secs, which keeps its default of 60 below.
  auto given_lists = read(
      "[exec_policy]\nmode = \"deny\"\nsafe_bins = []\nallowed_commands = [\"git\"]\n"
      "timeout = 5\nshell_path_guard = \"warn\"\n",
      kManifestReading);
  ASSERT_TRUE(given_lists) << given_lists.error().message;
  // A list given as empty stays empty; the defaults are not filled in for it.
  EXPECT_TRUE(given_lists->exec_policy->safe_bins.empty());
  EXPECT_EQ(given_lists->exec_policy->allowed_commands, std::vector<std::string>{"git"});
  EXPECT_EQ(given_lists->exec_policy->timeout_secs, 60u);
  EXPECT_EQ(given_lists->exec_policy->shell_path_guard, ShellPathGuardMode::Warn);

  auto only_mode = read("[exec_policy]\nmode = \"deny\"\n", kManifestReading);
  ASSERT_TRUE(only_mode);
  // Here the key is absent, not empty, and the 51 default programs are taken even though the mode
  // is Deny.
  EXPECT_EQ(only_mode->exec_policy->safe_bins.size(), 51u);
}

TEST(ExecPolicy, RefusedValues) {
  // A value that is neither a string nor a table gets this longer expectation in a manifest. In
  // config.toml the same mistake is answered with "expected struct ExecPolicy".
  const std::string expectation =
      "expected a string shorthand (\"allow\", \"deny\", \"full\", \"allowlist\") or an "
      "ExecPolicy table";
  struct Case {
    std::string_view toml;
    // A reference to one of the named option constants, so the same text can be tried under
    // manifest and configuration rules.
    const ReadOptions& options;
    std::string message;
  };
  // The shorthand and the table's `mode` have separate messages. The shorthand lists `none` before
  // `disabled` and quotes the text after lower-casing, so "SUDO" is reported as `sudo`. The `mode`
  // lists `disabled` first and quotes the text as given, so "ALLOW" stays `ALLOW`. Neither form
  // trims spaces. The two -5 cases differ in the type they name: u64 for timeout_secs and usize
  // for max_output_bytes.
  const Case cases[] = {
      {"exec_policy = \" full\"", kManifestReading,
       "unknown variant ` full`, expected one of `deny`, `none`, `disabled`, `allowlist`, "
       "`restricted`, `full`, `allow`, `all`, `unrestricted`"},
      {"exec_policy = \"SUDO\"", kManifestReading,
       "unknown variant `sudo`, expected one of `deny`, `none`, `disabled`, `allowlist`, "
       "`restricted`, `full`, `allow`, `all`, `unrestricted`"},
      {"exec_policy = \"\xC3\x84LLOW\"", kManifestReading,
       "unknown variant `\xC3\xA4llow`, expected one of `deny`, `none`, `disabled`, `allowlist`, "
       "`restricted`, `full`, `allow`, `all`, `unrestricted`"},
      // Full lower-casing: a dotted capital I becomes two characters, and a capital sigma at the
      // end of a word its final form.
      {"exec_policy = \"\xC4\xB0\"", kManifestReading,
       "unknown variant `i\xCC\x87`, expected one of `deny`, `none`, `disabled`, `allowlist`, "
       "`restricted`, `full`, `allow`, `all`, `unrestricted`"},
      {"exec_policy = \"\xCE\x91\xCE\xA3\"", kManifestReading,
       "unknown variant `\xCE\xB1\xCF\x82`, expected one of `deny`, `none`, `disabled`, "
       "`allowlist`, `restricted`, `full`, `allow`, `all`, `unrestricted`"},
      {"[exec_policy]\nmode = \"ALLOW\"", kManifestReading,
       "unknown variant `ALLOW`, expected one of `deny`, `disabled`, `none`, `allowlist`, "
       "`restricted`, `all`, `allow`, `full`, `unrestricted`"},
      {"[exec_policy]\nshell_pid_guard = \"warn\"", kManifestReading,
       "unknown variant `warn`, expected `off` or `enforce`"},
      {"[exec_policy]\nshell_path_guard = \"strict\"", kManifestReading,
       "unknown variant `strict`, expected one of `off`, `warn`, `enforce`"},
      {"[exec_policy]\ntimeout_secs = -5", kManifestReading,
       "invalid value: integer `-5`, expected u64"},
      {"[exec_policy]\nmax_output_bytes = -5", kConfigReading,
       "invalid value: integer `-5`, expected usize"},
      {"[exec_policy]\nsafe_bins = \"ls\"", kManifestReading,
       "invalid type: string \"ls\", expected a sequence"},
      {"exec_policy = 1", kManifestReading, "invalid type: integer `1`, " + expectation},
      {"exec_policy = true", kManifestReading, "invalid type: boolean `true`, " + expectation},
      {"exec_policy = [\"full\"]", kManifestReading, "invalid type: sequence, " + expectation},
      // config.toml has no shorthand: the section is a table or an array.
      {"exec_policy = \"allow\"", kConfigReading,
       "invalid type: string \"allow\", expected struct ExecPolicy"},
      {"exec_policy = 1", kConfigReading, "invalid type: integer `1`, expected struct ExecPolicy"},
      {"[exec_policy]\nmode = \"Full\"", kConfigReading,
       "unknown variant `Full`, expected one of `deny`, `disabled`, `none`, `allowlist`, "
       "`restricted`, `all`, `allow`, `full`, `unrestricted`"},
      {"[exec_policy]\nmode = { full = 1 }", kConfigReading, "expected table, found integer"},
  };
  for (const auto& c : cases) {
    auto r = read(c.toml, c.options);
    // Must be fatal: error() may not be called on a result that holds a value.
    ASSERT_FALSE(r) << c.toml;
    EXPECT_EQ(r.error().message, c.message) << c.toml;
  }
}

TEST(ExecPolicy, ConfigurationForms) {
  // An unknown key in the section, here `extra`, does not make the read fail.
  auto table = read("[exec_policy]\nmode = \"unrestricted\"\nextra = 1\n", kConfigReading);
  ASSERT_TRUE(table) << table.error().message;
  EXPECT_EQ(table->exec_policy->mode, ExecSecurityMode::Full);
  // In config.toml a variant may also be written as a table whose one key names it, with an empty
  // table as its content. RefusedValues holds the counterpart: `{ full = 1 }` fails because 1 is
  // not a table.
  auto one_entry = read("[exec_policy]\nmode = { restricted = {} }\n", kConfigReading);
  ASSERT_TRUE(one_entry) << one_entry.error().message;
  EXPECT_EQ(one_entry->exec_policy->mode, ExecSecurityMode::Allowlist);
  // An array fills the fields by position, in the order in which the keys are written: "deny" goes
  // to mode and ["ls"] to safe_bins. The positions after that are missing and keep their defaults,
  // hence the 60 below.
  auto positional = read("exec_policy = [\"deny\", [\"ls\"]]", kConfigReading);
  ASSERT_TRUE(positional) << positional.error().message;
  EXPECT_EQ(positional->exec_policy->safe_bins, std::vector<std::string>{"ls"});
  EXPECT_EQ(positional->exec_policy->timeout_secs, 60u);
  // With no positions filled, the result is the default policy and not an absent one.
  auto empty = read("exec_policy = []", kConfigReading);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty->exec_policy, ExecPolicy{});
  // The policy has nine fields, and the first nine elements fit their types, so the tenth is the
  // sole reason for refusal. The message gives the full length of the array, 10. Adding a field to
  // the policy would make this array acceptable in length and require a longer one here.
  auto too_long =
      read("exec_policy = [\"deny\", [], [], 1, 2, 3, \"off\", \"off\", [], 1]", kConfigReading);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message, "invalid length 10, expected fewer elements in array");
}

TEST(ExecPolicy, WrittenWithEveryKeyAndTheOneModeName) {
  // "all" is one of the further texts for Full, so the written mode below must be "full" and not
  // the text that was read.
  auto r = read("exec_policy = \"all\"", kManifestReading);
  ASSERT_TRUE(r);
  Value written = write_value(*r->exec_policy, kTomlWriting);
  std::vector<std::string> keys;
  for (const auto& [key, value] : written.as_table()) keys.push_back(key);
  // Comparing vectors fixes the order as well as the set of keys. It is the same order that the
  // positional array form relies on, so moving a field changes both forms.
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "safe_bins", "allowed_commands", "timeout_secs",
                                            "max_output_bytes", "no_output_timeout_secs",
                                            "shell_path_guard", "shell_pid_guard",
                                            "extra_allowed_path_prefixes"}));
  EXPECT_EQ(written.find("mode")->as_string(), "full");
  EXPECT_EQ(written.find("shell_pid_guard")->as_string(), "enforce");
}

TEST(ExecPolicy, EveryPolicyWithTheDefaultProgramsSharesOneListThatAnEditCopiesFirst) {
  const SharedStrings& shared = default_safe_bin_list();
  // A separate copy taken before anything is edited, so the checks near the end can tell whether
  // the shared list itself was changed.
  const std::vector<std::string> defaults(kDefaultSafeBins.begin(), kDefaultSafeBins.end());
  ASSERT_EQ(shared, defaults);

  AgentManifest manifest;
  // The manifest goes through both written forms, TOML and the binary blob, and each is read back
  // to see which list the result holds.
  manifest.exec_policy = default_exec_policy();
  const auto toml = write_agent_manifest_toml(manifest, true);
  ASSERT_TRUE(toml) << toml.error().message;
  std::vector<std::uint8_t> blob;
  // The writer fills the vector it is given, so `blob` holds the bytes once the write has
  // succeeded. They serve twice: for reading back, and for the byte comparison with the unshared
  // manifest.
  MsgpackWriter writer(blob);
  ASSERT_TRUE(write_agent_manifest_blob(writer, manifest));
  const auto from_toml = parse_agent_manifest_toml(*toml);
  ASSERT_TRUE(from_toml && from_toml->exec_policy);
  MsgpackReader reader(blob);
  const auto from_blob = read_agent_manifest_blob(reader);
  ASSERT_TRUE(from_blob && from_blob->exec_policy) << from_blob.error().message;
  const auto shorthand = read("exec_policy = \"deny\"", kManifestReading);
  const auto without_list = read("[exec_policy]\nmode = \"deny\"\n", kManifestReading);
  // The array names the mode alone, so safe_bins is a missing position and takes its default.
  const auto configured = read("exec_policy = [\"deny\"]", kConfigReading);
  ASSERT_TRUE(shorthand && without_list && configured);
  struct Case {
    const char* how;
    // Refers to the policies inside the results above without copying them, so those results must
    // stay alive and unchanged while the cases are checked.
    const ExecPolicy& policy;
  };
  const ExecPolicy blank;
  const Case cases[] = {
      {"default record", blank},
      {"shorthand", *shorthand->exec_policy},
      {"table without the list", *without_list->exec_policy},
      {"configuration", *configured->exec_policy},
      // The written forms spell the list out; reading them back takes the shared list again.
      {"agent.toml", *from_toml->exec_policy},
      {"stored manifest", *from_blob->exec_policy},
  };
  for (const auto& c : cases) {
    // Asks whether both hold the very same list, which equal contents alone would not satisfy. The
    // contents are compared separately on the next line.
    EXPECT_TRUE(c.policy.safe_bins.shares_list_with(shared)) << c.how;
    EXPECT_EQ(c.policy.safe_bins, defaults) << c.how;
  }
  auto own = read("[exec_policy]\nsafe_bins = [\"ls\", \"git\"]\n", kManifestReading);
  ASSERT_TRUE(own);
  // A list that differs from the defaults is held on its own, with its entries in the order given.
  EXPECT_FALSE(own->exec_policy->safe_bins.shares_list_with(shared));
  EXPECT_EQ(own->exec_policy->safe_bins, (std::vector<std::string>{"ls", "git"}));

  // Sharing changes no written byte: an equal list of its own writes the same forms.
  AgentManifest unshared = manifest;
  // Builds a list with equal contents but separate storage. The check that follows makes sure it
  // really is separate; otherwise the comparisons of written forms would prove nothing.
  unshared.exec_policy->safe_bins = SharedStrings(defaults);
  ASSERT_FALSE(unshared.exec_policy->safe_bins.shares_list_with(shared));
  EXPECT_EQ(write_agent_manifest_toml(unshared, true), toml);
  std::vector<std::uint8_t> unshared_blob;
  MsgpackWriter unshared_writer(unshared_blob);
  ASSERT_TRUE(write_agent_manifest_blob(unshared_writer, unshared));
  EXPECT_EQ(unshared_blob, blob);

  // An edit gives the edited copy a list of its own; the shared list and its other holders keep
  // theirs.
  ExecPolicy edited;
  const ExecPolicy other;
  // edit() has to give `edited` its own copy before the new entry goes in. If it changed the list
  // in place, "git" would appear in `shared` and `other` too. The edited list ends up with 52
  // entries, the 51 defaults and "git".
  edited.safe_bins.edit().push_back("git");
  EXPECT_FALSE(edited.safe_bins.shares_list_with(shared));
  EXPECT_EQ(edited.safe_bins.size(), defaults.size() + 1);
  EXPECT_EQ(edited.safe_bins.back(), "git");
  EXPECT_NE(edited, other);
  EXPECT_EQ(shared, defaults);
  EXPECT_EQ(other.safe_bins, defaults);
  EXPECT_TRUE(other.safe_bins.shares_list_with(shared));
  // Copying a policy and then clearing its list tests the same rule with a removal: `other`, which
  // was copied from, must keep its full list.
  ExecPolicy emptied = other;
  emptied.safe_bins.edit().clear();
  EXPECT_TRUE(emptied.safe_bins.empty());
  EXPECT_EQ(other.safe_bins, defaults);
}

}  // namespace
}  // namespace velmiros::types
