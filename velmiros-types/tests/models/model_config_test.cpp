// Model settings, fallback models and model routing, read from TOML and JSON values.
#include "velmiros/types/models/model_config.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmiros/document/json_text.hpp"
#include "velmiros/document/toml_text.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {
namespace model_test {

// The manifest keys that hold these records, read the way the manifest reads them.
struct Holder {
  ModelConfig model;
  std::vector<FallbackModel> fallback_models;
  // Stays empty when the manifest has no `routing` key; a `[routing]` table with nothing in it
  // gives a config filled with defaults instead.
  std::optional<ModelRoutingConfig> routing;
};
VELMIROS_RECORD(Holder, model, fallback_models, routing)

}  // namespace model_test

namespace {

using model_test::Holder;

// Parses the text into a document, then reads the document as a Holder. A failure of either step
// reaches the caller as a ReadError, so the tests need not tell the two apart.
std::expected<Holder, ReadError> read_toml(std::string_view text) {
  auto doc = parse_toml(text);
  if (!doc) return std::unexpected(doc.error());
  return read_value<Holder>(*doc, kManifestReading);
}

TEST(ModelConfig, MissingKeysTakeTheDefaultModel) {
  auto r = read_toml("[model]\nprovider = \"openai\"\n");
  ASSERT_TRUE(r) << r.error().message;
  // Only `provider` is changed, so comparing the whole record shows that each other field took its
  // default. The literal checks further down pin those defaults, which this comparison alone could
  // not do.
  ModelConfig expected = default_model_config();
  expected.provider = "openai";
  EXPECT_EQ(r->model, expected);
  EXPECT_EQ(expected.model, "default");
  EXPECT_EQ(expected.max_tokens, 4096u);
  EXPECT_EQ(expected.temperature, 0.7f);
  EXPECT_EQ(expected.system_prompt, "You are a helpful AI agent.");
  EXPECT_FALSE(expected.api_key_env);
  EXPECT_FALSE(expected.base_url);
  EXPECT_FALSE(r->routing);
}

TEST(ModelConfig, ReadsValuesAndAlternativeForms) {
  // `name` is accepted in place of `model`, an integer is accepted for the floating-point
  // temperature, and 4294967295 is the largest u32.
  auto alias = read_toml("[model]\nname = \"gpt-4o\"\ntemperature = 1\nmax_tokens = 4294967295\n");
  ASSERT_TRUE(alias) << alias.error().message;
  EXPECT_EQ(alias->model.model, "gpt-4o");
  EXPECT_EQ(alias->model.temperature, 1.0f);
  EXPECT_EQ(alias->model.max_tokens, 4294967295u);

  // The two elements fill `provider` and `model`, and the remaining fields take their defaults, as
  // with missing keys in the table form.
  auto positional = read_toml("model = [\"openai\", \"gpt-4o\"]\n");
  ASSERT_TRUE(positional) << positional.error().message;
  EXPECT_EQ(positional->model.provider, "openai");
  EXPECT_EQ(positional->model.model, "gpt-4o");
  EXPECT_EQ(positional->model.max_tokens, 4096u);

  // One list may mix both forms: the first element is positional, the second a table whose unknown
  // `priority` is ignored.
  auto fallbacks = read_toml(
      "fallback_models = [[\"openai\", \"gpt-4o-mini\"], "
      "{ provider = \"groq\", model = \"llama\", base_url = \"http://x\", priority = 1 }]\n");
  ASSERT_TRUE(fallbacks) << fallbacks.error().message;
  ASSERT_EQ(fallbacks->fallback_models.size(), 2u);
  // The two fields left out of the array are optional and read as empty.
  EXPECT_EQ(fallbacks->fallback_models[0], (FallbackModel{"openai", "gpt-4o-mini", {}, {}}));
  EXPECT_EQ(fallbacks->fallback_models[1].base_url, "http://x");

  // TOML manifests skip elements past the last field; JSON refuses them.
  EXPECT_TRUE(read_toml("fallback_models = [[\"a\", \"b\", \"c\", \"d\", \"e\"]]\n"));
  // The same five elements are refused here, so the outcome depends on the reading options and not
  // on the record type.
  auto json = read_json_text<Holder>(R"({"fallback_models": [["a", "b", "c", "d", "e"]]})");
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().message, "invalid length 5, expected fewer elements in array");
}

TEST(ModelConfig, RefusedValues) {
  struct Case {
    std::string_view toml;
    std::string_view message;
    std::string_view path;
  };
  // Range and type are separate errors: 4294967296 is one past the u32 range, an invalid value,
  // while 4096.0 is refused by type although it is a whole number. Giving both `name` and `model`
  // counts as a duplicate, since they fill one field. Unlike ModelConfig, a FallbackModel has no
  // defaults for `provider` and `model`.
  const Case cases[] = {
      {"model = \"gpt-4o\"", "invalid type: string \"gpt-4o\", expected struct ModelConfig",
       "model"},
      {"[model]\nname = \"a\"\nmodel = \"b\"", "duplicate field `model`", "model"},
      {"[model]\nmax_tokens = -1", "invalid value: integer `-1`, expected u32", "model.max_tokens"},
      {"[model]\nmax_tokens = 4294967296", "invalid value: integer `4294967296`, expected u32",
       "model.max_tokens"},
      {"[model]\nmax_tokens = 4096.0", "invalid type: floating point `4096.0`, expected u32",
       "model.max_tokens"},
      {"[model]\ntemperature = \"hot\"", "invalid type: string \"hot\", expected f32",
       "model.temperature"},
      {"[model]\nprovider = { a = 1 }", "invalid type: map, expected a string", "model.provider"},
      {"[[fallback_models]]\nmodel = \"m\"", "missing field `provider`", "fallback_models"},
      {"[[fallback_models]]\nprovider = \"openai\"\npriority = 3", "missing field `model`",
       "fallback_models"},
      {"fallback_models = [[\"openai\"]]",
       "invalid length 1, expected struct FallbackModel with 4 elements", "fallback_models"},
      {"fallback_models = [[]]", "invalid length 0, expected struct FallbackModel with 4 elements",
       "fallback_models"},
      {"fallback_models = [\"openai\"]",
       "invalid type: string \"openai\", expected struct FallbackModel", "fallback_models"},
      {"routing = 5", "invalid type: integer `5`, expected struct ModelRoutingConfig", "routing"},
      {"[routing]\nsimple_threshold = -1", "invalid value: integer `-1`, expected u32",
       "routing.simple_threshold"},
  };
  for (const auto& c : cases) {
    auto r = read_toml(c.toml);
    ASSERT_FALSE(r) << c.toml;
    EXPECT_EQ(r.error().message, c.message) << c.toml;
    // A bad scalar is reported down to its own key, as in `model.max_tokens`, while a bad list
    // element is reported under the list's name with no index.
    EXPECT_EQ(r.error().dotted_path(), c.path) << c.toml;
  }
}

TEST(ModelConfig, JsonFallbackWithNullKeyVariable) {
  auto r = read_json_text<Holder>(
      R"({"fallback_models": [{"provider": "openai", "model": "m", "api_key_env": null}]})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->fallback_models[0].api_key_env);
  // The null key variable and the absent `base_url` both read as empty, and both are written as
  // null.
  EXPECT_EQ(write_ordered_json(r->fallback_models[0]).dump(),
            R"({"provider":"openai","model":"m","api_key_env":null,"base_url":null})");
}

TEST(ModelRouting, DefaultsAndChoiceByScore) {
  auto empty = read_toml("[routing]\n");
  // The && matters: `routing` may be looked at only once the read itself has succeeded.
  ASSERT_TRUE(empty && empty->routing);
  EXPECT_EQ(*empty->routing, default_model_routing_config());

  auto partial = read_toml("[routing]\nsimple_threshold = 50\n");
  ASSERT_TRUE(partial && partial->routing);
  EXPECT_EQ(partial->routing->simple_threshold, 50u);
  EXPECT_EQ(partial->routing->complex_threshold, 500u);
  EXPECT_EQ(partial->routing->simple_model, "claude-haiku-4-5-20251001");
  EXPECT_EQ(partial->routing->medium_model, "claude-sonnet-4-20250514");

  ModelRoutingConfig routing;
  routing.simple_model = "s";
  routing.medium_model = "m";
  routing.complex_model = "c";
  struct Case {
    std::uint32_t simple, complex, score;
    std::string_view model;
  };
  // The simple threshold is tested first, and a score equal to a threshold belongs to the higher
  // side: with 100/500, 99 gives "s", 100 gives "m" and 500 gives "c". The order shows when the
  // thresholds are crossed: with 300/200, 299 is past the complex threshold but still below the
  // simple one, so it gives "s", and "m" cannot be reached.
  const Case cases[] = {
      {100, 500, 99, "s"}, {100, 500, 100, "m"}, {100, 500, 499, "m"}, {100, 500, 500, "c"},
      {0, 500, 0, "m"},    {300, 200, 300, "c"}, {300, 200, 299, "s"}, {300, 200, 10, "s"},
  };
  for (const auto& c : cases) {
    routing.simple_threshold = c.simple;
    routing.complex_threshold = c.complex;
    EXPECT_EQ(routed_model_for_score(routing, c.score), c.model)
        << c.simple << "/" << c.complex << " score " << c.score;
  }
}

}  // namespace
}  // namespace velmiros::types
