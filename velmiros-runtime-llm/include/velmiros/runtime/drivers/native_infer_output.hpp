// What the native inference server answers with and what a request asks of its output: the
// generated output (text, tool calls, structured data), the output constraints with their tool
// contracts, and one violation a validation reports. Every member of the output and of the
// constraints has a default, so a positional array may be shorter than the record; a tool call,
// a tool contract and a violation have required members.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/runtime/drivers/native_infer_records.hpp"
#include "velmiros/types/records/json_record_error.hpp"

namespace velmiros::runtime {

// One tool call the model asks for; `args` is taken as it was read (null stays null).
struct InferToolCall {
  std::string name;
  nlohmann::json args;
  bool operator==(const InferToolCall&) const = default;
};

struct InferOutput {
  std::string text;
  std::vector<InferToolCall> tool_calls;
  std::optional<nlohmann::json> structured;  // null reads as none
  bool operator==(const InferOutput&) const = default;
};

struct ViolationDetail {
  std::string code;
  std::string message;
  std::string category;
  std::optional<std::string> path;
  bool operator==(const ViolationDetail&) const = default;
};

// JSON text: members in text order, a repeated member refused, an over-long array refused as
// "trailing characters"; errors end with " at line L column C".
std::expected<InferOutput, types::JsonRecordError> read_infer_output(std::string_view text);
std::expected<InferToolCall, types::JsonRecordError> read_tool_call(std::string_view text);
std::expected<InferConstraints, types::JsonRecordError> read_constraints(std::string_view text);
std::expected<InferToolContract, types::JsonRecordError> read_tool_contract(std::string_view text);
std::expected<ViolationDetail, types::JsonRecordError> read_violation_detail(std::string_view text);

// A value already parsed: members in ascending byte order of their keys, an over-long array
// refused as "invalid length <n>, expected fewer elements in array", errors without a place.
std::expected<InferOutput, types::JsonRecordError> read_infer_output_value(
    const nlohmann::json& value);
std::expected<InferToolCall, types::JsonRecordError> read_tool_call_value(
    const nlohmann::json& value);
std::expected<ViolationDetail, types::JsonRecordError> read_violation_detail_value(
    const nlohmann::json& value);

}  // namespace velmiros::runtime
