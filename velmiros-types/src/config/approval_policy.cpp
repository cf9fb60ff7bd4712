// Reading of the approval policy and of its list-or-boolean tool list.
#include "velmiros/types/config/approval_policy.hpp"

namespace velmiros::types {
namespace {
// The one tool that `require_approval = true` stands for.
constexpr std::string_view kShellTool = "shell_exec";
}  // namespace

// A boolean is a shorthand for a list: true gives the shell tool alone, false gives the same empty
// list as an empty array.
std::expected<ToolNameList, ReadError> read_tool_list_or_bool(const Value& value) {
  if (value.kind() == Value::Kind::Boolean) {
    if (value.as_bool()) return ToolNameList{std::string(kShellTool)};
    return ToolNameList{};
  }
  if (!value.is_array()) {
    return std::unexpected(read_errors::invalid_type(value, "a list of tool names or a boolean"));
  }
  ToolNameList out;
  // Order and duplicates are kept as written. The first element that is not text ends the read
  // with its own error, and the names collected so far are dropped.
  for (const Value& element : value.as_array()) {
    auto name = detail::read_text(element, "a string");
    if (!name) return std::unexpected(name.error());
    out.push_back(std::move(*name));
  }
  return out;
}

std::expected<ToolNameList, ReadError> ValueCodec<ToolNameList>::read(const Value& value,
                                                                      const ReadOptions&) {
  return read_tool_list_or_bool(value);
}

// The list is written as an array even when it was read from a boolean: true comes back as
// ["shell_exec"] and false as [], which read to the same lists.
Value ValueCodec<ToolNameList>::write(const ToolNameList& list, const WriteOptions&) {
  Array out;
  for (const auto& name : list) out.emplace_back(name);
  return Value(std::move(out));
}

VELMIROS_RECORD_CODEC_DEFINITION(ApprovalPolicy)

std::expected<ApprovalPolicy, ReadError> read_approval_policy(const Value& value) {
  return read_value<ApprovalPolicy>(value, kConfigReading);
}

}  // namespace velmiros::types
