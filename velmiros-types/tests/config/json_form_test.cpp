// The compact JSON form of configuration sections, compared byte for byte by the reload.
#include "velmiros/types/config/json_form.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "velmiros/types/config/default_model.hpp"
#include "velmiros/types/config/llm.hpp"
#include "velmiros/types/config/memory.hpp"
#include "velmiros/types/config/vault.hpp"
#include "velmiros/types/config/webhook_triggers.hpp"

namespace velmiros::types {
namespace {

// Gives the JSON text of a section, or an empty string after recording a failure with the error's
// message. The check is not fatal because ASSERT cannot be used in a function that returns a
// value.
std::string text_of(const auto& section) {
  auto text = to_json_text(section);
  EXPECT_TRUE(text) << text.error().message;
  return text ? *text : "";
}

TEST(JsonForm, RecordsInDeclarationOrderWithoutWhitespace) {
  EXPECT_EQ(text_of(DefaultModelConfig{}),
            R"({"provider":"openrouter","model":"nvidia/nemotron-3-super-120b-a12b:free",)"
            R"("api_key_env":"OPENROUTER_API_KEY","base_url":null})");
  EXPECT_EQ(text_of(LlmConfig{}), R"({"driver_isolation":"shared","client_timeout_ms":120000,)"
                                  R"("connect_timeout_ms":10000,"max_cached_drivers":64})");
  MemoryConfig memory;
  // 0.5 is exact in binary, so the full text can be compared without any rounding question.
  memory.decay_rate = 0.5f;
  memory.sqlite_path = "/data/m.db";
  EXPECT_EQ(text_of(memory),
            R"({"sqlite_path":"/data/m.db","embedding_model":"all-MiniLM-L6-v2",)"
            R"("consolidation_threshold":10000,"decay_rate":0.5,"embedding_provider":null,)"
            R"("embedding_api_key_env":null,"consolidation_interval_hours":24,)"
            R"("backend":"sqlite","http_url":null,"http_token_env":null,"max_connections":16,)"
            R"("acquire_timeout_ms":30000,"busy_timeout_ms":5000,"shard_mode":"single"})");
  // 0.1 is not exact as a float. It must be written in its short form and not widened to a double,
  // which would give 0.10000000149011612; the comma in the searched text rules those further
  // digits out.
  memory.decay_rate = 0.1f;
  EXPECT_NE(text_of(memory).find(R"("decay_rate":0.1,)"), std::string::npos);
  // JSON has no number for NaN, so it is written as null and the rest of the record is unaffected.
  memory.decay_rate = std::nanf("");
  EXPECT_NE(text_of(memory).find(R"("decay_rate":null,)"), std::string::npos);
}

TEST(JsonForm, OptionalSectionsAndLists) {
  EXPECT_EQ(text_of(std::optional<WebhookTriggerConfig>()), "null");
  // A filled optional adds no wrapping: the text is that of the record itself.
  EXPECT_EQ(text_of(std::optional<WebhookTriggerConfig>(WebhookTriggerConfig{})),
            R"({"enabled":false,"token_env":"MARLQUIN_WEBHOOK_TOKEN",)"
            R"("max_payload_bytes":65536,"rate_limit_per_minute":30})");
  EXPECT_EQ(text_of(std::vector<DefaultModelConfig>{}), "[]");
  // The braces fill provider, model, api_key_env and base_url in that order. One entry lacks the
  // last field, which is still written, as null.
  std::vector<DefaultModelConfig> two{{"a", "m1", "K1", std::nullopt}, {"b", "m2", "K2", "u"}};
  EXPECT_EQ(text_of(two), R"([{"provider":"a","model":"m1","api_key_env":"K1","base_url":null},)"
                          R"({"provider":"b","model":"m2","api_key_env":"K2","base_url":"u"}])");
}

TEST(JsonForm, TextEscapes) {
  DefaultModelConfig model;
  model.provider = "";
  model.model = "q\"b\\t\tn\n\x1b/\x7f\xc3\xa9";
  EXPECT_EQ(text_of(model),
            "{\"provider\":\"\",\"model\":\"q\\\"b\\\\t\\tn\\n\\u001b/\x7f\xc3\xa9\","
            "\"api_key_env\":\"OPENROUTER_API_KEY\",\"base_url\":null}");
}

TEST(JsonForm, EqualValuesGiveEqualBytesAndAnyChangeShows) {
  DefaultModelConfig a;
  DefaultModelConfig b;
  EXPECT_EQ(text_of(a), text_of(b));
  b.api_key_env = "OTHER_KEY";
  EXPECT_NE(text_of(a), text_of(b));
}

TEST(JsonForm, PathThatIsNotUnicodeFailsTheWhole) {
  VaultConfig vault;
  // The byte 0xff never occurs in valid UTF-8, so this path has no JSON text. The whole section
  // fails with an error; the path is neither dropped nor altered.
  vault.path = std::filesystem::path("/home/u/\xff/vault.enc");
  auto text = to_json_text(vault);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace velmiros::types
