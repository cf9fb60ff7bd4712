// Model catalogue entries: the object and array forms, unknown keys, one bad entry failing the
// list, the tier's forms, and the written order of the twelve keys.
#include "velmiros/types/models/model_catalog_entry.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace velmiros::types {
namespace {

// Reads lists of catalogue entries from JSON text and checks the fields, the error messages and
// the indented text written back. The shared entry lacks its closing brace, so a test can append
// more keys before closing it, and must add `}` itself to use it plain. The tier is also read by
// itself through read_json_text.
constexpr std::string_view kEntry = R"({"id":"my-model","display_name":"Mine","provider":"ollama",
  "tier":"local","context_window":8192,"max_output_tokens":1024,"input_cost_per_m":0,
  "output_cost_per_m":0.5,"supports_tools":true,"supports_vision":false,
  "supports_streaming":true)";

TEST(ModelCatalogEntry, ReadsWithoutAliasesAndSkipsUnknownKeys) {
  auto list = read_model_catalog_entries("[" + std::string(kEntry) + R"(, "extra": [1, {}]}])");
  ASSERT_TRUE(list) << list.error().json_text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, "my-model");
  EXPECT_EQ((*list)[0].tier, ModelTier::Local);
  EXPECT_EQ((*list)[0].output_cost_per_m, 0.5);
  EXPECT_TRUE((*list)[0].aliases.empty());
}

TEST(ModelCatalogEntry, ArrayFormOfElevenOrTwelveValues) {
  // Values are matched by position, and `aliases` comes last, so it is the one value an array may
  // omit: eleven values read, ten do not.
  auto eleven = read_model_catalog_entries(
      R"([["a","A","p","fast",1,1,0,0,true,true,true],["b","B","p","fast",1,1,0,0,true,true,true,["x"]]])");
  ASSERT_TRUE(eleven) << eleven.error().json_text();
  EXPECT_EQ((*eleven)[1].aliases, std::vector<std::string>{"x"});
  EXPECT_FALSE(read_model_catalog_entries(R"([["a","A","p","fast",1,1,0,0,true,true]])"));
}

TEST(ModelCatalogEntry, OneBadEntryFailsTheList) {
  const std::string good = std::string(kEntry) + "}";
  std::string no_window = good;
  // 22 is the length of `"context_window":8192,` with its comma, so the remaining text is still
  // valid JSON and the failure comes from the missing key.
  no_window.erase(no_window.find("\"context_window\":8192,"), 22);
  auto missing = read_model_catalog_entries("[" + good + "," + no_window + "]");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `context_window`");

  std::string capital = good;
  // 7 counts the quotes around `local`. The replacement differs from the accepted `custom` only in
  // its capital.
  capital.replace(capital.find("\"local\""), 7, "\"Custom\"");
  auto tier = read_model_catalog_entries("[" + capital + "]");
  ASSERT_FALSE(tier);
  EXPECT_EQ(tier.error().message,
            "unknown variant `Custom`, expected one of `frontier`, `smart`, `balanced`, `fast`, "
            "`local`, `custom`");

  // A repeated key is an error; neither the first nor the last `id` wins.
  auto twice = read_model_catalog_entries("[" + std::string(kEntry) + R"(,"id":"again"}])");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `id`");
}

TEST(ModelTier, StringOrObjectWithNull) {
  EXPECT_EQ(read_json_text<ModelTier>(R"("balanced")"), ModelTier::Balanced);
  // A variant without data may be written as an object whose value is null; the next line shows
  // that another value is refused.
  EXPECT_EQ(read_json_text<ModelTier>(R"({"fast": null})"), ModelTier::Fast);
  EXPECT_FALSE(read_json_text<ModelTier>(R"({"fast": 1})"));
  EXPECT_FALSE(read_json_text<ModelTier>("3"));
}

TEST(ModelCatalogEntry, WritesAllTwelveKeysInOrderWithTwoSpaces) {
  // Fields not named here keep their defaults, which is where the zeros and `false` values below
  // come from. JSON has no NaN, so that cost is written as null.
  ModelCatalogEntry entry{.id = "m",
                          .display_name = "M",
                          .provider = "p",
                          .tier = ModelTier::Custom,
                          .input_cost_per_m = NAN};
  const std::string text = write_model_catalog_entries({entry});
  EXPECT_EQ(text, R"([
  {
    "id": "m",
    "display_name": "M",
    "provider": "p",
    "tier": "custom",
    "context_window": 0,
    "max_output_tokens": 0,
    "input_cost_per_m": null,
    "output_cost_per_m": 0.0,
    "supports_tools": false,
    "supports_vision": false,
    "supports_streaming": false,
    "aliases": []
  }
])");
}

}  // namespace
}  // namespace velmiros::types
