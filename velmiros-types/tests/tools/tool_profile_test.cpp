// Tool presets, their implied capabilities, tool settings and the tool-name pattern match.
#include "velmiros/types/tools/tool_profile.hpp"

#include <gtest/gtest.h>

#include "velmiros/document/toml_text.hpp"
#include "velmiros/types/records/reading.hpp"
#include "velmiros/types/tools/tool_compat.hpp"

namespace velmiros::types {
namespace tool_profile_test {
// Gives both kinds of setting a place in one TOML document: an optional preset name, and tool
// settings keyed by tool name.
struct Holder {
  std::optional<ToolProfile> profile;
  std::map<std::string, ToolConfig> tools;
};
VELMIROS_RECORD(Holder, profile, tools)
}  // namespace tool_profile_test

namespace {

using tool_profile_test::Holder;

// Syntax errors and reading errors come back through the same result type, so a test can check
// either without a separate parse step.
std::expected<Holder, ReadError> read_toml(std::string_view text) {
  auto doc = parse_toml(text);
  if (!doc) return std::unexpected(doc.error());
  return read_value<Holder>(*doc, kManifestReading);
}

TEST(ToolProfile, ToolListsAndImpliedCapabilities) {
  using P = ToolProfile;
  using List = std::vector<std::string>;
  // `tools` is the expected number of names, not the names themselves. `agents` stands for two
  // results: agent_spawn, and whether agent_message is `*` or empty.
  struct Case {
    ToolProfile profile;
    std::size_t tools;
    List network, shell;
    bool agents;
    List memory_read;
  };
  const List all{"*"}, none{}, self{"self.*"};
  const Case cases[] = {
      {P::Minimal, 13, none, none, false, self}, {P::Coding, 25, all, all, true, self},
      {P::Research, 24, all, none, true, self},  {P::Messaging, 21, none, none, true, all},
      {P::Automation, 26, all, all, true, all},  {P::Full, 1, all, all, true, all},
      {P::Custom, 1, all, all, true, all},
  };
  for (const auto& c : cases) {
    // Names the preset in any failure below, since the checks in this loop do not print it
    // themselves.
    SCOPED_TRACE(written_name(c.profile));
    auto names = tool_names_for_profile(c.profile);
    EXPECT_EQ(names.size(), c.tools);
    ManifestCapabilities caps = profile_implied_capabilities(c.profile);
    // The implied tools must be the preset's own name list, in the same order, so the two
    // functions cannot drift apart.
    EXPECT_EQ(caps.tools, names);
    EXPECT_EQ(caps.network, c.network);
    EXPECT_EQ(caps.shell, c.shell);
    EXPECT_EQ(caps.agent_spawn, c.agents);
    EXPECT_EQ(caps.agent_message, c.agents ? all : none);
    EXPECT_EQ(caps.memory_read, c.memory_read);
    // Writing stays limited to `self.*` for every preset in the table, even for those that may
    // read all memory.
    EXPECT_EQ(caps.memory_write, self);
    EXPECT_FALSE(caps.kvn_discover);
    EXPECT_TRUE(caps.kvn_connect.empty());
  }
  EXPECT_EQ(tool_names_for_profile(P::Minimal).front(), "file_read");
  EXPECT_EQ(tool_names_for_profile(P::Coding).back(), "browser_*");
  // Fixes a position inside the list, so inserting a name before the sixth entry of this preset
  // breaks the test.
  EXPECT_EQ(tool_names_for_profile(P::Automation)[5], "shell_exec");
}

TEST(ToolProfile, ReadsOnlyTheLowerCaseNames) {
  auto coding = read_toml("profile = \"coding\"");
  ASSERT_TRUE(coding);
  EXPECT_EQ(coding->profile, ToolProfile::Coding);
  // No profile key means no profile; no preset is filled in as a default.
  EXPECT_FALSE(read_toml("")->profile);
  auto capital = read_toml("profile = \"Coding\"");
  ASSERT_FALSE(capital);
  EXPECT_EQ(capital.error().message,
            "unknown variant `Coding`, expected one of `minimal`, `coding`, `research`, "
            "`messaging`, `automation`, `full`, `custom`");
}

TEST(ToolConfig, Reading) {
  // `enabled` is not a known member and is skipped whatever its type. The params become JSON
  // values, where nan has no form and turns into null. An empty params table is accepted, unlike a
  // missing one.
  auto r = read_toml(
      "[tools.shell_exec]\nparams = { timeout = 5, strict = true, ratio = nan }\nenabled = 1\n"
      "[tools.web]\nparams = {}\n");
  ASSERT_TRUE(r) << r.error().message;
  const auto& params = r->tools.at("shell_exec").params;
  EXPECT_EQ(params.at("timeout"), 5);
  EXPECT_EQ(params.at("strict"), true);
  EXPECT_TRUE(params.at("ratio").is_null());
  EXPECT_TRUE(r->tools.at("web").params.empty());

  // `[[tools.x]]` makes x an array of two tables, which is read by position. The first table, `{a
  // = 1}`, becomes params, and the second is an extra element that is ignored.
  auto array_of_tables = read_toml("[[tools.x]]\na = 1\n[[tools.x]]\nb = 2\n");
  ASSERT_TRUE(array_of_tables) << array_of_tables.error().message;
  EXPECT_EQ(array_of_tables->tools.at("x").params.size(), 1u);
  EXPECT_EQ(array_of_tables->tools.at("x").params.at("a"), 1);

  struct Case {
    std::string_view toml, message, path;
  };
  // The path names the innermost value that failed, so a bad params value is reported at
  // `tools.x.params`. An empty array fails on its length because params would be its first
  // element. A date fails as if it were a table without params. A map itself is not read by
  // position, so `params = [1]` is a type error.
  const Case errors[] = {
      {"[tools.shell_exec]\n", "missing field `params`", "tools.shell_exec"},
      {"[tools.shell_exec]\nenabled = true\n", "missing field `params`", "tools.shell_exec"},
      {"tools = { x = [] }", "invalid length 0, expected struct ToolConfig with 1 element",
       "tools.x"},
      {"tools = { x = 5 }", "invalid type: integer `5`, expected struct ToolConfig", "tools.x"},
      {"tools = { x = 2024-01-01 }", "missing field `params`", "tools.x"},
      {"[tools.x]\nparams = \"a\"", "invalid type: string \"a\", expected a map", "tools.x.params"},
      {"[tools.x]\nparams = [1]", "invalid type: sequence, expected a map", "tools.x.params"},
  };
  for (const auto& c : errors) {
    auto e = read_toml(c.toml);
    ASSERT_FALSE(e) << c.toml;
    EXPECT_EQ(e.error().message, c.message) << c.toml;
    EXPECT_EQ(e.error().dotted_path(), c.path) << c.toml;
  }
}

TEST(ToolMatchesPattern, Cases) {
  struct Case {
    std::string_view pattern, name;
    bool matches;
  };
  // Here each star is a wildcard and case is ignored, unlike the capability glob. Blanks,
  // including Unicode ones, are trimmed from the pattern but not from the name. The pieces between
  // stars must be found in order without overlapping the ends: for `a*b*b`, the name `ab` uses up
  // its only `b` as the suffix and leaves none for the middle piece. `x*y*z` accepts `xzyz`, since
  // the early `z` falls under the first star.
  const Case cases[] = {
      {"*", "anything", true},
      {"  *  ", "file_read", true},
      {"\xE3\x80\x80*\t", "x", true},  // ideographic space and a tab around the star
      {"", "", true},
      {"", "x", false},
      {"   ", "", true},
      {"FILE_READ", "file_read", true},
      {"file_read", "FILE_READ", true},
      {"file_read", " file_read", false},
      {"**", "anything", true},
      {"**", "", true},
      {"*x*", "abxcd", true},
      {"*x*", "abcd", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "abbc", true},
      {"a*b*c", "ac", false},
      {"a*a", "a", false},
      {"a*a", "aa", true},
      {"browser_*", "browser_click", true},
      {"browser_*", "browser_", true},
      {"browser_*", "browse", false},
      {"*_read", "file_read", true},
      {"a**b", "ab", true},
      {"a*b*b", "ab", false},
      {"x*y*z", "xzyz", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool_matches_pattern(c.pattern, c.name), c.matches)
        << "'" << c.pattern << "' vs '" << c.name << "'";
  }
}

}  // namespace
}  // namespace velmiros::types
