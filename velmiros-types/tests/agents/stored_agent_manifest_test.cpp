// The whole manifest in its stored form: the named writer, the values of missing keys, the
// positional form, the exec policy forms, and the round trip the start-up repair relies on.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velmiros/document/json_text.hpp"
#include "velmiros/test_support/msgpack_bytes.hpp"
#include "velmiros/test_support/test_data.hpp"
#include "velmiros/types/agents/stored_manifest.hpp"

namespace velmiros::types {
namespace {

using test_support::hex;

std::vector<std::uint8_t> encode(const AgentManifest& manifest) {
  std::vector<std::uint8_t> out;
  MsgpackWriter writer(out);
  auto written = write_agent_manifest_blob(writer, manifest);
  EXPECT_TRUE(written) << written.error().message;
  return out;
}

MsgpackResult<AgentManifest> decode(const std::vector<std::uint8_t>& data) {
  MsgpackReader reader(data);
  return read_agent_manifest_blob(reader);
}

// A manifest map of the given entries, built by hand so the writer does not make its own input.
std::vector<std::uint8_t> manifest_map(
    std::initializer_list<std::pair<std::string_view, std::function<void(MsgpackWriter&)>>>
        entries) {
  std::vector<std::uint8_t> out;
  MsgpackWriter w(out);
  w.write_map_header(static_cast<std::uint32_t>(entries.size()));
  for (const auto& [key, value] : entries) {
    w.write_str(key);
    value(w);
  }
  return out;
}

TEST(StoredAgentManifest, DefaultManifestIsANamedMapOfEveryKey) {
  const std::string text = hex(encode(default_agent_manifest()));
  EXPECT_EQ(text.substr(0, 8), "de001ca4");  // map 16 of 28 entries, then the fixstr "name"
  EXPECT_NE(text.find("a87363686564756c65a87265616374697665"), std::string::npos);  // reactive
  EXPECT_NE(text.find("a87072696f72697479a64e6f726d616c"), std::string::npos);      // Normal
  EXPECT_NE(text.find("a770726f66696c65c0"), std::string::npos);                    // no profile
  EXPECT_NE(text.find("a76d697373696f6e81a7656e61626c6564c2"), std::string::npos);  // mission
  EXPECT_NE(text.find("a87465726d696e616c82a7656e61626c6564c0a46d6f6465c0"), std::string::npos);
}

// The policy is a map of its nine fields in order, modes as their texts and numbers in their
// shortest form: a reader that goes by position or by enum index would misread these bytes.
TEST(StoredAgentManifest, ExecPolicyIsANamedMapOfItsNineFields) {
  AgentManifest manifest = default_agent_manifest();
  ExecPolicy policy;
  policy.mode = ExecSecurityMode::Allowlist;
  policy.safe_bins = SharedStrings(std::vector<std::string>{"ls"});
  policy.allowed_commands = {"git"};
  policy.timeout_secs = 5;
  policy.max_output_bytes = 70000;
  policy.no_output_timeout_secs = 300;
  policy.shell_path_guard = ShellPathGuardMode::Warn;
  policy.shell_pid_guard = ShellPidGuardMode::Enforce;
  manifest.exec_policy = policy;
  const std::string text = hex(encode(manifest));
  const std::string expected =
      "ab657865635f706f6c696379"                                     // "exec_policy"
      "89a46d6f6465a9616c6c6f776c697374"                             // map of 9; mode "allowlist"
      "a9736166655f62696e7391a26c73"                                 // safe_bins ["ls"]
      "b0616c6c6f7765645f636f6d6d616e647391a3676974"                 // allowed_commands ["git"]
      "ac74696d656f75745f7365637305"                                 // timeout_secs 5
      "b06d61785f6f75747075745f6279746573ce00011170"                 // max_output_bytes 70000
      "b66e6f5f6f75747075745f74696d656f75745f73656373cd012c"         // no_output_timeout_secs 300
      "b07368656c6c5f706174685f6775617264a47761726e"                 // shell_path_guard "warn"
      "af7368656c6c5f7069645f6775617264a7656e666f726365"             // shell_pid_guard "enforce"
      "bb65787472615f616c6c6f7765645f706174685f707265666978657390";  // no extra prefixes
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  auto back = decode(encode(manifest));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->exec_policy, manifest.exec_policy);
}

TEST(StoredAgentManifest, EveryKeyReadsBackToTheSameManifestAndBytes) {
  auto source = parse_agent_manifest_toml(test_support::read_test_file("agent_every_key.toml"));
  ASSERT_TRUE(source) << source.error().toml_text();
  const std::vector<std::uint8_t> bytes = encode(*source);
  auto back = decode(bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, *source);
  EXPECT_EQ(encode(*back), bytes);
}

TEST(StoredAgentManifest, MissingKeysTakeTheirStoredDefaults) {
  const std::vector<std::uint8_t> empty_map = {0x80}, empty_array = {0x90},
                                  empty_bin = {0xc4, 0x00};
  for (const auto& blob : {empty_map, empty_array, empty_bin}) {
    auto m = decode(blob);
    ASSERT_TRUE(m) << m.error().message;
    AgentManifest expected = default_agent_manifest();
    expected.vesk_runtime_engine = false;  // a missing key reads false, unlike the default manifest
    EXPECT_EQ(*m, expected) << hex(blob);
  }

  auto with_engine =
      decode(manifest_map({{"vesk_runtime_engine", [](auto& w) { w.write_bool(true); }},
                           {"name", [](auto& w) { w.write_str("scout"); }}}));
  ASSERT_TRUE(with_engine);
  EXPECT_TRUE(with_engine->vesk_runtime_engine);
  EXPECT_EQ(with_engine->name, "scout");
}

// Routing, autonomous and the pinned model are held out of line; each form still writes an unset
// one as nil, null or no key, and a set one as its value, and reads both back.
TEST(StoredAgentManifest, OutOfLineMembersKeepTheirFormsInEveryWriting) {
  struct Case {
    const char* member;
    std::function<void(AgentManifest&)> set;
    const char* toml_line;   // in the TOML text only when set
    const char* json_value;  // the member's JSON value when set
  };
  const std::vector<Case> cases = {
      {"routing", [](AgentManifest& m) { m.routing = ModelRoutingConfig{.simple_threshold = 50}; },
       "[routing]", R"({"simple_model":"claude-haiku-4-5-20251001",)"},
      {"autonomous",
       [](AgentManifest& m) {
         m.autonomous = AutonomousConfig{};
         m.autonomous->quiet_hours = "22:00-07:00";
       },
       "[autonomous]", R"({"quiet_hours":"22:00-07:00",)"},
      {"pinned_model", [](AgentManifest& m) { m.pinned_model = std::string("gpt-4o-2024-08-06"); },
       R"(pinned_model = "gpt-4o-2024-08-06")", R"("gpt-4o-2024-08-06")"},
  };
  for (const auto& c : cases) {
    const std::string key_hex = hex(std::string_view(c.member));
    for (const bool set : {false, true}) {
      AgentManifest m = default_agent_manifest();
      if (set) c.set(m);
      const std::string where = std::string(c.member) + (set ? " set" : " unset");

      const std::vector<std::uint8_t> bytes = encode(m);
      const std::string text = hex(bytes);
      const std::size_t at = text.find(key_hex);
      ASSERT_NE(at, std::string::npos) << where;
      EXPECT_EQ(text.substr(at + key_hex.size(), 2) == "c0", !set) << where;
      auto back = decode(bytes);
      ASSERT_TRUE(back) << where << ": " << back.error().message;
      EXPECT_EQ(*back, m) << where;

      auto toml = write_agent_manifest_toml(m, false);
      ASSERT_TRUE(toml) << where << ": " << toml.error().message;
      EXPECT_EQ(toml->find(c.toml_line) != std::string::npos, set) << where << "\n" << *toml;
      auto from_toml = parse_agent_manifest_toml(*toml);
      ASSERT_TRUE(from_toml) << where << ": " << from_toml.error().toml_text();
      EXPECT_EQ(*from_toml, m) << where;

      const std::string json =
          document::to_ordered_json(document::write_value(m, document::kJsonWriting)).dump();
      const std::string member_json = "\"" + std::string(c.member) + "\":";
      EXPECT_NE(json.find(member_json + (set ? c.json_value : "null")), std::string::npos)
          << where << "\n"
          << json;
      auto parsed = document::parse_json(json);
      ASSERT_TRUE(parsed) << where;
      auto from_json = document::read_value<AgentManifest>(*parsed, document::kTextReading);
      ASSERT_TRUE(from_json) << where << ": " << from_json.error().message;
      EXPECT_EQ(*from_json, m) << where;
    }
  }
}

TEST(StoredAgentManifest, FieldFormsAndFailures) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> blob;
    bool reads;
  };
  auto priority = [](std::function<void(MsgpackWriter&)> v) {
    return manifest_map({{"priority", std::move(v)}});
  };
  const Case cases[] = {
      {"priority by name", priority([](auto& w) { w.write_str("High"); }), true},
      {"priority by index", priority([](auto& w) { w.write_uint(2); }), true},
      {"priority in lower case", priority([](auto& w) { w.write_str("high"); }), false},
      {"priority index out of range", priority([](auto& w) { w.write_uint(4); }), false},
      {"skills as a text is empty", manifest_map({{"skills", [](auto& w) { w.write_str("web"); }}}),
       true},
      {"name twice",
       manifest_map({{"name", [](auto& w) { w.write_str("a"); }},
                     {"name", [](auto& w) { w.write_str("b"); }}}),
       false},
      {"exec policy short form",
       manifest_map({{"exec_policy", [](auto& w) { w.write_str("allowlist"); }}}), true},
      {"exec policy as an array",
       manifest_map({{"exec_policy", [](auto& w) { w.write_array_header(0); }}}), false},
      {"a number is no manifest", {0x05}, false},
      {"cut off inside a value", {0x81, 0xa4, 'n', 'a'}, false},
  };
  for (const auto& c : cases) {
    auto m = decode(c.blob);
    EXPECT_EQ(m.has_value(), c.reads) << c.name << (m ? "" : ": " + m.error().message);
  }

  auto high = decode(cases[1].blob);
  ASSERT_TRUE(high);
  EXPECT_EQ(high->priority, Priority::High);
  auto allowlist = decode(cases[6].blob);
  ASSERT_TRUE(allowlist && allowlist->exec_policy);
  EXPECT_EQ(allowlist->exec_policy->mode, ExecSecurityMode::Allowlist);

  // An exec policy that is neither a text nor a map is refused naming both forms it takes.
  const std::pair<std::function<void(MsgpackWriter&)>, std::string_view> policies[] = {
      {[](auto& w) { w.write_array_header(0); }, "sequence"},
      {[](auto& w) { w.write_uint(1); }, "integer `1`"},
  };
  for (const auto& [value, found] : policies) {
    auto refused = decode(manifest_map({{"exec_policy", value}}));
    ASSERT_FALSE(refused) << found;
    EXPECT_EQ(refused.error().message,
              "invalid type: " + std::string(found) +
                  ", expected a string shorthand (\"allow\", \"deny\", \"full\", "
                  "\"allowlist\") or an ExecPolicy table");
  }

  // A manifest list or map given a string that is not UTF-8 is a value of the wrong type, not an
  // empty one (a capability list fails the same string as a UTF-8 error instead).
  const std::pair<std::string_view, std::string_view> containers[] = {
      {"skills", "a sequence (or any value, which will default to empty Vec)"},
      {"fallback_models", "a sequence (or any value, which will default to empty Vec)"},
      {"metadata", "a map (or any value, which will default to empty HashMap)"},
      {"tools", "a map (or any value, which will default to empty HashMap)"},
  };
  for (const auto& [field, expectation] : containers) {
    auto blob = manifest_map({{field, [](auto& w) { w.write_str("x"); }}});
    blob.back() = 0xff;  // the one byte of the text
    auto refused = decode(blob);
    ASSERT_FALSE(refused) << field;
    EXPECT_EQ(refused.error().message, "invalid type: string, expected " + std::string(expectation))
        << field;
  }

  std::vector<std::uint8_t> too_long = {0xdc, 0x00, 29};
  for (int i = 0; i < 29; ++i) too_long.push_back(0xc0);
  EXPECT_FALSE(decode(too_long));
}

TEST(StoredAgentManifest, TrailingBytesAreNotLookedAt) {
  std::vector<std::uint8_t> blob = encode(default_agent_manifest());
  blob.push_back(0xc1);
  EXPECT_TRUE(decode(blob));
}

}  // namespace
}  // namespace velmiros::types
