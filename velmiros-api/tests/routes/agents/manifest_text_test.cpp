// Agent manifests read from TOML text as the API's template, spawn and update routes take them:
// the defaults a text leaves to the reader and the exact reasons of refused texts.
#include <gtest/gtest.h>

#include "velmiros/types/agents/agent_manifest.hpp"

namespace velmiros::api {
namespace {

using types::parse_agent_manifest_toml;

TEST(ManifestText, MissingKeysTakeTheReadersDefaults) {
  auto empty = parse_agent_manifest_toml("");
  ASSERT_TRUE(empty) << empty.error().toml_text();
  EXPECT_EQ(empty->name, "unnamed");
  EXPECT_EQ(empty->version, "0.1.0");
  EXPECT_EQ(empty->module, "builtin:chat");
  EXPECT_EQ(empty->model.provider, "default");
  EXPECT_EQ(empty->model.model, "default");
  EXPECT_EQ(empty->model.max_tokens, 4096u);
  EXPECT_EQ(empty->model.temperature, 0.7f);
  EXPECT_EQ(empty->priority, types::Priority::Normal);
  EXPECT_TRUE(empty->generate_identity_files);
  // Unlike the blank agent definition, a text without the key does not run on the engine.
  EXPECT_FALSE(empty->vesk_runtime_engine);
  EXPECT_TRUE(types::default_agent_manifest().vesk_runtime_engine);
  EXPECT_FALSE(empty->mission.enabled);
  EXPECT_TRUE(empty->tags.empty() && empty->tools.empty() && empty->metadata.empty());

  auto partial = parse_agent_manifest_toml(
      "colour = { any = [1, 2] }\n"
      "[model]\nname = \"gpt-4o\"\ntemperature = 1\n"
      "[resources]\nmax_cost_per_day_usd = 3\nmax_widgets = 9\n"
      "[autonomous]\nquiet_hours = \"22:00-07:00\"\n"
      "[routing]\nsimple_threshold = 50\n");
  ASSERT_TRUE(partial) << partial.error().toml_text();
  EXPECT_EQ(partial->model.model, "gpt-4o");  // `name` stands for `model`
  EXPECT_EQ(partial->model.provider, "default");
  EXPECT_EQ(partial->model.temperature, 1.0f);
  EXPECT_EQ(partial->resources.max_cost_per_day_usd, 3.0);
  EXPECT_EQ(partial->resources.max_memory_bytes, 268435456u);
  EXPECT_EQ(partial->resources.max_tool_calls_per_minute, 60u);
  ASSERT_TRUE(partial->autonomous);
  EXPECT_EQ(partial->autonomous->max_iterations, 80u);
  EXPECT_EQ(partial->autonomous->max_restarts, 10u);
  EXPECT_EQ(partial->autonomous->heartbeat_interval_secs, 30u);
  ASSERT_TRUE(partial->routing);
  EXPECT_EQ(partial->routing->simple_threshold, 50u);
  EXPECT_EQ(partial->routing->complex_threshold, 500u);
  EXPECT_EQ(partial->routing->simple_model, types::ModelRoutingConfig{}.simple_model);
}

TEST(ManifestText, RefusedTextsCarryTheirReasons) {
  struct Case {
    std::string toml;
    std::string reason;
  };
  const Case cases[] = {
      {"[model]\nmodel = \"a\"\nname = \"b\"", "duplicate field `model`"},
      {"priority = \"high\"",
       "unknown variant `high`, expected one of `Low`, `Normal`, `High`, `Critical`"},
      // An enumeration is named by a string; a table is refused whatever it holds.
      {"priority = { High = {} }", "invalid type: map, expected enum Priority"},
      {"[model]\nmax_tokens = -1", "invalid value: integer `-1`, expected u32"},
      {"[model]\ntemperature = \"warm\"", "invalid type: string \"warm\", expected f32"},
  };
  for (const auto& c : cases) {
    auto read = parse_agent_manifest_toml(c.toml);
    ASSERT_FALSE(read) << c.toml;
    EXPECT_EQ(read.error().message, c.reason) << c.toml;
  }
  EXPECT_TRUE(parse_agent_manifest_toml("priority = \"High\"").has_value());

  auto syntax = parse_agent_manifest_toml("name = \"a\"\nversion = \"1\"\ntags = [\n");
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().toml_text().starts_with("TOML parse error at line 3, column "))
      << syntax.error().toml_text();
}

}  // namespace
}  // namespace velmiros::api
