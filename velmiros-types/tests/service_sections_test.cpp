// The top-level service sections of config.toml: every key read from one fixture, the defaults
// of an absent, empty or positional section, and the error texts of wrong values.
#include <gtest/gtest.h>

#include <map>

#include "config_section_support.hpp"
#include "velmiros/types/config/a2a.hpp"
#include "velmiros/types/config/adaptive_eco.hpp"
#include "velmiros/types/config/auth.hpp"
#include "velmiros/types/config/auto_reply.hpp"
#include "velmiros/types/config/oauth.hpp"
#include "velmiros/types/config/reload.hpp"
#include "velmiros/types/config/security_shell_guards.hpp"

namespace velmiros::types {
namespace {

using testing::error_text_of;
using testing::ErrorText;
using testing::read_section;

// Holds service_sections.toml, parsed once for the whole suite, and lets each test read one
// section of it through section(). The tests share the one document and get their configs by
// value, so a test must leave the document unchanged or it would affect those run after it.
class ServiceSectionsFixture : public ::testing::Test {
 protected:
  // GoogleTest runs this once before the first test of the suite. section() dereferences document_
  // without a check, so it may be called only between this and TearDownTestSuite.
  static void SetUpTestSuite() {
    document_ = new Value(testing::fixture_document("service_sections.toml"));
  }
  static void TearDownTestSuite() {
    // The suite owns the document through a raw pointer and frees it here. Setting it back to null
    // leaves no dangling pointer behind when the tests are repeated in one process.
    delete document_;
    document_ = nullptr;
  }
  // Reads the section at path with the given reader. T must be default constructible, because a
  // failed read still has to return something.
  template <typename T>
  static T section(testing::SectionReader<T> reader, std::string_view path) {
    auto result = testing::read_section_of(reader, path, *document_);
    // EXPECT rather than ASSERT: the ASSERT macros return without a value, which a function
    // returning T does not allow. A failed read is recorded here with its error text, and the
    // caller carries on.
    EXPECT_TRUE(result) << (result ? "" : result.error().config_text());
    // After a failed read the caller gets the defaults, so its own expectations fail too. The
    // first failure reported, the one with the config error text, is the one to look at.
    return result ? *result : T{};
  }
  // A static member, since GoogleTest builds a new fixture object for each test and an ordinary
  // member would mean parsing the file again each time.
  static Value* document_;
};
Value* ServiceSectionsFixture::document_ = nullptr;

// The fixture values in this and the following tests differ from those pinned in Defaults below,
// so a key that a reader skips shows up as a failure. For example, session_ttl_hours is 12 in the
// file and 168 by default. Keep that difference when changing the fixture.
TEST_F(ServiceSectionsFixture, SecuritySetsEveryKey) {
  auto guards = section(read_security_shell_guards, "security");
  EXPECT_EQ(guards.shell_path_guard, ShellPathGuardMode::Warn);
  EXPECT_EQ(guards.shell_pid_guard, ShellPidGuardMode::Enforce);
  // The extra parentheses keep the comma inside the braces from being taken by the preprocessor as
  // a separator of macro arguments.
  EXPECT_EQ(guards.extra_allowed_path_prefixes,
            (std::vector<std::string>{"/opt/tools", "/srv/data"}));
}

TEST_F(ServiceSectionsFixture, AuthAndOAuthSetEveryKey) {
  auto auth = section(read_auth_config, "auth");
  EXPECT_TRUE(auth.enabled);
  EXPECT_EQ(auth.username, "operator");
  // The hash is expected back character for character, with its dollar signs, parameters and
  // separators as written in the file.
  EXPECT_EQ(auth.password_hash, "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo");
  EXPECT_EQ(auth.session_ttl_hours, 12u);

  auto oauth = section(read_o_auth_config, "oauth");
  EXPECT_EQ(oauth.google_client_id, "google-client");
  EXPECT_EQ(oauth.github_client_id, "github-client");
  EXPECT_EQ(oauth.microsoft_client_id, "microsoft-client");
  EXPECT_EQ(oauth.slack_client_id, "slack-client");
}

TEST_F(ServiceSectionsFixture, A2aSetsEveryKey) {
  auto a2a = section(read_a2a_config, "a2a");
  EXPECT_TRUE(a2a.enabled);
  EXPECT_EQ(a2a.listen_path, "/agents/a2a");
  // Two agents of one name are both kept, in file order.
  EXPECT_EQ(a2a.external_agents,
            (std::vector<ExternalAgent>{{"researcher", "https://agents.example.org/researcher"},
                                        {"researcher", "https://mirror.example.org/researcher"}}));
}

TEST_F(ServiceSectionsFixture, AutoReplySetsEveryKey) {
  auto auto_reply = section(read_auto_reply_config, "auto_reply");
  EXPECT_TRUE(auto_reply.enabled);
  EXPECT_EQ(auto_reply.max_concurrent, 8u);
  EXPECT_EQ(auto_reply.timeout_secs, 45u);
  // The given list replaces the default patterns; nothing is added to it.
  EXPECT_EQ(auto_reply.suppress_patterns, std::vector<std::string>{"/quiet"});
}

TEST_F(ServiceSectionsFixture, ReloadAndAdaptiveEcoSetEveryKey) {
  auto reload = section(read_reload_config, "reload");
  EXPECT_EQ(reload.mode, ReloadMode::Restart);
  EXPECT_EQ(reload.debounce_ms, 2000u);

  auto eco = section(read_adaptive_eco_config, "adaptive_eco");
  EXPECT_TRUE(eco.enabled);
  EXPECT_TRUE(eco.enforce);
  EXPECT_EQ(eco.enforce_min_consecutive_turns, 4u);
  EXPECT_TRUE(eco.allow_aggressive_on_structured);
  // EXPECT_EQ compares the floats exactly, so the expected value has to be in single precision as
  // well. The double 0.9 would not be equal.
  EXPECT_EQ(eco.semantic_floor, 0.9f);
  // This switch and cache_ttl_dampens_raises are true by default, so the fixture turns them off. A
  // true here would not tell a key that was read from one that was ignored.
  EXPECT_FALSE(eco.circuit_breaker_enabled);
  EXPECT_EQ(eco.circuit_breaker_window, 20u);
  EXPECT_EQ(eco.circuit_breaker_min_below_floor, 5u);
  EXPECT_EQ(eco.post_circuit_cooldown_secs, 60u);
  EXPECT_EQ(eco.min_secs_between_enforced_changes, 30u);
  EXPECT_EQ(eco.provider_prompt_cache_ttl_secs, 600u);
  EXPECT_FALSE(eco.cache_ttl_dampens_raises);
  EXPECT_EQ(eco.circuit_breaker_extra_window_when_prompt_cache, 9u);
}

// An empty table and an empty array both stand for "every key at its default".
template <typename T>
void expect_empty_forms_are_default(testing::SectionReader<T> reader, std::string_view key) {
  // All sections run through the same lines below, so the trace adds the key to a failure to tell
  // which section it came from.
  SCOPED_TRACE(key);
  // For the key "auth" the two texts are "[auth]" and "auth = []". The second is the positional
  // form with no elements given, so every field is left at its default.
  const std::string table = "[" + std::string(key) + "]\n";
  const std::string array = std::string(key) + " = []\n";
  auto from_table = read_section(reader, key, table);
  auto from_array = read_section(reader, key, array);
  // ASSERT leaves only this helper, before the failed result is dereferenced. The calling test
  // goes on with its next section.
  ASSERT_TRUE(from_table) << from_table.error().config_text();
  ASSERT_TRUE(from_array) << from_array.error().config_text();
  // Compares the whole struct through its own operator==, so this helper needs no list of fields.
  EXPECT_TRUE(*from_table == T{});
  EXPECT_TRUE(*from_array == T{});
}

// Compares with T{} whatever its values are, while Defaults below pins those values one by one. A
// changed default therefore fails there and not here.
TEST(ServiceSections, EmptyTableAndEmptyArrayGiveTheDefaults) {
  expect_empty_forms_are_default(read_security_shell_guards, "security");
  expect_empty_forms_are_default(read_auth_config, "auth");
  expect_empty_forms_are_default(read_o_auth_config, "oauth");
  expect_empty_forms_are_default(read_a2a_config, "a2a");
  expect_empty_forms_are_default(read_auto_reply_config, "auto_reply");
  expect_empty_forms_are_default(read_reload_config, "reload");
  expect_empty_forms_are_default(read_adaptive_eco_config, "adaptive_eco");
}

TEST(ServiceSections, Defaults) {
  const SecurityShellGuards guards;
  // A guard that was not configured has no value at all. That differs from "off", which is a
  // written mode of its own.
  EXPECT_FALSE(guards.shell_path_guard);
  EXPECT_FALSE(guards.shell_pid_guard);
  EXPECT_TRUE(guards.extra_allowed_path_prefixes.empty());

  const AuthConfig auth;
  EXPECT_FALSE(auth.enabled);
  EXPECT_EQ(auth.username, "quill");
  EXPECT_EQ(auth.password_hash, "");
  // 168 hours are seven days.
  EXPECT_EQ(auth.session_ttl_hours, 168u);

  const A2aConfig a2a;
  EXPECT_FALSE(a2a.enabled);
  EXPECT_EQ(a2a.listen_path, "/a2a");
  EXPECT_TRUE(a2a.external_agents.empty());

  const AutoReplyConfig auto_reply;
  EXPECT_FALSE(auto_reply.enabled);
  EXPECT_EQ(auto_reply.max_concurrent, 3u);
  EXPECT_EQ(auto_reply.timeout_secs, 120u);
  // These two patterns apply only as long as the key is absent; AutoReplyForms shows that a
  // written empty list removes them.
  EXPECT_EQ(auto_reply.suppress_patterns, (std::vector<std::string>{"/stop", "/pause"}));

  const ReloadConfig reload;
  EXPECT_EQ(reload.mode, ReloadMode::Hybrid);
  EXPECT_EQ(reload.debounce_ms, 500u);

  const AdaptiveEcoConfig eco;
  EXPECT_FALSE(eco.enabled);
  EXPECT_FALSE(eco.enforce);
  EXPECT_EQ(eco.enforce_min_consecutive_turns, 2u);
  EXPECT_FALSE(eco.allow_aggressive_on_structured);
  // 0.82 has no exact binary form, so the expected value is rounded to single precision before the
  // exact comparison. Against the double 0.82 it would fail.
  EXPECT_EQ(eco.semantic_floor, static_cast<float>(0.82));
  EXPECT_TRUE(eco.circuit_breaker_enabled);
  EXPECT_EQ(eco.circuit_breaker_window, 12u);
  EXPECT_EQ(eco.circuit_breaker_min_below_floor, 3u);
  EXPECT_EQ(eco.post_circuit_cooldown_secs, 0u);
  EXPECT_EQ(eco.min_secs_between_enforced_changes, 0u);
  EXPECT_EQ(eco.provider_prompt_cache_ttl_secs, 300u);
  EXPECT_TRUE(eco.cache_ttl_dampens_raises);
  EXPECT_EQ(eco.circuit_breaker_extra_window_when_prompt_cache, 6u);

  // The four identifiers start as absent, not as empty texts. An empty text would compare unequal
  // here.
  EXPECT_TRUE(OAuthConfig{} ==
              (OAuthConfig{std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

// A login switched on without a hash is read as written: the empty hash is kept, so the login
// check sees it and must let nobody in.
TEST(ServiceSections, AuthEnabledWithoutHashKeepsTheEmptyHash) {
  auto auth = read_section(read_auth_config, "auth", "[auth]\nenabled = true");
  ASSERT_TRUE(auth) << auth.error().config_text();
  EXPECT_TRUE(auth->enabled);
  EXPECT_TRUE(auth->password_hash.empty());
  EXPECT_EQ(auth->username, "quill");

  // The reader checks that the values are strings, not what they say. A text that is no hash is
  // returned as written, and an empty username replaces the default "quill" and does not fall back
  // to it. Code that uses these fields has to deal with both.
  auto malformed =
      read_section(read_auth_config, "auth",
                   "[auth]\nenabled = true\npassword_hash = \"not-a-hash\"\nusername = \"\"");
  ASSERT_TRUE(malformed) << malformed.error().config_text();
  EXPECT_EQ(malformed->password_hash, "not-a-hash");
  EXPECT_EQ(malformed->username, "");
}

TEST(ServiceSections, SecurityForms) {
  // The dotted key builds a table with the single key "enforce" and an empty table as its value.
  // Such a table names a mode just as the plain string "enforce" does. ErrorTexts shows the
  // limits: no key, two keys or a value that is not empty are refused.
  auto table_form = read_section(read_security_shell_guards, "security",
                                 "security.shell_path_guard.enforce = {}");
  ASSERT_TRUE(table_form) << table_form.error().config_text();
  EXPECT_EQ(table_form->shell_path_guard, ShellPathGuardMode::Enforce);
  EXPECT_FALSE(table_form->shell_pid_guard);

  // In the positional form the place decides the field: path guard, pid guard, then prefixes.
  // Changing that order would give existing config files another meaning without an error when the
  // values still fit.
  auto positional = read_section(read_security_shell_guards, "security",
                                 R"(security = ["warn", "enforce", ["/opt"]])");
  ASSERT_TRUE(positional) << positional.error().config_text();
  EXPECT_EQ(positional->shell_path_guard, ShellPathGuardMode::Warn);
  EXPECT_EQ(positional->shell_pid_guard, ShellPidGuardMode::Enforce);
  EXPECT_EQ(positional->extra_allowed_path_prefixes, std::vector<std::string>{"/opt"});
}

TEST(ServiceSections, AuthAndOAuthForms) {
  // A positional section may be shorter than the struct. Two elements set enabled and username,
  // and the hash and the session time keep their defaults.
  auto auth = read_section(read_auth_config, "auth", R"(auth = [true, "admin"])");
  ASSERT_TRUE(auth) << auth.error().config_text();
  EXPECT_TRUE(auth->enabled);
  EXPECT_EQ(auth->username, "admin");
  EXPECT_EQ(auth->password_hash, "");
  EXPECT_EQ(auth->session_ttl_hours, 168u);

  // A written zero is kept as zero. It is not taken as "absent", which would give 168.
  auto zero = read_section(read_auth_config, "auth", "[auth]\nsession_ttl_hours = 0");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->session_ttl_hours, 0u);

  // The order is Google, GitHub, Microsoft, Slack, so two elements fill the first two and leave
  // the others unset.
  auto oauth = read_section(read_o_auth_config, "oauth", R"(oauth = ["g", "h"])");
  ASSERT_TRUE(oauth) << oauth.error().config_text();
  EXPECT_EQ(oauth->google_client_id, "g");
  EXPECT_EQ(oauth->github_client_id, "h");
  EXPECT_FALSE(oauth->microsoft_client_id);
  EXPECT_FALSE(oauth->slack_client_id);

  // An empty identifier is set, which differs from an absent one; a key without a provider in
  // its name is no identifier at all.
  auto empty = read_section(read_o_auth_config, "oauth",
                            "[oauth]\ngoogle_client_id = \"\"\nclient_id = \"x\"");
  ASSERT_TRUE(empty) << empty.error().config_text();
  EXPECT_EQ(empty->google_client_id, "");
  EXPECT_FALSE(empty->github_client_id);
}

TEST(ServiceSections, A2aForms) {
  auto enabled_only = read_section(read_a2a_config, "a2a", "a2a = [true]");
  ASSERT_TRUE(enabled_only) << enabled_only.error().config_text();
  EXPECT_TRUE(enabled_only->enabled);
  EXPECT_EQ(enabled_only->listen_path, "/a2a");

  // One list may mix both forms of an agent, positional and table. In the second entry the unknown
  // key "note" is ignored, and the empty name and url are accepted because both keys are present;
  // leaving one out is the "missing field" error in ErrorTexts.
  auto agents = read_section(read_a2a_config, "a2a", R"([a2a]
external_agents = [["writer", "http://127.0.0.1:9000"], { name = "", url = "", note = 1 }]
)");
  ASSERT_TRUE(agents) << agents.error().config_text();
  EXPECT_EQ(agents->external_agents,
            (std::vector<ExternalAgent>{{"writer", "http://127.0.0.1:9000"}, {"", ""}}));

  // An explicit empty list is valid and gives the same result as leaving the key out, since the
  // default list is empty too.
  auto none = read_section(read_a2a_config, "a2a", "[a2a]\nexternal_agents = []");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->external_agents.empty());
}

TEST(ServiceSections, AutoReplyForms) {
  // Ten lands in max_concurrent, the second field. The timeout and the patterns are not given and
  // keep their defaults.
  auto positional = read_section(read_auto_reply_config, "auto_reply", "auto_reply = [true, 10]");
  ASSERT_TRUE(positional) << positional.error().config_text();
  EXPECT_TRUE(positional->enabled);
  EXPECT_EQ(positional->max_concurrent, 10u);
  EXPECT_EQ(positional->timeout_secs, 120u);
  EXPECT_EQ(positional->suppress_patterns, (std::vector<std::string>{"/stop", "/pause"}));

  // An empty list is a choice of its own: it switches the default patterns "/stop" and "/pause"
  // off instead of bringing them back. In the same way a timeout of zero stays zero.
  auto none = read_section(read_auto_reply_config, "auto_reply",
                           "[auto_reply]\nsuppress_patterns = []\ntimeout_secs = 0");
  ASSERT_TRUE(none) << none.error().config_text();
  EXPECT_TRUE(none->suppress_patterns.empty());
  EXPECT_EQ(none->timeout_secs, 0u);
}

TEST(ServiceSections, ReloadForms) {
  struct Case {
    std::string_view toml;
    ReloadMode mode;
    std::uint64_t debounce_ms;
  };
  // Where a case leaves the debounce time out, 500 is the default coming through; the written 0
  // must stay 0. The mode may be a string or a one-key table whose value is an empty table or an
  // empty array. The last case shows that an unknown key is skipped even when its value is nested.
  const Case cases[] = {
      {R"(reload = ["hot", 1000])", ReloadMode::Hot, 1000},
      {R"(reload = ["hot"])", ReloadMode::Hot, 500},
      {R"(reload = ["off", 0])", ReloadMode::Off, 0},
      {"reload.mode.restart = {}", ReloadMode::Restart, 500},
      {"reload.mode.restart = []", ReloadMode::Restart, 500},
      {"[reload]\nmode = \"hot\"\nunknown = { nested = [1, 2] }", ReloadMode::Hot, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    auto reload = read_section(read_reload_config, "reload", c.toml);
    // ASSERT protects the dereferences below. It also ends the whole test, so the cases after a
    // failed read are not run.
    ASSERT_TRUE(reload) << reload.error().config_text();
    EXPECT_EQ(reload->mode, c.mode);
    EXPECT_EQ(reload->debounce_ms, c.debounce_ms);
  }
}

TEST(ServiceSections, AdaptiveEcoForms) {
  auto positional =
      read_section(read_adaptive_eco_config, "adaptive_eco", "adaptive_eco = [true, true]");
  ASSERT_TRUE(positional) << positional.error().config_text();
  // Starts from the defaults and changes only the two fields the array gives, so the comparison
  // also shows that the remaining fields were left alone.
  AdaptiveEcoConfig expected;
  expected.enabled = true;
  expected.enforce = true;
  EXPECT_TRUE(*positional == expected);

  // The floor is held in single precision, from a float or an integer; no range is checked.
  auto floor = read_section(read_adaptive_eco_config, "adaptive_eco",
                            "[adaptive_eco]\nsemantic_floor = 0.825\nenabled = true");
  ASSERT_TRUE(floor);
  EXPECT_EQ(floor->semantic_floor, static_cast<float>(0.825));
  // Turning enabled on does not turn enforce on; each switch is read from its own key.
  EXPECT_FALSE(floor->enforce);
  auto whole =
      read_section(read_adaptive_eco_config, "adaptive_eco", "adaptive_eco.semantic_floor = 2");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->semantic_floor, 2.0f);
}

// Feeds each section reader wrong input and compares the complete error text, so a change of
// wording, punctuation or path in a message fails here.
TEST(ServiceSections, ErrorTexts) {
  // The readers return different config types and could not share a map as they are. error_text_of
  // turns each into an ErrorText, which takes a section and a TOML text and gives back the
  // message.
  const std::map<std::string_view, ErrorText> readers = {
      {"security", error_text_of(read_security_shell_guards)},
      {"auth", error_text_of(read_auth_config)},
      {"oauth", error_text_of(read_o_auth_config)},
      {"a2a", error_text_of(read_a2a_config)},
      {"auto_reply", error_text_of(read_auto_reply_config)},
      {"reload", error_text_of(read_reload_config)},
      {"adaptive_eco", error_text_of(read_adaptive_eco_config)},
  };
  // The field error holds the complete text: the message, a line break, then the line with the
  // path and its closing line break.
  struct Case {
    std::string_view section;
    std::string_view toml;
    std::string_view error;
  };
  // The cases also fix some less obvious rules. Mode names are case-sensitive. A float is refused
  // for an integer field even when it is whole, as with 5.0. 4294967296 is 2 to the power of 32,
  // one more than a u32 can hold. A positional section may be too short but not too long, while a
  // positional agent needs exactly two elements. An error inside a list names the list and not the
  // index of the element.
  const Case cases[] = {
      {"security", "[security]\nshell_path_guard = \"block\"",
       "unknown variant `block`, expected one of `off`, `warn`, `enforce`\n"
       "in `security.shell_path_guard`\n"},
      // "warn" belongs to the path guard only.
      {"security", "[security]\nshell_pid_guard = \"warn\"",
       "unknown variant `warn`, expected `off` or `enforce`\nin `security.shell_pid_guard`\n"},
      {"security", "[security]\nshell_path_guard = \"Warn\"",
       "unknown variant `Warn`, expected one of `off`, `warn`, `enforce`\n"
       "in `security.shell_path_guard`\n"},
      {"security", "[security]\nshell_path_guard = 1",
       "invalid type: unit variant, expected string only\nin `security.shell_path_guard`\n"},
      {"security", "[security]\nshell_path_guard = {}",
       "wanted exactly 1 element, found 0 elements\nin `security.shell_path_guard`\n"},
      {"security", "[security]\nshell_path_guard = { off = {}, warn = {} }",
       "wanted exactly 1 element, more than 1 element\nin `security.shell_path_guard`\n"},
      {"security", "[security]\nshell_path_guard = { warn = [1] }",
       "expected empty array\nin `security.shell_path_guard`\n"},
      {"security", "[security]\nextra_allowed_path_prefixes = \"/opt\"",
       "invalid type: string \"/opt\", expected a sequence\n"
       "in `security.extra_allowed_path_prefixes`\n"},
      {"security", "security = \"on\"",
       "invalid type: string \"on\", expected struct SecurityShellGuards\nin `security`\n"},
      {"security", "security = [\"off\", \"off\", [], 1]",
       "invalid length 4, expected fewer elements in array\nin `security`\n"},
      {"auth", "[auth]\nsession_ttl_hours = -1",
       "invalid value: integer `-1`, expected u64\nin `auth.session_ttl_hours`\n"},
      {"auth", "[auth]\nsession_ttl_hours = 1.5",
       "invalid type: floating point `1.5`, expected u64\nin `auth.session_ttl_hours`\n"},
      {"auth", "[auth]\nenabled = \"true\"",
       "invalid type: string \"true\", expected a boolean\nin `auth.enabled`\n"},
      {"oauth", "[oauth]\nslack_client_id = 12345",
       "invalid type: integer `12345`, expected a string\nin `oauth.slack_client_id`\n"},
      // An array of tables is the positional form: its first table stands where a text is due.
      {"oauth", "[[oauth]]\ngoogle_client_id = \"g\"",
       "invalid type: map, expected a string\nin `oauth`\n"},
      {"oauth", "oauth = [\"a\", \"b\", \"c\", \"d\", \"e\"]",
       "invalid length 5, expected fewer elements in array\nin `oauth`\n"},
      {"a2a", "[a2a.external_agents]\nname = \"x\"",
       "invalid type: map, expected a sequence\nin `a2a.external_agents`\n"},
      {"a2a", "[[a2a.external_agents]]\nurl = \"http://x\"",
       "missing field `name`\nin `a2a.external_agents`\n"},
      {"a2a", "[[a2a.external_agents]]\nname = \"x\"",
       "missing field `url`\nin `a2a.external_agents`\n"},
      {"a2a", "[[a2a.external_agents]]\nother = 1",
       "missing field `name`\nin `a2a.external_agents`\n"},
      {"a2a", "[a2a]\nexternal_agents = [[]]",
       "invalid length 0, expected struct ExternalAgent with 2 elements\nin "
       "`a2a.external_agents`\n"},
      {"a2a", "[a2a]\nexternal_agents = [[\"x\"]]",
       "invalid length 1, expected struct ExternalAgent with 2 elements\nin "
       "`a2a.external_agents`\n"},
      {"a2a", "[a2a]\nexternal_agents = [[\"x\", \"y\", \"z\"]]",
       "invalid length 3, expected fewer elements in array\nin `a2a.external_agents`\n"},
      {"a2a", "[a2a]\nexternal_agents = [\"x\"]",
       "invalid type: string \"x\", expected struct ExternalAgent\nin `a2a.external_agents`\n"},
      {"a2a", "[a2a]\nlisten_path = 80",
       "invalid type: integer `80`, expected a string\nin `a2a.listen_path`\n"},
      {"a2a", "a2a = [true, \"/a2a\", [], 1]",
       "invalid length 4, expected fewer elements in array\nin `a2a`\n"},
      {"auto_reply", "[auto_reply]\nmax_concurrent = -1",
       "invalid value: integer `-1`, expected usize\nin `auto_reply.max_concurrent`\n"},
      {"auto_reply", "[auto_reply]\ntimeout_secs = -1",
       "invalid value: integer `-1`, expected u64\nin `auto_reply.timeout_secs`\n"},
      {"auto_reply", "[auto_reply]\ntimeout_secs = 1.5",
       "invalid type: floating point `1.5`, expected u64\nin `auto_reply.timeout_secs`\n"},
      {"auto_reply", "[auto_reply]\nsuppress_patterns = [\"/stop\", 1]",
       "invalid type: integer `1`, expected a string\nin `auto_reply.suppress_patterns`\n"},
      {"auto_reply", "auto_reply = [false, 1, 2, [], 5]",
       "invalid length 5, expected fewer elements in array\nin `auto_reply`\n"},
      {"reload", "[reload]\nmode = \"Hot\"",
       "unknown variant `Hot`, expected one of `off`, `restart`, `hot`, `hybrid`\n"
       "in `reload.mode`\n"},
      {"reload", "[reload]\nmode = 1",
       "invalid type: unit variant, expected string only\nin `reload.mode`\n"},
      {"reload", "[reload]\nmode = { hot = 1 }",
       "expected table, found integer\nin `reload.mode`\n"},
      {"reload", "[reload]\nmode = { hot = { a = 1 } }",
       "expected empty table\nin `reload.mode`\n"},
      {"reload", "[reload]\ndebounce_ms = -1",
       "invalid value: integer `-1`, expected u64\nin `reload.debounce_ms`\n"},
      {"reload", "[reload]\ndebounce_ms = 5.0",
       "invalid type: floating point `5.0`, expected u64\nin `reload.debounce_ms`\n"},
      // Of two wrong keys the one first in byte order is reported, whatever the file order.
      {"reload", "[reload]\nmode = \"never\"\ndebounce_ms = \"soon\"",
       "invalid type: string \"soon\", expected u64\nin `reload.debounce_ms`\n"},
      {"reload", "reload = [\"hot\", 1, 2]",
       "invalid length 3, expected fewer elements in array\nin `reload`\n"},
      {"reload", "reload = 2024-01-01",
       "invalid type: string \"2024-01-01\", expected struct ReloadConfig\nin `reload`\n"},
      {"adaptive_eco", "[adaptive_eco]\nsemantic_floor = \"high\"",
       "invalid type: string \"high\", expected f32\nin `adaptive_eco.semantic_floor`\n"},
      {"adaptive_eco", "[adaptive_eco]\ncircuit_breaker_window = -1",
       "invalid value: integer `-1`, expected u32\nin `adaptive_eco.circuit_breaker_window`\n"},
      {"adaptive_eco", "[adaptive_eco]\nenforce_min_consecutive_turns = 4294967296",
       "invalid value: integer `4294967296`, expected u32\n"
       "in `adaptive_eco.enforce_min_consecutive_turns`\n"},
      {"adaptive_eco", "[adaptive_eco]\nenabled = \"yes\"",
       "invalid type: string \"yes\", expected a boolean\nin `adaptive_eco.enabled`\n"},
      {"oauth", "oauth = true",
       "invalid type: boolean `true`, expected struct OAuthConfig\nin `oauth`\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    // The section serves twice: as the key that picks the reader and as the path it reads. at()
    // throws for a section that is not in the map, so a case for a new section needs its reader
    // registered above.
    EXPECT_EQ(readers.at(c.section)(c.section, c.toml), c.error);
  }
}

}  // namespace
}  // namespace velmiros::types
