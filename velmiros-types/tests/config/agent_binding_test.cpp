// Agent bindings and their match rules, from config.toml and from the bindings API's JSON.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/config_test_support.hpp"
#include "velmiros/types/config/agent_binding.hpp"
#include "velmiros/types/records/json_body.hpp"

namespace velmiros::types {
namespace {

using testing::error_text;
using testing::read_toml_key;

// One expected record is compared whole for each table or array form, so a key that lands in the
// wrong field fails the case just as a lost key does.
TEST(AgentBinding, ReadsTablesAndArrays) {
  struct Case {
    std::string_view toml;
    AgentBinding expected;
  };
  // Positions in a rule array are channel, account_id, peer_id, guild_id, roles. Four elements are
  // enough, since roles falls back to an empty list; the fifth fills it. Repeated roles keep their
  // order and their duplicates: "x", "x", "y" stays three items. Keys such as `Channel` and
  // `priority` are skipped without a look at their type, and an empty channel is set rather than
  // absent.
  const Case cases[] = {
      {R"(b = { agent = "coder", match_rule = {} })", {"coder", {}}},
      {R"(b = { agent = "", match_rule = { channel = "" } })", {"", {.channel = ""}}},
      {R"(b = { agent = "a", match_rule = { channel = "telegram", Channel = 5 }, priority = 9 })",
       {"a", {.channel = "telegram"}}},
      {"[b]\nagent = \"a\"\n[b.match_rule]\naccount_id = \"1\"\npeer_id = \"p\"\n"
       "guild_id = \"g\"\nroles = [\"x\", \"x\", \"y\"]",
       {"a", {.account_id = "1", .peer_id = "p", .guild_id = "g", .roles = {"x", "x", "y"}}}},
      {R"(b = { agent = "a", match_rule = ["telegram", "a", "b", "c"] })",
       {"a", {"telegram", "a", "b", "c", {}}}},
      {R"(b = { agent = "a", match_rule = ["telegram", "a", "b", "c", ["admin"]] })",
       {"a", {"telegram", "a", "b", "c", {"admin"}}}},
      {R"(b = ["a", { channel = "discord" }])", {"a", {.channel = "discord"}}},
  };
  for (const auto& c : cases) {
    auto r = read_toml_key(read_agent_binding, c.toml, "b");
    // Stops the test before the dereference; the document and the reader's error are printed
    // together, as the case has no name of its own.
    ASSERT_TRUE(r) << c.toml << "\n" << error_text(r);
    EXPECT_EQ(*r, c.expected) << c.toml;
  }
}

TEST(AgentBinding, TomlErrors) {
  struct Case {
    std::string_view toml;
    std::string_view text;
  };
  // The record is read from key `b`, and the paths start below it: `match_rule.roles`, not
  // `b.match_rule.roles`. A fault in the record itself has no `in` line. Elements of a positional
  // rule are not named either, so the bad 2 in ["t", 2] is told as in `match_rule`. A short array
  // is refused where a required or unfilled position is reached, hence length 3 fails with 5
  // elements expected, while an overlong one reports its full length, as 6 does.
  const Case cases[] = {
      {R"(b = { agent = "a" })", "missing field `match_rule`\n"},
      {"b = { other = 1 }", "missing field `agent`\n"},
      {R"(b = "a")", "invalid type: string \"a\", expected struct AgentBinding\n"},
      {R"(b = ["a"])", "invalid length 1, expected struct AgentBinding with 2 elements\n"},
      {R"(b = ["a", {}, 3])", "invalid length 3, expected fewer elements in array\n"},
      {"b = { agent = 1, match_rule = {} }",
       "invalid type: integer `1`, expected a string\nin `agent`\n"},
      {R"(b = { agent = "a", match_rule = "telegram" })",
       "invalid type: string \"telegram\", expected struct BindingMatchRule\nin `match_rule`\n"},
      {R"(b = { agent = "a", match_rule = ["telegram"] })",
       "invalid length 1, expected struct BindingMatchRule with 5 elements\nin `match_rule`\n"},
      {R"(b = { agent = "a", match_rule = [] })",
       "invalid length 0, expected struct BindingMatchRule with 5 elements\nin `match_rule`\n"},
      {R"(b = { agent = "a", match_rule = ["t", "a", "b"] })",
       "invalid length 3, expected struct BindingMatchRule with 5 elements\nin `match_rule`\n"},
      {R"(b = { agent = "a", match_rule = ["t", 2] })",
       "invalid type: integer `2`, expected a string\nin `match_rule`\n"},
      {R"(b = { agent = "a", match_rule = ["t", "a", "b", "c", [], "x"] })",
       "invalid length 6, expected fewer elements in array\nin `match_rule`\n"},
      {R"(b = { agent = "a", match_rule = { roles = "admin" } })",
       "invalid type: string \"admin\", expected a sequence\nin `match_rule.roles`\n"},
      {R"(b = { agent = "a", match_rule = { roles = [1] } })",
       "invalid type: integer `1`, expected a string\nin `match_rule.roles`\n"},
      {R"(b = { agent = "a", match_rule = { peer_id = 7 } })",
       "invalid type: integer `7`, expected a string\nin `match_rule.peer_id`\n"},
  };
  for (const auto& c : cases) {
    auto r = read_toml_key(read_agent_binding, c.toml, "b");
    // The whole text is compared, trailing newline included, so a change of wording or of the path
    // line shows here.
    EXPECT_EQ(error_text(r), c.text) << c.toml;
  }
}

TEST(AgentBinding, JsonBodies) {
  // In JSON a null channel reads as absent, which TOML has no way to write. The expected record
  // therefore sets peer_id alone.
  auto r = read_agent_binding_json(
      R"({"agent": "a", "match_rule": {"channel": null, "peer_id": "p", "roles": []}})");
  ASSERT_TRUE(r) << r.error().json_text();
  EXPECT_EQ(*r, (AgentBinding{"a", {.peer_id = "p"}}));

  // The two nulls hold the places of account_id and peer_id, so "g" lands in guild_id, the fourth
  // position. Roles are left out and stay empty.
  auto positional = read_agent_binding_json(R"(["a", ["slack", null, null, "g"]])");
  ASSERT_TRUE(positional) << positional.error().json_text();
  EXPECT_EQ(*positional, (AgentBinding{"a", {.channel = "slack", .guild_id = "g"}}));

  struct Case {
    std::string_view json;
    std::string_view message;
    // Keys from the outermost record down to the fault; empty when the fault belongs to the
    // binding itself, as with a missing `agent`.
    std::vector<std::string> path;
  };
  // Null is accepted only for the optional texts: for `roles` it is a unit value where a sequence
  // is due, and for `match_rule` where a record is due. A repeated key is an error even with a
  // different value, and its path names the record that holds it, not the key. The overlong array
  // is told as trailing characters here, while the TOML reader gives invalid length 3 for the same
  // shape.
  const Case cases[] = {
      {R"({"agent": "a", "match_rule": {"roles": null}})",
       "invalid type: unit value, expected a sequence",
       {"match_rule", "roles"}},
      {R"({"agent": "a", "agent": "b", "match_rule": {}})", "duplicate field `agent`", {}},
      {R"({"agent": "a", "match_rule": {"channel": "x", "channel": "y"}})",
       "duplicate field `channel`",
       {"match_rule"}},
      {R"({"agent": "a", "match_rule": null})",
       "invalid type: unit value, expected struct BindingMatchRule",
       {"match_rule"}},
      {"null", "invalid type: unit value, expected struct AgentBinding", {}},
      {R"({"match_rule": {}})", "missing field `agent`", {}},
      {R"(["a", {}, 1])", "trailing characters", {}},
      {R"({"agent": "a", "match_rule": [1]})",
       "invalid type: integer `1`, expected a string",
       {"match_rule"}},
  };
  for (const auto& c : cases) {
    auto e = read_agent_binding_json(c.json);
    ASSERT_FALSE(e) << c.json;
    // Message and path are checked apart from each other; the joined text with its line and column
    // is covered by the body tests below.
    EXPECT_EQ(e.error().message, c.message) << c.json;
    EXPECT_EQ(e.error().key_path, c.path) << c.json;
  }
}

TEST(AgentBinding, WritesSortedKeysWithEveryRuleKey) {
  // Only the channel is set, so the other rule keys show how absent values are written.
  AgentBinding binding{"coder", {.channel = "telegram"}};
  nlohmann::json json = write_agent_binding_json(binding);
  // nlohmann::json keeps object keys in sorted order and dump() without arguments adds no blanks,
  // which makes an exact text comparison possible. Absent texts are written as null and an empty
  // role list as [], so a consumer finds the same five rule keys for a nearly empty rule.
  EXPECT_EQ(json.dump(), R"({"agent":"coder","match_rule":{"account_id":null,"channel":"telegram",)"
                         R"("guild_id":null,"peer_id":null,"roles":[]}})");
  auto back = read_agent_binding_json(json.dump());
  ASSERT_TRUE(back);
  // The round trip holds because the reader takes the written nulls as absent again.
  EXPECT_EQ(*back, binding);

  AgentBinding empty_texts{"", {.channel = ""}};
  // An empty channel is written as "", not null; otherwise it would come back as absent.
  EXPECT_EQ(write_agent_binding_json(empty_texts)["match_rule"]["channel"], "");
}

TEST(JsonBody, RefusesUnreadableBodiesBeforeTheHandler) {
  // One good body is used for the three accepted content types and again for the refused ones
  // below, so the header alone decides those outcomes.
  const std::string_view good = R"({"agent":"a","match_rule":{}})";
  EXPECT_TRUE(read_json_body<AgentBinding>("application/json", good));
  EXPECT_TRUE(read_json_body<AgentBinding>("Application/JSON; charset=utf-8", good));
  EXPECT_TRUE(read_json_body<AgentBinding>("application/vnd.velmiros+json", good));

  struct Case {
    // Holds nullopt for a request without the header, which is refused like a wrong type.
    std::optional<std::string_view> content_type;
    std::string_view body;
    JsonBodyRejection rejection;
  };
  // A named string, because the case holds only a view of it and a temporary would be gone before
  // the loop runs. The text before the brackets is 33 characters long, so the last of the 127
  // opening brackets stands at 33 + 127 = 160. They sit under the unknown key `x`, which shows
  // that skipped values count towards the depth too.
  const std::string nested_128 =
      R"({"agent":"a","match_rule":{},"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  // Checks run in the order content type, then body from left to right. "not json" sent as
  // text/plain is therefore 415, not 400. With {"agent":"a","agent":tru the repeated key ends at
  // column 20, before the cut-off literal, so it gives 422; with {"agent":x,"agent":"b"} the bad
  // literal at column 10 comes before the repeat, so it gives 400. A reader that parsed the whole
  // text first would change several of these answers.
  const Case cases[] = {
      {std::nullopt, good, {415, "Expected request with `Content-Type: application/json`"}},
      {"text/json", good, {415, "Expected request with `Content-Type: application/json`"}},
      {"text/plain", "not json", {415, "Expected request with `Content-Type: application/json`"}},
      {"application/json",
       "",
       {400,
        "Failed to parse the request body as JSON: "
        "EOF while parsing a value at line 1 column 0"}},
      {"application/json",
       R"({"agent":"a","match_rule":{}} x)",
       {400, "Failed to parse the request body as JSON: trailing characters at line 1 column 31"}},
      {"application/json",
       R"(["a",{},1])",
       {400, "Failed to parse the request body as JSON: trailing characters at line 1 column 9"}},
      {"application/json",
       R"({"agent":"a","match_rule":{"roles":[1]}})",
       {422,
        "Failed to deserialize the JSON body into the target type: match_rule.roles: "
        "invalid type: integer `1`, expected a string at line 1 column 37"}},
      // Read as it is parsed: the first fault in the text is the one told, the record's or
      // the syntax's.
      {"application/json",
       R"({"agent":"a","match_rule":{"roles":[1]}} x)",
       {422,
        "Failed to deserialize the JSON body into the target type: match_rule.roles: "
        "invalid type: integer `1`, expected a string at line 1 column 37"}},
      {"application/json",
       R"({"agent":"a","agent":"b",)",
       {422,
        "Failed to deserialize the JSON body into the target type: "
        "duplicate field `agent` at line 1 column 20"}},
      {"application/json",
       R"({"agent":"a","agent":tru)",
       {422,
        "Failed to deserialize the JSON body into the target type: "
        "duplicate field `agent` at line 1 column 20"}},
      {"application/json",
       R"({"agent":1,})",
       {422,
        "Failed to deserialize the JSON body into the target type: "
        "agent: invalid type: integer `1`, expected a string at line 1 column 10"}},
      {"application/json",
       R"({"agent":"a","match_rule":{"roles":[)",
       {400,
        "Failed to parse the request body as JSON: "
        "EOF while parsing a value at line 1 column 36"}},
      {"application/json",
       R"({"agent":x,"agent":"b"})",
       {400, "Failed to parse the request body as JSON: expected value at line 1 column 10"}},
      // 128 levels, counting the body's own object as the first: the bracket that opens the
      // 128th stands at column 160.
      {"application/json",
       nested_128,
       {400,
        "Failed to parse the request body as JSON: recursion limit exceeded at line 1 column "
        "160"}},
  };
  for (const auto& c : cases) {
    auto r = read_json_body<AgentBinding>(c.content_type, c.body);
    ASSERT_FALSE(r) << c.body;
    // Status and text are compared as one value; the text is streamed as well so that a failure
    // shows it in readable form.
    EXPECT_EQ(r.error(), c.rejection) << c.body << "\n" << r.error().text;
  }
  // 127 levels are read.
  EXPECT_TRUE(read_json_body<AgentBinding>(
      "application/json", R"({"agent":"a","match_rule":{},"x":)" + std::string(126, '[') +
                              std::string(126, ']') + "}"));
}

// A JSON media type in any case, with blanks around it and parameters after it; the type and
// subtype must be whole (no blank inside, no longer name that starts or ends alike).
TEST(JsonBody, TellsJsonMediaTypes) {
  struct Case {
    std::string_view content_type;
    bool json;
  };
  // What follows the first semicolon does not matter, even when it is nothing, but what precedes
  // it does: ";application/json" has an empty type and is refused. Blanks, tabs and line ends are
  // dropped around the name only. A +json suffix counts with nothing before the plus, yet it must
  // end the subtype, so "application/json+xml" and "application/+jsonx" fail.
  const Case cases[] = {
      {"application/json", true},
      {"APPLICATION/Json", true},
      {" \t application/json \r\n", true},
      {"application/json; charset=utf-8", true},
      {"application/json;", true},
      {"  Application/JSON  ;charset=utf-8", true},
      {"application/problem+json", true},
      {"application/VND.API+JSON", true},
      {"application/+json", true},
      {"application/json5", false},
      {"application/jsonx", false},
      {"application/+jsonx", false},
      {"application/json+xml", false},
      {"application/xml", false},
      {"application /json", false},
      {"application/ json", false},
      {"applications/json", false},
      {"xapplication/json", false},
      {"text/json", false},
      {"application/", false},
      {"/json", false},
      {"json", false},
      {"application", false},
      {"", false},
      {";application/json", false},
  };
  for (const auto& c : cases) {
    // The quotes in the message make the empty type and surrounding blanks visible.
    EXPECT_EQ(is_json_content_type(c.content_type), c.json) << '"' << c.content_type << '"';
  }
}

}  // namespace
}  // namespace velmiros::types
