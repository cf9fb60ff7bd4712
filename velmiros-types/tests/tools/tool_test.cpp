// Input-schema normalisation for restricted providers, its bounds against hostile schemas, and
// the path argument of the agent-language workflow tools.
#include "velmiros/types/tools/tool.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmiros::types {
namespace {

using Json = nlohmann::json;

TEST(ResolveSchemaRefs, Cases) {
  // The fallback for input that does not yield an object. Keys are in alphabetical order here and
  // in the expected texts because nlohmann::json sorts them.
  const std::string fixed = R"({"properties":{},"type":"object"})";
  struct Case {
    // Both sides are JSON text. An input that is itself a quoted string tests a schema delivered
    // as text: it is parsed first, and trailing characters or a parsed value that is no object
    // lead to the fallback.
    std::string input, output;
  };
  // A type list shrinks to its first string other than `null`, and a `null` in it sets nullable to
  // true even over an explicit false. Lists with no such string stay as they are. A `$ref` found
  // in `$defs` is replaced whole, so its sibling description is lost, and `#/definitions/` also
  // looks there. With no `$defs`, the reference is dropped but its siblings and the `definitions`
  // block stay. Everything after the prefix is the name, so `a/b` works. A property or items value
  // that is no object becomes the fallback.
  const Case cases[] = {
      {"null", fixed},
      {"true", fixed},
      {"5", fixed},
      {"[]", fixed},
      {R"("[1]")", fixed},
      {R"("not json")", fixed},
      {R"("{\"type\": \"object\", \"title\": \"T\"}")", R"({"type":"object"})"},
      {R"("{\"type\": \"object\"} x")", fixed},
      {R"({"type": ["string", "null"]})", R"({"nullable":true,"type":"string"})"},
      {R"({"type": ["integer", "string"]})", R"({"type":"integer"})"},
      {R"({"type": ["null"]})", R"({"type":["null"]})"},
      {R"({"type": []})", R"({"type":[]})"},
      {R"({"type": [1, "string"]})", R"({"type":"string"})"},
      {R"({"type": ["null", "string"], "nullable": false})",
       R"({"nullable":true,"type":"string"})"},
      {R"({"anyOf": [{"type": "string"}, {"type": "null"}]})",
       R"({"nullable":true,"type":"string"})"},
      {R"({"oneOf": [{"type": "integer"}, {"type": "string"}, {"type": "boolean"}]})",
       R"({"type":"integer"})"},
      {R"({"anyOf": [{"type": "string"}]})", "{}"},
      {R"({"anyOf": []})", "{}"},
      {R"({"anyOf": {"type": "string"}})", "{}"},
      {R"({"anyOf": [{"type": "string"}, {"description": "x"}]})", "{}"},
      {R"({"anyOf": [{"type": "string"}, {"type": "integer"}, {"type": "null"}]})", "{}"},
      {R"({"anyOf": [{"type": "string"}, {"type": "integer"}], "type": "number"})",
       R"({"type":"number"})"},
      {R"({"$defs": {"A": {"type": "string", "title": "A"}}, "type": "object",
           "properties": {"a": {"$ref": "#/$defs/A", "description": "lost"},
                          "b": {"$ref": "#/definitions/A"}}})",
       R"({"properties":{"a":{"type":"string"},"b":{"type":"string"}},"type":"object"})"},
      {R"({"$defs": {"O": {"type": "object", "properties": {"x": {"type": "string"}}}},
           "properties": {"o": {"anyOf": [{"$ref": "#/$defs/O"}, {"type": "null"}]}}})",
       R"({"properties":{"o":{"nullable":true,"type":"object"}}})"},
      {R"({"definitions": {"A": {"type": "string"}},
           "properties": {"a": {"$ref": "#/definitions/A", "description": "kept"}}})",
       R"({"definitions":{"A":{"type":"string"}},"properties":{"a":{"description":"kept"}}})"},
      {R"({"$defs": {"A": {"type": "string"}}, "$ref": "#/$defs/missing", "type": "object"})",
       R"({"type":"object"})"},
      {R"({"$defs": {"a/b": {"type": "string"}}, "properties": {"p": {"$ref": "#/$defs/a/b"}}})",
       R"({"properties":{"p":{"type":"string"}}})"},
      {R"({"$defs": {"N": 5}, "$ref": "#/$defs/N", "type": "object"})", R"({"type":"object"})"},
      {R"({"additionalProperties": false, "required": ["a"]})", R"({"required":["a"]})"},
      {R"({"properties": true})", R"({"properties":true})"},
      {R"({"properties": {"p": true}})", R"({"properties":{"p":)" + fixed + "}}"},
      {R"({"items": [{"type": "string"}]})", R"({"items":)" + fixed + "}"},
      {R"({"items": {"type": ["string", "null"], "format": "date", "default": "x"}})",
       R"({"items":{"nullable":true,"type":"string"}})"},
      {R"({"allOf": [{"$ref": "#/x", "title": "kept"}], "not": {"title": "kept"}})",
       R"({"allOf":[{"$ref":"#/x","title":"kept"}],"not":{"title":"kept"}})"},
      {R"({"z": 1, "a": 2, "$schema": "s", "$id": "i", "$comment": "c", "const": 1,
           "examples": [1], "enum": ["x"]})",
       R"({"a":2,"enum":["x"],"z":1})"},
  };
  for (const auto& c : cases) {
    Json input = Json::parse(c.input);
    // Compares dumped text, so a key that should have been dropped shows up as a difference even
    // if its value is null.
    EXPECT_EQ(resolve_schema_refs(input).dump(), c.output) << c.input;
  }
}

TEST(ResolveSchemaRefs, InliningInsideAnUnvisitedKeyStillReplacesReferences) {
  Json schema =
      Json::parse(R"({"$defs": {"A": {"type": "string"}}, "allOf": [{"$ref": "#/$defs/A"}]})");
  // Inlining walks the whole schema before the rewrite, so it reaches into allOf, which the
  // rewrite leaves alone. Without `$defs` there is no inlining, and the table above shows such a
  // reference kept.
  EXPECT_EQ(resolve_schema_refs(schema).dump(), R"({"allOf":[{"type":"string"}]})");
}

TEST(ResolveSchemaRefs, CyclesEnd) {
  // The root becomes Node, and `next` points to Node again while it is still being expanded, so it
  // ends as an empty schema.
  Json self = Json::parse(
      R"({"$defs": {"Node": {"type": "object", "properties": {"next": {"$ref": "#/$defs/Node"}}}},
          "$ref": "#/$defs/Node"})");
  // The reference back to a definition being expanded stays, and the rewrite drops it.
  EXPECT_EQ(resolve_schema_refs(self).dump(), R"({"properties":{"next":{}},"type":"object"})");

  Json mutual = Json::parse(
      R"({"$defs": {"A": {"properties": {"b": {"$ref": "#/$defs/B"}}},
                    "B": {"properties": {"a": {"$ref": "#/$defs/A"}}}},
          "properties": {"start": {"$ref": "#/$defs/A"}}})");
  // Expansion goes from start to A, through `b` to B, and through `a` back to A, which is still
  // open. It stops there, leaving `a` empty after two nested levels.
  EXPECT_EQ(resolve_schema_refs(mutual).dump(),
            R"({"properties":{"start":{"properties":{"b":{"properties":{"a":{}}}}}}})");

  // The definition is nothing but a reference to itself, so once that is dropped no key remains.
  Json direct = Json::parse(R"({"$defs": {"A": {"$ref": "#/$defs/A"}}, "$ref": "#/$defs/A"})");
  EXPECT_EQ(resolve_schema_refs(direct).dump(), "{}");
}

// Definitions that each refer to the next one twice would double with every level.
TEST(ResolveSchemaRefs, ExpansionIsBounded) {
  // D0 to D39 each use the next definition twice, as `l` and `r`. Full expansion of D0 would hold
  // 2^40 copies of D40, about 1.1 trillion.
  Json defs = Json::object();
  for (int i = 0; i < 40; ++i) {
    std::string next = "#/$defs/D" + std::to_string(i + 1);
    defs["D" + std::to_string(i)] = {
        {"type", "object"}, {"properties", {{"l", {{"$ref", next}}}, {"r", {{"$ref", next}}}}}};
  }
  defs["D40"] = {{"type", "string"}};
  Json schema = {{"$defs", defs}, {"$ref", "#/$defs/D0"}};
  Json out = resolve_schema_refs(schema);
  EXPECT_TRUE(out.is_object());
  // The ceiling is a generous bound on the output, not its exact size; an unlimited expansion
  // would run out of memory before reaching this check.
  EXPECT_LT(out.dump().size(), 20'000'000u);

  // A definition nested in its own definitions list cannot restart the count either.
  Json nested = {{"$defs", {{"A", {{"$defs", defs}, {"$ref", "#/$defs/D0"}}}}},
                 {"properties", {{"x", {{"$ref", "#/$defs/A"}}}, {"y", {{"$ref", "#/$defs/A"}}}}}};
  // `x` and `y` both refer to A, so the total must stay under the same ceiling when the expansion
  // is entered twice.
  EXPECT_LT(resolve_schema_refs(nested).dump().size(), 20'000'000u);
}

TEST(ResolveSchemaRefs, DeepNestingIsBounded) {
  Json schema = {{"type", "string"}};
  for (int i = 0; i < 1000; ++i) {
    Json outer = {{"type", "array"}};
    // Moving the schema into its new wrapper avoids copying the whole nested value on each of the
    // 1000 passes.
    outer["items"] = std::move(schema);
    schema = std::move(outer);
  }
  Json out = resolve_schema_refs(schema);
  int depth = 0;
  const Json* at = &out;
  // Follows the items chain to the point where the nesting was cut. The input has 1000 levels
  // above its string schema.
  while (at->contains("items")) {
    at = &(*at)["items"];
    ++depth;
  }
  EXPECT_LE(depth, 130);
  // The innermost value is the empty object schema and not the original string type, which shows
  // that the deep part was replaced rather than merely shortened.
  EXPECT_EQ(*at, (Json{{"type", "object"}, {"properties", Json::object()}}));
}

TEST(PatchMcpToolSchema, AddsAnOptionalPath) {
  const std::string description =
      "Optional path to a UTF-8 .vesk/.lang workflow file. Non-empty inline code/vesk wins. "
      "Relative paths resolve under VESK_MCP_WORKFLOW_ROOT when set, else the MCP process cwd.";
  // The two literals above are joined with nothing between them, so this length check catches a
  // lost space or an accidental edit before the cases use the text.
  ASSERT_EQ(description.size(), 172u);
  const Json path = {{"type", "string"}, {"description", description}};
  struct Case {
    std::string name;
    Json schema, expected;
  };
  // A null or unparsable schema is replaced by a new object schema, and one given as JSON text is
  // parsed, keeping its `required`. An existing string type stays, even `array`, while the number
  // 5 gives way to `object`, and a properties value that is an array is replaced. A `path` already
  // present keeps its integer type. Names match case-sensitively, and for other tools the schema
  // is returned untouched, even when it is plain text.
  const Case cases[] = {
      {"mcp_vesk_vesk_run", nullptr, {{"type", "object"}, {"properties", {{"path", path}}}}},
      {"mcp_vesk_vesk_compile",
       "{\"required\": [\"code\"]}",
       {{"type", "object"}, {"required", {"code"}}, {"properties", {{"path", path}}}}},
      {"mcp_vesk_vesk_validate",
       {{"type", "array"}},
       {{"type", "array"}, {"properties", {{"path", path}}}}},
      {"mcp_vesk_vesk_security_report",
       {{"type", 5}, {"properties", Json::array()}},
       {{"type", "object"}, {"properties", {{"path", path}}}}},
      {"mcp_vesk_vesk_run",
       {{"properties", {{"path", {{"type", "integer"}}}}}},
       {{"type", "object"}, {"properties", {{"path", {{"type", "integer"}}}}}}},
      {"mcp_vesk_vesk_run", "not json", {{"type", "object"}, {"properties", {{"path", path}}}}},
      {"MCP_VESK_VESK_RUN", nullptr, nullptr},
      {"mcp_other_run", "text", "text"},
  };
  for (const auto& c : cases) {
    ToolDefinition tool{c.name, "describes", c.schema};
    ToolDefinition patched = patch_mcp_tool_schema(tool);
    EXPECT_EQ(patched.input_schema, c.expected) << c.name << " " << c.schema.dump();
    EXPECT_EQ(patched.name, c.name);
    EXPECT_EQ(patched.description, "describes");
  }
}

TEST(ToolDefinitionSchema, CopiesShareItAndAChangeStaysWithItsHolder) {
  const Json schema = {{"type", "object"}, {"properties", {{"a", {{"type", "string"}}}}}};
  // The tool name matters: it is one that patch_mcp_tool_schema changes, so the `patch` entry
  // below really alters the schema.
  const ToolDefinition original{"mcp_vesk_vesk_run", "d", schema};
  // Each way of changing a copy's schema leaves the original and the other copies as they were.
  struct Change {
    const char* what;
    // A plain function pointer suffices because the lambdas below capture nothing.
    void (*change)(ToolDefinition&);
  };
  // Each entry must produce a value different from the original, since the loop checks for
  // inequality: a new type, an added `required`, a whole new value, and an added `path`.
  const Change changes[] = {
      {"edit", [](ToolDefinition& t) { t.input_schema.edit()["type"] = "array"; }},
      {"index", [](ToolDefinition& t) { t.input_schema["required"] = {"a"}; }},
      {"assign", [](ToolDefinition& t) { t.input_schema = Json::array(); }},
      {"patch", [](ToolDefinition& t) { t = patch_mcp_tool_schema(t); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    ToolDefinition copy = original;
    const ToolDefinition other = original;
    // Sharing has to hold before the change; otherwise finding the two apart afterwards would
    // prove nothing.
    EXPECT_TRUE(copy.input_schema.shares_value_with(original.input_schema));
    c.change(copy);
    EXPECT_FALSE(copy.input_schema.shares_value_with(original.input_schema));
    EXPECT_NE(copy.input_schema, original.input_schema);
    EXPECT_EQ(original.input_schema, schema);
    EXPECT_EQ(other.input_schema, schema);
    // The change detaches just the copy that was edited. The untouched copy must go on sharing
    // with the original, not merely hold an equal value.
    EXPECT_TRUE(other.input_schema.shares_value_with(original.input_schema));
  }
  // Read and written as the plain value: as a record and inside other JSON.
  auto written = write_value(original);
  auto read = read_value<ToolDefinition>(written);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->input_schema, schema);
  // Placed inside other JSON, the shared schema must turn into the plain value, with no trace of
  // the wrapper in the text.
  EXPECT_EQ(Json({{"s", original.input_schema}}).dump(), Json({{"s", schema}}).dump());
  EXPECT_EQ(original.input_schema.dump(), schema.dump());
  // A default-constructed definition holds a null schema, not an empty object.
  EXPECT_TRUE(ToolDefinition{}.input_schema.is_null());
}

}  // namespace
}  // namespace velmiros::types
