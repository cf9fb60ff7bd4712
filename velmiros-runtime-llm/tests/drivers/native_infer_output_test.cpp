// Reading the native inference output, constraints and violations in every form they arrive in.
#include "velmiros/runtime/drivers/native_infer_output.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace velmiros::runtime {
namespace {

// The outcome of one read: "ok" or the error text.
template <class T>
std::string outcome(const std::expected<T, types::JsonRecordError>& read) {
  // Drops the value of a successful read, so that readers with different result types can share
  // one table of strings.
  return read ? "ok" : read.error().text();
}

TEST(NativeInferOutputReading, DefaultsRequiredMembersAndErrorTexts) {
  struct Case {
    std::function<std::string(std::string_view)> reader;
    std::string_view text;
    std::string_view expected;
  };
  // Every member of the output has a default, so both {} and [] read, and a positional array may
  // stop early; a fourth element is one too many. A default covers only a missing member, though:
  // a null text or tool_calls is refused.
  auto output = [](std::string_view t) { return outcome(read_infer_output(t)); };
  // A call needs both members in either form, but args may be null as long as it is there.
  auto call = [](std::string_view t) { return outcome(read_tool_call(t)); };
  auto constraints = [](std::string_view t) { return outcome(read_constraints(t)); };
  // The positional contract may leave out its schema but not its name.
  auto contract = [](std::string_view t) { return outcome(read_tool_contract(t)); };
  auto violation = [](std::string_view t) { return outcome(read_violation_detail(t)); };
  // Columns count from 1 and point at the last character read when the error is found. In
  // {"text":null} the null takes columns 9 to 12, hence column 12. A duplicate key is reported at
  // the end of the second key, before its value is read, and a missing field at the closing brace
  // or bracket, since only there is it known to be absent.
  const Case cases[] = {
      {output, "{}", "ok"},
      {output, "[]", "ok"},
      {output, R"({"text":null})",
       "invalid type: unit value, expected a string at line 1 column 12"},
      {output, R"({"structured":null,"text":"a","text":"b"})",
       "duplicate field `text` at line 1 column 36"},
      {output, R"(["a",[],null,4])", "trailing characters at line 1 column 14"},
      {output, "7", "invalid type: integer `7`, expected struct InferOutput at line 1 column 1"},
      {output, R"({"tool_calls":[{"name":"f"}]})", "missing field `args` at line 1 column 27"},
      {output, R"({"tool_calls":null})",
       "invalid type: unit value, expected a sequence at line 1 column 18"},
      {call, R"({"name":"f","args":null})", "ok"},
      {call, R"({})", "missing field `name` at line 1 column 2"},
      {call, R"(["f"])",
       "invalid length 1, expected struct ToolCall with 2 elements at line 1 column 5"},
      {constraints, R"({"grammar":null,"json_schema":null})", "ok"},
      {constraints, R"({"tool_contracts":null})",
       "invalid type: unit value, expected a sequence at line 1 column 22"},
      {contract, R"(["search"])", "ok"},
      {contract, "[]",
       "invalid length 0, expected struct ToolContract with 2 elements at line 1 column 2"},
      {violation, R"({"code":"c","message":"m","path":null})", "ok"},
      {violation, R"({"code":"c"})", "missing field `message` at line 1 column 12"},
      {violation, R"({"code":"c","message":"m","category":null})",
       "invalid type: unit value, expected a string at line 1 column 41"},
      {violation, R"(["c"])",
       "invalid length 1, expected struct ViolationDetail with 4 elements at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reader(c.text), c.expected) << c.text;
}

TEST(NativeInferOutputReading, ValuesAndPositionalForms) {
  auto hi = read_infer_output(R"(["hi"])");
  ASSERT_TRUE(hi);
  EXPECT_EQ(hi->text, "hi");
  EXPECT_TRUE(hi->tool_calls.empty());
  EXPECT_FALSE(hi->structured);

  // One list mixes the two forms: the first call is an object with args before name, the second an
  // array read as name, then args.
  auto full = read_infer_output(
      R"({"text":"t","tool_calls":[{"args":null,"name":"f"},["g",{"q":1}]],"structured":{"a":1}})");
  ASSERT_TRUE(full) << full.error().text();
  ASSERT_EQ(full->tool_calls.size(), 2u);
  // Args given as null are kept as a JSON null; leaving args out is the error shown above.
  EXPECT_TRUE(full->tool_calls[0].args.is_null());
  EXPECT_EQ(full->tool_calls[1].args["q"], 1);
  EXPECT_EQ((*full->structured)["a"], 1);

  auto no_structure = read_infer_output(R"({"structured":null})");
  ASSERT_TRUE(no_structure);
  EXPECT_FALSE(no_structure->structured);

  // In memory the same four-element array is refused by its length, without a place.
  EXPECT_EQ(read_infer_output_value(nlohmann::json::parse(R"(["a",[],null,4])")).error().text(),
            "invalid length 4, expected fewer elements in array");
  // A parsed value keeps no positions, so the message is the one from the text reader without its
  // line and column.
  EXPECT_EQ(read_infer_output_value(nlohmann::json(3)).error().text(),
            "invalid type: integer `3`, expected struct InferOutput");
  EXPECT_TRUE(read_infer_output_value(nlohmann::json::object()));
  // Members of a value are taken in key order: `code` fails before `path`.
  EXPECT_EQ(
      read_violation_detail_value(nlohmann::json::parse(R"({"path":1,"code":2})")).error().text(),
      "invalid type: integer `2`, expected a string");
  EXPECT_EQ(read_tool_call_value(nlohmann::json::parse(R"({"name":"f"})")).error().text(),
            "missing field `args`");

  auto contract = read_tool_contract(R"(["search"])");
  ASSERT_TRUE(contract);
  EXPECT_EQ(contract->name, "search");
  // The missing schema is a null pointer, not a pointer to a JSON null, so it must be tested
  // before it is followed.
  EXPECT_EQ(contract->input_schema, nullptr);
  auto constraints =
      read_constraints(R"({"grammar":"root ::= x","tool_contracts":[["a",{"type":"object"}]]})");
  ASSERT_TRUE(constraints) << constraints.error().text();
  EXPECT_EQ(constraints->grammar, "root ::= x");
  ASSERT_EQ(constraints->tool_contracts.size(), 1u);
  EXPECT_EQ((*constraints->tool_contracts[0].input_schema)["type"], "object");
  // What was read is written back in the request's own form.
  EXPECT_EQ(infer_constraints_json(*constraints),
            R"({"json_schema":null,"grammar":"root ::= x","tool_contracts":[{"name":"a",)"
            R"("input_schema":{"type":"object"}}]})");

  auto violation = read_violation_detail(R"({"code":"c","message":"m"})");
  ASSERT_TRUE(violation);
  // A missing category becomes an empty string, a missing path an empty optional.
  EXPECT_EQ(violation->category, "");
  EXPECT_FALSE(violation->path);
}

}  // namespace
}  // namespace velmiros::runtime
