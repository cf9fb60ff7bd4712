// The older layout's config.yaml and agent.yaml records: what reads, with which defaults, and
// the exact message of each refusal.
#include "velmiros/types/config/legacy_yaml_records.hpp"

#include <gtest/gtest.h>

namespace velmiros::types {
namespace {

TEST(LegacyYamlRecords, ConfigurationValuesThatRead) {
  struct Case {
    std::string_view yaml;
    LegacyYamlConfig expected;
  };
  const Case cases[] = {
      {"", {}},
      {"# only a comment\n", {}},
      {"---\n", {}},
      {"--- # the settings\n", {}},
      {"provider:", {.provider = ""}},
      {"provider: ~", {.provider = "~"}},
      {"api_key_env: ~\nbase_url: null", {}},
      {"api_key_env: 'null'", {.api_key_env = "null"}},
      {"Provider: openai\nagents: {a: 1}", {}},
      {"temperature: 0.3", {.temperature = 0.3F}},
      {"max_tokens: 4096", {.max_tokens = 4096}},
      {"memory:", {}},
      {"memory: ~", {}},
      {"memory: {}", {.memory = LegacyYamlMemoryConfig{}}},
      {"memory: {decay_rate: 1}", {.memory = LegacyYamlMemoryConfig{.decay_rate = 1.0F}}},
  };
  for (const auto& c : cases) {
    auto r = read_legacy_yaml_config(c.yaml);
    ASSERT_TRUE(r) << c.yaml << ": " << r.error().message;
    EXPECT_EQ(*r, c.expected) << c.yaml;
  }
}

TEST(LegacyYamlRecords, AgentValuesThatRead) {
  struct Case {
    std::string_view yaml;
    LegacyYamlAgent expected;
  };
  const Case cases[] = {
      {"", {}},
      {"name: scout", {.name = "scout"}},
      {"name:", {.name = ""}},
      {"Name: x", {}},
      {"name: 42", {.name = "42"}},
      {"name: ~", {.name = "~"}},
      {"model: NULL\nprovider: \"null\"", {.provider = "null"}},
      {"tools:", {}},
      {"tools: [read, 'x']\ntags: [b, a]", {.tools = {"read", "x"}, .tags = {"b", "a"}}},
      {"temperature: 9\nmemory: {decay_rate: [1]}", {}},
  };
  for (const auto& c : cases) {
    auto r = read_legacy_yaml_agent(c.yaml);
    ASSERT_TRUE(r) << c.yaml << ": " << r.error().message;
    EXPECT_EQ(*r, c.expected) << c.yaml;
  }
}

TEST(LegacyYamlRecords, Refusals) {
  struct Case {
    bool agent;
    std::string_view yaml;
    std::string_view message;
  };
  const Case cases[] = {
      {false, "- a", "invalid type: sequence, expected struct LegacyYamlConfig"},
      {false, "~", "invalid type: unit value, expected struct LegacyYamlConfig"},
      {false, "model: a\nmodel: a", "duplicate field `model`"},
      {false, "max_tokens: 4294967296", "invalid value: integer `4294967296`, expected u32"},
      {false, "max_tokens: -1", "invalid type: integer `-1`, expected u32"},
      {false, "''", "invalid type: string \"\", expected struct LegacyYamlConfig"},
      {false, "|\n", "invalid type: string \"\", expected struct LegacyYamlConfig"},
      {false, "temperature: 1e39",
       "invalid value: floating point `1000000000000000000000000000000000000000.0`, expected f32"},
      {true, "\"\"", "invalid type: string \"\", expected struct LegacyYamlAgent"},
      {false, "model: a\n---\nmodel: b\n", "the text holds more than one YAML document"},
      {true, "name: a\n---\nname: b\n", "the text holds more than one YAML document"},
      {false, "temperature: '0.3'", "invalid type: string \"0.3\", expected f32"},
      {false, "memory: [1]", "invalid type: sequence, expected struct LegacyYamlMemoryConfig"},
      {false, "memory: {decay_rate: x}", "invalid type: string \"x\", expected f32"},
      {false, "[a, b]: 1", "invalid type: sequence, expected field identifier"},
      {true, "- a", "invalid type: sequence, expected struct LegacyYamlAgent"},
      {true, "tools: ~", "invalid type: unit value, expected a sequence"},
      {true, "tools: read", "invalid type: string \"read\", expected a sequence"},
      {true, "tools: [[a]]", "invalid type: sequence, expected a string"},
      {true, "tags: [a]\ntags: [a]", "duplicate field `tags`"},
  };
  for (const auto& c : cases) {
    const auto message = c.agent ? read_legacy_yaml_agent(c.yaml).error().message
                                 : read_legacy_yaml_config(c.yaml).error().message;
    EXPECT_EQ(message, c.message) << c.yaml;
  }
}

}  // namespace
}  // namespace velmiros::types
