// Readers the native inference records share: request and session ids as UUID text, the
// back-end kinds by name, the policy and the session reference, and the agent snapshot, its
// plan limits and the repair context.
// Private to the native inference sources.
#pragma once

#include <array>
#include <expected>

#include "velmiros/base/uuid.hpp"
#include "velmiros/document/record_reader.hpp"
#include "velmiros/runtime/drivers/native_infer_output.hpp"
#include "velmiros/runtime/drivers/native_infer_request.hpp"
#include "velmiros/runtime/drivers/wire_json.hpp"
#include "vesk/memory/reading.hpp"

namespace velmiros::runtime {

// A UUID field: a string in any of the four forms a UUID is written in.
struct InferUuid {
  base::Uuid value;
};

// The snapshot and repair records as the request and the stored baselines carry them.
VELMIROS_RECORD(PolicyCaps, max_steps, max_depth, max_wall_ms, max_replan_calls, deny_tools)
VELMIROS_RECORD(AgentSnapshot, agent_id, snapshot_version, persona, episodic, semantic, procedural,
                tool_allowlist, policy_caps)
inline document::RecordRules velmiros_record_rules(const AgentSnapshot*) {
  return {.required = {"agent_id", "snapshot_version"}};
}
VELMIROS_RECORD(RepairContext, failed_step_id, failed_step_tool, error_msg, prior_outputs)
inline document::RecordRules velmiros_record_rules(const RepairContext*) {
  return {.required = {"failed_step_id", "failed_step_tool", "error_msg", "prior_outputs"}};
}

// The output and the violations of a reply. Errors name these records by their wire names
// ("struct ToolCall"), not by the C++ names that keep them apart from the other tool-call
// records of the runtime.
BOOST_DESCRIBE_STRUCT(InferToolCall, (), (name, args))
[[maybe_unused]] inline constexpr std::string_view velmiros_record_name(const InferToolCall*) {
  return "ToolCall";
}
inline document::RecordRules velmiros_record_rules(const InferToolCall*) {
  return {.required = {"name", "args"}};
}
VELMIROS_RECORD(InferOutput, text, tool_calls, structured)
VELMIROS_RECORD(ViolationDetail, code, message, category, path)
inline document::RecordRules velmiros_record_rules(const ViolationDetail*) {
  return {.required = {"code", "message"}};
}

// The request's policy and session reference, every member optional.
BOOST_DESCRIBE_STRUCT(InferPolicy, (),
                      (allow_tools, deny_tools, max_repair_attempts, suppress_tools_for_turn))
[[maybe_unused]] inline constexpr std::string_view velmiros_record_name(const InferPolicy*) {
  return "Policy";
}
BOOST_DESCRIBE_STRUCT(InferSessionRef, (), (agent_id, turn_id))
[[maybe_unused]] inline constexpr std::string_view velmiros_record_name(const InferSessionRef*) {
  return "SessionRef";
}

}  // namespace velmiros::runtime

// A session reference in its positional form names both the agent and the turn; its object form
// may leave either out.
template <>
struct velmiros::document::ValueCodec<velmiros::runtime::InferSessionRef> {
  static std::expected<velmiros::runtime::InferSessionRef, ReadError> read(const Value& v,
                                                                           const ReadOptions& o) {
    if (v.is_array() && v.as_array().size() < 2) {
      ReadError e =
          read_errors::invalid_length(v.as_array().size(), "struct SessionRef with 2 elements");
      e.position = v.end;
      e.end_position = v.end;
      return std::unexpected(std::move(e));
    }
    return read_record<velmiros::runtime::InferSessionRef>(v, o);
  }
  static Value write(const velmiros::runtime::InferSessionRef& r, const WriteOptions& o) {
    return write_record(r, o);
  }
};

template <>
struct velmiros::document::ValueCodec<velmiros::runtime::InferUuid> {
  static std::expected<velmiros::runtime::InferUuid, ReadError> read(const Value& v,
                                                                     const ReadOptions&) {
    if (!v.is_string()) {
      ReadError error = read_errors::invalid_type(v, "a formatted UUID string");
      error.position = v.begin;
      error.end_position = v.end;
      return std::unexpected(std::move(error));
    }
    auto uuid = base::parse_uuid_any_form(v.as_string());
    if (!uuid) {
      ReadError error =
          read_errors::custom("UUID parsing failed: invalid UUID `" + v.as_string() + "`");
      error.position = v.begin;
      error.end_position = v.end;
      return std::unexpected(std::move(error));
    }
    return velmiros::runtime::InferUuid{*uuid};
  }
  static Value write(const velmiros::runtime::InferUuid& id, const WriteOptions&) {
    return Value(base::to_string(id.value));
  }
};

template <>
struct velmiros::document::EnumTraits<velmiros::runtime::BackendKind> {
  using B = velmiros::runtime::BackendKind;
  static constexpr std::string_view name = "BackendKind";
  static constexpr std::array<EnumEntry<B>, 6> entries{{{B::LlamaCpp, "llama_cpp"},
                                                        {B::Vllm, "vllm"},
                                                        {B::OpenRouter, "open_router"},
                                                        {B::Anthropic, "anthropic"},
                                                        {B::OpenAi, "open_ai"},
                                                        {B::NvidiaNim, "nvidia_nim"}}};
};

// A kind is its name as a string, or an object whose one key is the name and whose value is
// null; anything else is refused as "string or map".
template <>
struct velmiros::document::ValueCodec<velmiros::runtime::BackendKind> {
  using B = velmiros::runtime::BackendKind;
  static std::expected<B, ReadError> read(const Value& v, const ReadOptions&) {
    auto name = vesk::memory::read_enum_name(v);
    if (!name) return std::unexpected(std::move(name.error()));
    if (auto kind = parse_written_name<B>(*name)) return *kind;
    ReadError error = read_errors::unknown_variant(*name, written_names<B>());
    error.position = v.begin;
    error.end_position = v.end;
    return std::unexpected(std::move(error));
  }
  static Value write(B b, const WriteOptions&) { return Value(written_name(b)); }
};
