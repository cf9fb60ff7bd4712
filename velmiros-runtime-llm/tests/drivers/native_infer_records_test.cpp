// The JSON forms of the native inference request's sub-records.
#include "velmiros/runtime/drivers/native_infer_records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmiros::runtime {
namespace {

// Compares the writers' output with exact strings, so key order, spacing, nulls and escapes all
// have to match.
TEST(NativeInferRecords, DeclaredOrderNullsEmptyArraysAndMinimalEscapes) {
  // nlohmann::json sorts object keys, so properties and required come out before type although
  // type is set first.
  nlohmann::json schema;
  schema["type"] = "object";
  schema["properties"] = nlohmann::json::object();
  schema["required"] = nlohmann::json::array();
  InferConstraints constraints;
  constraints.json_schema = std::make_shared<const nlohmann::json>(schema);
  // A null pointer and a pointer to a JSON null both end up as null in the text.
  constraints.tool_contracts = {{"search", nullptr},
                                {"none", std::make_shared<const nlohmann::json>(nullptr)}};
  const auto parts =
      infer_request_parts_json({{"user", "q\"\\\n\t\x1f/\x7f\u00e9"}}, std::nullopt, constraints);
  EXPECT_EQ(
      parts,
      "{\"messages\":[{\"role\":\"user\",\"content\":\"q\\\"\\\\\\n\\t\\u001f/\x7f\u00e9\"}],"
      "\"graph_context\":null,\"constraints\":{\"json_schema\":{\"properties\":{},"
      "\"required\":[],\"type\":\"object\"},\"grammar\":null,\"tool_contracts\":["
      "{\"name\":\"search\",\"input_schema\":null},{\"name\":\"none\",\"input_schema\":null}]}}");
  EXPECT_EQ(infer_constraints_json({}),
            R"({"json_schema":null,"grammar":null,"tool_contracts":[]})");
  EXPECT_EQ(infer_graph_context_json(InferGraphContext{}),
            R"({"episodic":[],"semantic":[],"procedural":[]})");
  // Fourteen characters reach just past the empty array.
  EXPECT_EQ(infer_request_parts_json({}, std::nullopt, {}).substr(0, 14), R"({"messages":[])");
}

}  // namespace
}  // namespace velmiros::runtime
