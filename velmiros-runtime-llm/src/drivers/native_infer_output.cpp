// Readers of the native inference output, constraints and violations.
#include "velmiros/runtime/drivers/native_infer_output.hpp"

#include <memory>

#include "native_infer_codecs.hpp"
#include "velmiros/runtime/drivers/wire_json.hpp"

namespace velmiros::runtime {

namespace {

// The constraints as they are read; the request keeps its schemas shared (InferJsonValue).
struct ReadToolContract {
  std::string name;
  // Held by value only while reading; as_contract moves it behind a shared pointer.
  std::optional<nlohmann::json> input_schema;
};
struct ReadConstraints {
  std::optional<nlohmann::json> json_schema;
  std::optional<std::string> grammar;
  std::vector<ReadToolContract> tool_contracts;
};

BOOST_DESCRIBE_STRUCT(ReadToolContract, (), (name, input_schema))
[[maybe_unused]] constexpr std::string_view velmiros_record_name(const ReadToolContract*) {
  return "ToolContract";
}
[[maybe_unused]] document::RecordRules velmiros_record_rules(const ReadToolContract*) {
  // A contract may come without a schema, which then ends up as a null pointer in the request's
  // type.
  return {.required = {"name"}};
}
BOOST_DESCRIBE_STRUCT(ReadConstraints, (), (json_schema, grammar, tool_contracts))
[[maybe_unused]] constexpr std::string_view velmiros_record_name(const ReadConstraints*) {
  return "Constraints";
}

// An absent value becomes a null pointer. A present one is moved into a const heap object, so
// later copies of the constraints share one schema instead of duplicating the JSON tree.
InferJsonValue shared(std::optional<nlohmann::json> value) {
  if (!value) return nullptr;
  return std::make_shared<const nlohmann::json>(std::move(*value));
}

InferToolContract as_contract(ReadToolContract read) {
  return {std::move(read.name), shared(std::move(read.input_schema))};
}

}  // namespace

std::expected<InferOutput, types::JsonRecordError> read_infer_output(std::string_view text) {
  return read_wire_record<InferOutput>(text);
}

std::expected<InferToolCall, types::JsonRecordError> read_tool_call(std::string_view text) {
  return read_wire_record<InferToolCall>(text);
}

// Reads into the local record first, because the public type holds its schemas as shared pointers,
// and then moves each part across. On failure nothing is converted and the reader's error is
// returned.
std::expected<InferConstraints, types::JsonRecordError> read_constraints(std::string_view text) {
  auto read = read_wire_record<ReadConstraints>(text);
  if (!read) return std::unexpected(std::move(read.error()));
  InferConstraints out;
  out.json_schema = shared(std::move(read->json_schema));
  out.grammar = std::move(read->grammar);
  // Contracts keep their order, and two with the same name both stay.
  for (auto& contract : read->tool_contracts) {
    out.tool_contracts.push_back(as_contract(std::move(contract)));
  }
  return out;
}

std::expected<InferToolContract, types::JsonRecordError> read_tool_contract(std::string_view text) {
  auto read = read_wire_record<ReadToolContract>(text);
  if (!read) return std::unexpected(std::move(read.error()));
  return as_contract(std::move(*read));
}

std::expected<ViolationDetail, types::JsonRecordError> read_violation_detail(
    std::string_view text) {
  return read_wire_record<ViolationDetail>(text);
}

// For callers that already hold parsed JSON: the value is converted to the document model and read
// as the same record type as in read_infer_output, so no text has to be written and parsed again.
std::expected<InferOutput, types::JsonRecordError> read_infer_output_value(
    const nlohmann::json& value) {
  return read_wire_value<InferOutput>(document::from_json(value));
}

std::expected<InferToolCall, types::JsonRecordError> read_tool_call_value(
    const nlohmann::json& value) {
  return read_wire_value<InferToolCall>(document::from_json(value));
}

// The record rules still ask for `code` and `message` here, just as they do for text.
std::expected<ViolationDetail, types::JsonRecordError> read_violation_detail_value(
    const nlohmann::json& value) {
  return read_wire_value<ViolationDetail>(document::from_json(value));
}

}  // namespace velmiros::runtime
