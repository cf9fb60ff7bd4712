// Hand definitions: the flat and wrapped forms, errors and categories, and requirement types with
// their install JSON.
#include "velmiros/hands/hand_definition.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmiros/base/log/log.hpp"

namespace velmiros::hands {
namespace {

// Checks parse_hand_definition on TOML texts: what a minimal definition leaves at its defaults,
// which texts fail and with which message, and how requirement types may be written. The constant
// holds just the required keys plus `version`, a key no field claims, to show that unknown keys
// are passed over. Most cases are built by joining text fragments, and since TOML assigns keys to
// the last table header, the order of the fragments is part of the case.
constexpr std::string_view kMinimal = R"(id = "x"
name = "X"
description = "d"
category = "security"
version = "ignored"
[agent]
name = "x-hand"
description = "a"
system_prompt = "p"
)";

TEST(HandDefinitionTest, FlatAndWrappedReadAlike) {
  base::LogCapture logs;
  auto flat = parse_hand_definition(kMinimal, "");
  ASSERT_TRUE(flat) << flat.error().text();
  EXPECT_EQ(flat->category, HandCategory::Security);
  EXPECT_TRUE(flat->icon.empty() && flat->tools.empty() && flat->requires_list.empty());
  EXPECT_TRUE(flat->dashboard.metrics.empty());
  // An empty skill text means no skill content, not an empty one.
  EXPECT_FALSE(flat->skill_content);
  EXPECT_EQ(flat->agent.module, "builtin:chat");
  EXPECT_EQ(flat->agent.provider, "anthropic");
  EXPECT_EQ(flat->agent.model, "claude-sonnet-4-20250514");
  EXPECT_EQ(flat->agent.max_tokens, 4096u);
  EXPECT_FLOAT_EQ(flat->agent.temperature, 0.7F);
  EXPECT_FALSE(flat->agent.max_iterations);
  // A missing schema_version is only warned about: the definition above was still read.
  EXPECT_TRUE(logs.contains(base::LogLevel::warn, "HAND.toml missing schema_version"));

  std::string wrapped = "[hand]\n";
  std::string body(kMinimal);
  // With `[hand]` in front, the top-level keys belong to that table, so the agent header has to
  // move below it as well. The 7 is the length of `[agent]`.
  body.replace(body.find("[agent]"), 7, "[hand.agent]");
  auto w = parse_hand_definition(wrapped + body, "skill");
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(w->id, "x");
  EXPECT_EQ(w->skill_content, "skill");
}

TEST(HandDefinitionTest, ErrorsAndCategories) {
  struct Case {
    std::string text;
    std::string expected;  // part of the error, or empty for success
  };
  // `marketing` is no known category; the cases that succeed check that it reads as Other.
  const std::string head =
      "id = \"x\"\nname = \"X\"\ndescription = \"d\"\ncategory = \"marketing\"\n";
  const std::string agent = "[agent]\nname = \"n\"\ndescription = \"a\"\nsystem_prompt = \"p\"\n";
  // A flat text that cannot be read ends with the wrapped form's complaint, `hand` being missing,
  // even when the actual cause is an absent agent table or a dashboard without metrics. Cases that
  // need a precise message therefore use the wrapped form. The integer schema_version fails and
  // the quoted one at the end passes.
  const std::vector<Case> cases = {
      {head, "missing field `hand`"},
      {head + agent + "[dashboard]\ntitle = \"t\"\n", "missing field `hand`"},
      {"[hand]\n" + head + "[hand.agent]\nname = \"n\"\ndescription = \"a\"\n",
       "missing field `system_prompt`"},
      {head + "schema_version = 2\n" + agent, "TOML parse error: "},
      // A date-time is not a string, in the definition and in its agent table alike.
      {"[hand]\n" + head +
           "icon = 2024-01-01\n[hand.agent]\nname = \"n\"\ndescription = \"a\"\n"
           "system_prompt = \"p\"\n",
       "invalid type: map, expected a string"},
      {"[hand]\n" + head +
           "[hand.agent]\nname = \"n\"\ndescription = \"a\"\n"
           "system_prompt = 1979-05-27T07:32:00Z\n",
       "expected a string"},
      {head + agent + "[[dashboard.metrics]]\nlabel = \"L\"\n", "TOML parse error: "},
      {head + "[[settings]]\nkey = \"k\"\nlabel = \"l\"\nsetting_type = \"Toggle\"\n" + agent,
       "TOML parse error: "},
      {head +
           "[[requires]]\nkey = \"k\"\nlabel = \"l\"\nrequirement_type = \"Binary\"\ncheck_value = "
           "\"c\"\n" +
           agent,
       "TOML parse error: "},
      {head + agent + "[[dashboard.metrics]]\nlabel = \"L\"\nmemory_key = \"k\"\n", ""},
      {head + "schema_version = \"2\"\n" + agent, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_hand_definition(c.text, "");
    if (c.expected.empty()) {
      ASSERT_TRUE(r) << c.text << r.error().text();
      EXPECT_EQ(r->category, HandCategory::Other);
    } else {
      ASSERT_FALSE(r) << c.text;
      // Looks for a part of the message, so the wording around it may change; the prefix is
      // checked separately below.
      EXPECT_NE(r.error().text().find(c.expected), std::string::npos) << r.error().text();
      EXPECT_TRUE(r.error().text().starts_with("TOML parse error: "));
    }
  }
}

TEST(HandDefinitionTest, RequirementTypeFormsAndInstallJson) {
  const std::string head =
      "[hand]\nid = \"x\"\nname = \"X\"\ndescription = \"d\"\ncategory = \"data\"\n";
  const std::string agent =
      "[hand.agent]\nname = \"n\"\ndescription = \"a\"\nsystem_prompt = \"p\"\n";
  // Inserts `type` as raw TOML, so the caller supplies the quotes and can also pass a number or a
  // table. The agent table comes last because its header ends the requirement.
  auto with_type = [&](std::string type) {
    return head +
           "[[hand.requires]]\nkey = \"k\"\nlabel = \"l\"\ncheck_value = \"c\"\nrequirement_type "
           "= " +
           type + "\n" + agent;
  };
  // The table form names the type by its single key; the value under that key is an empty table.
  EXPECT_TRUE(parse_hand_definition(with_type("{ env_var = {} }"), ""));
  // error() may be called only on a failed result, so these lines depend on the parse failing.
  EXPECT_NE(parse_hand_definition(with_type("2"), "").error().text().find("wanted string or table"),
            std::string::npos);
  EXPECT_NE(parse_hand_definition(with_type("{}"), "").error().text().find("found 0 elements"),
            std::string::npos);
  // Names are matched with their case: the accepted spelling is in lower case.
  EXPECT_NE(parse_hand_definition(with_type("\"Binary\""), "")
                .error()
                .text()
                .find("unknown variant `Binary`"),
            std::string::npos);
  auto ok = parse_hand_definition(with_type("\"api_key\""), "");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->requires_list[0].requirement_type, RequirementType::ApiKey);
  // `optional` was not given, so the requirement is a mandatory one by default.
  EXPECT_FALSE(ok->requires_list[0].optional);
  auto json = install_info_json(HandInstallInfo{});
  // One key for each of the 12 fields of HandInstallInfo, empty ones included. docs_url comes
  // first because the keys are sorted, not in field order.
  EXPECT_EQ(json.size(), 12u);
  EXPECT_EQ(json.begin().key(), "docs_url");
  EXPECT_TRUE(json["steps"].empty());
}

}  // namespace
}  // namespace velmiros::hands
