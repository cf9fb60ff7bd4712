// The editor-context request body in its object and array forms, and the refusals of bodies
// that cannot be read.
#include "velmiros/types/api/editor_context_request.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmiros/types/records/json_body.hpp"

namespace velmiros::types {
namespace {

TEST(EditorContextRequest, ReadsObjectsAndArrays) {
  struct Case {
    std::string_view json;
    EditorContextRequest expected;
  };
  const Case cases[] = {
      {"{}", {}},
      {"[]", {}},
      {R"({"uri": "file:///a.rs"})", {.uri = "file:///a.rs"}},
      {R"({"active_uri": "", "uri": "file:///b"})", {.active_uri = "", .uri = "file:///b"}},
      {R"({"selection": null})", {}},
      {R"({"Selection": 5, "extra": {"nested": [1, {"x": null}]}})", {}},
      {R"({"active_\u0075ri": "file:///c"})", {.active_uri = "file:///c"}},
      {R"j(["file:///d", null, "fn main()"])j",
       {.active_uri = "file:///d", .selection = "fn main()"}},
      {R"(  {"workspace_root": "/w"}  )", {.workspace_root = "/w"}},
  };
  for (const auto& c : cases) {
    auto r = read_editor_context_request_json(c.json);
    // gtest evaluates the streamed part only on failure, so error() is not touched on a good
    // result. The assertion also guards the dereference below.
    ASSERT_TRUE(r) << c.json << ": " << r.error().json_text();
    EXPECT_EQ(*r, c.expected) << c.json;
  }
}

TEST(EditorContextRequest, RefusalsCarryTheirStatus) {
  struct Case {
    std::string_view body;
    std::uint16_t status;
    std::string_view text;
  };
  // Status 422 marks a value that does not fit the record, 400 a text that breaks as JSON. A null
  // still counts as the first `selection`, so the second key is refused at its closing quote,
  // column 31. A fifth array element is told as trailing characters, not as a wrong length.
  const Case cases[] = {
      {R"({"selection": null, "selection": "x"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `selection` "
       "at line 1 column 31"},
      {R"({"selection": 5})", 422,
       "Failed to deserialize the JSON body into the target type: selection: invalid type: "
       "integer `5`, expected a string at line 1 column 15"},
      {R"({"selection": [1]})", 422,
       "Failed to deserialize the JSON body into the target type: selection: invalid type: "
       "sequence, expected a string at line 1 column 17"},
      {R"(["a", true])", 422,
       "Failed to deserialize the JSON body into the target type: [1]: invalid type: boolean "
       "`true`, expected a string at line 1 column 10"},
      {"\"file:///a\"", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: string "
       "\"file:///a\", expected struct EditorContextRequest at line 1 column 11"},
      {"null", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: unit value, "
       "expected "
       "struct EditorContextRequest at line 1 column 4"},
      {R"(["a", "b", "c", "d", "e"])", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 22"},
      {R"({"uri": "a"} {})", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 14"},
      {"", 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 "
       "column 0"},
      {R"({"x": [1,}, "uri": "a"})", 400,
       "Failed to parse the request body as JSON: expected value at line 1 column 10"},
  };
  for (const auto& c : cases) {
    auto r = read_json_body<EditorContextRequest>("application/json", c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().status, c.status) << c.body;
    EXPECT_EQ(r.error().text, c.text) << c.body;
  }
  // The content type is looked at before the body.
  auto wrong_type = read_json_body<EditorContextRequest>("text/plain", "{}");
  ASSERT_FALSE(wrong_type);
  // The outer parentheses keep the commas of the braced value from splitting the macro's
  // arguments.
  EXPECT_EQ(wrong_type.error(),
            (JsonBodyRejection{415, "Expected request with `Content-Type: application/json`"}));
}

}  // namespace
}  // namespace velmiros::types
