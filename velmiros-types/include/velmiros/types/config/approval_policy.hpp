// The `approval` section (also read under `approval_policy`): which tool calls wait for a human's
// approval, how long such a request waits, and when approval is given automatically.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

// Tool names, also writable as a boolean: true stands for the one tool "shell_exec", false
// for none. Names are not checked against the tools that exist.
struct ToolNameList : std::vector<std::string> {
  using std::vector<std::string>::vector;
};

template <>
struct ValueCodec<ToolNameList> {
  static std::expected<ToolNameList, ReadError> read(const Value& value,
                                                     const ReadOptions& options);
  static Value write(const ToolNameList& list, const WriteOptions& options);
};

struct ApprovalPolicy {
  ToolNameList require_approval = {"shell_exec"};
  // A request that runs out counts as not approved; 0 is allowed.
  std::uint64_t timeout_secs = 60;
  bool auto_approve_autonomous = false;
  bool auto_approve = false;

  bool operator==(const ApprovalPolicy&) const = default;
};
VELMIROS_RECORD(ApprovalPolicy, require_approval, timeout_secs, auto_approve_autonomous,
                auto_approve)
VELMIROS_RECORD_CODEC(ApprovalPolicy)

std::expected<ApprovalPolicy, ReadError> read_approval_policy(const Value& value);
// The value of `require_approval`: an array of names or a boolean.
std::expected<ToolNameList, ReadError> read_tool_list_or_bool(const Value& value);

}  // namespace velmiros::types
