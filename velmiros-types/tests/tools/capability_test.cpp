// Capabilities: the glob match, the coverage test, the printed form and the manifest table.
#include "velmiros/types/tools/capability.hpp"

#include <gtest/gtest.h>

#include "velmiros/document/toml_text.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {
namespace {

using K = CapabilityKind;

// The first star is the wildcard and any later star is an ordinary character. `*x*` therefore
// means "ends with `x*`": it matches `ax*` but not `axb`. `a*b*c` needs the prefix `a` and the
// literal suffix `b*c`, so `aXb*c` matches and `abc` does not.
TEST(CapabilityGlob, OnlyOneStarTakesEffect) {
  struct Case {
    std::string_view pattern, value;
    bool matches;
  };
  // The text before and after the star must not overlap in the value: `a*a` rejects `a`, which
  // would have to serve as both ends, and accepts `aa`, where the star stands for nothing. Case
  // counts, and an empty pattern matches just the empty value.
  const Case cases[] = {
      {"*", "", true},
      {"*", "anything", true},
      {"", "", true},
      {"", "a", false},
      {"**", "x*", true},
      {"**", "x", false},
      {"*x*", "ax*", true},
      {"*x*", "axb", false},
      {"a*b*c", "ab*c", true},
      {"a*b*c", "aXb*c", true},
      {"a*b*c", "abc", false},
      {"api.*", "api.", true},
      {"api.*", "api.x.y", true},
      {"*.com", ".com", true},
      {"*.com", "a.org", false},
      {"a*b", "ab", true},
      {"a*b", "axxb", true},
      {"a*a", "a", false},
      {"a*a", "aa", true},
      {"self.*", "SELF.x", false},
      {"File", "file", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capability_glob_matches(c.pattern, c.value), c.matches)
        << "'" << c.pattern << "' vs '" << c.value << "'";
  }
}

TEST(CapabilityCovers, PerKind) {
  using C = Capability;
  struct Case {
    Capability granted, requested;
    bool covers;
  };
  // Kinds must agree, except that ToolAll covers a ToolInvoke request; it does not cover a ToolAll
  // request. ToolInvoke takes an exact name or a lone `*`, so `file_*` does not cover `file_read`,
  // whereas NetConnect does use the glob. Ports must be equal. Token and spend limits cover
  // requests up to their own value: 100 covers 100, 99 does not. A NaN on either side covers
  // nothing, as comparisons with NaN are false.
  const Case cases[] = {
      {C::of(K::ToolAll), C::with_text(K::ToolInvoke, "shell_exec"), true},
      {C::of(K::ToolAll), C::of(K::ToolAll), false},
      {C::of(K::ToolAll), C::with_text(K::NetConnect, "x"), false},
      {C::with_text(K::ToolInvoke, "*"), C::with_text(K::ToolInvoke, "file_read"), true},
      {C::with_text(K::ToolInvoke, "*"), C::of(K::ToolAll), false},
      {C::with_text(K::ToolInvoke, "file_*"), C::with_text(K::ToolInvoke, "file_read"), false},
      {C::with_text(K::ToolInvoke, "file_read"), C::with_text(K::ToolInvoke, "file_read"), true},
      {C::net_listen(8080), C::net_listen(8080), true},
      {C::net_listen(8080), C::net_listen(8081), false},
      {C::llm_max_tokens(100), C::llm_max_tokens(100), true},
      {C::llm_max_tokens(99), C::llm_max_tokens(100), false},
      {C::econ_spend(1.5), C::econ_spend(1.0), true},
      {C::econ_spend(std::nan("")), C::econ_spend(1.0), false},
      {C::econ_spend(1.0), C::econ_spend(std::nan("")), false},
      {C::of(K::AgentSpawn), C::of(K::AgentSpawn), true},
      {C::of(K::EconEarn), C::of(K::KvnAdvertise), false},
      {C::with_text(K::NetConnect, "*.example.com"), C::with_text(K::NetConnect, "api.example.com"),
       true},
      {C::with_text(K::MemoryRead, "self.*"), C::with_text(K::MemoryRead, "SELF.notes"), false},
      {C::with_text(K::ShellExec, "*"), C::with_text(K::FileRead, "x"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capability_covers(c.granted, c.requested), c.covers)
        << printed_capability(c.granted) << " vs " << printed_capability(c.requested);
  }
}

TEST(Capability, PrintedForm) {
  using C = Capability;
  EXPECT_EQ(printed_capability(C::of(K::ToolAll)), "ToolAll");
  EXPECT_EQ(printed_capability(C::with_text(K::ToolInvoke, "file_read")),
            "ToolInvoke(\"file_read\")");
  EXPECT_EQ(printed_capability(C::with_text(K::ShellExec, "say \"hi\"\\\t\r\n\x1b")),
            "ShellExec(\"say \\\"hi\\\"\\\\\\t\\r\\n\\u{1b}\")");
  EXPECT_EQ(printed_capability(C::net_listen(8080)), "NetListen(8080)");
  // This is the largest unsigned 64-bit value; going through a signed integer or a double would
  // change the digits.
  EXPECT_EQ(printed_capability(C::llm_max_tokens(18446744073709551615ull)),
            "LlmMaxTokens(18446744073709551615)");
  struct Amount {
    double value;
    std::string_view text;
  };
  // The rows sit on both sides of the switch to exponent form: 1e15 is written out in full and
  // 1e16 is not, 0.0001 stays plain and 0.00005 becomes `5e-5`. Whole amounts in plain form keep a
  // trailing `.0`.
  const Amount amounts[] = {{1.0, "EconSpend(1.0)"},
                            {0.1, "EconSpend(0.1)"},
                            {1e16, "EconSpend(1e16)"},
                            {1.5e17, "EconSpend(1.5e17)"},
                            {1e15, "EconSpend(1000000000000000.0)"},
                            {0.0001, "EconSpend(0.0001)"},
                            {0.00005, "EconSpend(5e-5)"},
                            {0.0, "EconSpend(0.0)"},
                            {-2.5, "EconSpend(-2.5)"}};
  for (const auto& a : amounts) EXPECT_EQ(printed_capability(C::econ_spend(a.value)), a.text);
  EXPECT_EQ(printed_capabilities({C::of(K::AgentSpawn), C::with_text(K::NetConnect, "*")}),
            "[AgentSpawn, NetConnect(\"*\")]");
  EXPECT_EQ(printed_capabilities({}), "[]");
}

namespace capability_test {
// Stands for the root of a manifest, so that the texts below can carry a `[capabilities]` table
// under its usual key.
struct Holder {
  ManifestCapabilities capabilities;
};
VELMIROS_RECORD(Holder, capabilities)
}  // namespace capability_test

TEST(ManifestCapabilities, ReadingAndTheCapabilityList) {
  auto read = [](std::string_view text) {
    // The parse result is dereferenced unchecked, so each text passed in must be valid TOML; the
    // errors tested here come from reading the values.
    return read_value<capability_test::Holder>(*parse_toml(text), kManifestReading);
  };
  // Unknown keys are skipped and key names are case-sensitive, so `AGENT_SPAWN` sets nothing and
  // the table equals a default one.
  auto only_unknown = read("[capabilities]\nfiles = [\"x\"]\nAGENT_SPAWN = true\n");
  ASSERT_TRUE(only_unknown);
  EXPECT_EQ(only_unknown->capabilities, ManifestCapabilities{});

  auto r = read(
      "[capabilities]\nnetwork = [\"a\", \"b\"]\ntools = [\"*\"]\nagent_spawn = true\n"
      "kvn_connect = [\"peer\"]\nmemory_write = [\"self.*\"]\n");
  ASSERT_TRUE(r) << r.error().message;
  // The list follows a fixed order, not that of the text: memory_write comes last in the input but
  // is printed before AgentSpawn. Each list element becomes a capability of its own, and `*` under
  // tools becomes `ToolInvoke("*")`, not ToolAll.
  EXPECT_EQ(printed_capabilities(capabilities_of_table(r->capabilities)),
            "[NetConnect(\"a\"), NetConnect(\"b\"), ToolInvoke(\"*\"), MemoryWrite(\"self.*\"), "
            "AgentSpawn, KvnConnect(\"peer\")]");

  struct Case {
    std::string_view toml, message;
  };
  // Values are not coerced: a lone string is not taken as a one-element list, nor `"yes"` as a
  // boolean.
  const Case errors[] = {
      {"[capabilities]\ntools = \"file_read\"",
       "invalid type: string \"file_read\", expected a sequence"},
      {"[capabilities]\nnetwork = [\"a\", 1]", "invalid type: integer `1`, expected a string"},
      {"[capabilities]\nagent_spawn = \"yes\"", "invalid type: string \"yes\", expected a boolean"},
      {"capabilities = 1", "invalid type: integer `1`, expected struct ManifestCapabilities"},
  };
  for (const auto& c : errors) {
    auto e = read(c.toml);
    ASSERT_FALSE(e) << c.toml;
    EXPECT_EQ(e.error().message, c.message) << c.toml;
  }
  // An array in place of the table is read by position. The inner list `["net"]` is the first
  // element and so fills network; the members after it may be missing.
  auto positional = read("capabilities = [[\"net\"]]");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->capabilities.network, std::vector<std::string>{"net"});
}

}  // namespace
}  // namespace velmiros::types
