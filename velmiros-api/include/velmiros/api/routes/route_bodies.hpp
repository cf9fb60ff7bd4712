// The JSON bodies of the graph-memory maintenance routes, the terminal command proposal, the
// set-up wizard's step report, the home folder's program run, file write and move, skill
// install and removal, and the import from another agent runtime. They are read as every body
// is (`read_api_body`); in their positional form an optional member without a default of its own
// must still be given (as null), so an array shorter than that is refused with
// "invalid length <n>, expected struct <Name> with <N> elements".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/document/record_reader.hpp"

namespace velmiros::api {

struct GraphMemorySnapshotRequest {
  std::string agent_id;
  std::optional<std::string> label;
};
VELMIROS_RECORD(GraphMemorySnapshotRequest, agent_id, label)

struct GraphMemoryRollbackRequest {
  std::string agent_id;
  std::string snapshot_id;
  std::optional<std::string> reason;
};
VELMIROS_RECORD(GraphMemoryRollbackRequest, agent_id, snapshot_id, reason)

struct GraphMemoryResetRequest {
  std::string agent_id;
  std::optional<std::string> reason;
  std::optional<bool> create_snapshot;  // absent and null both mean a snapshot is taken
};
VELMIROS_RECORD(GraphMemoryResetRequest, agent_id, reason, create_snapshot)

struct GraphMemoryDeleteNodeRequest {
  std::string agent_id;
  std::string node_id;
  std::optional<std::string> reason;
};
VELMIROS_RECORD(GraphMemoryDeleteNodeRequest, agent_id, node_id, reason)

struct GraphMemoryForgetRequest {
  std::string agent_id;
  std::string fact;
};
VELMIROS_RECORD(GraphMemoryForgetRequest, agent_id, fact)

struct GraphMemoryClearScopeRequest {
  std::string agent_id;
  std::string scope = "agent_private";
  std::optional<std::string> reason;
};
VELMIROS_RECORD(GraphMemoryClearScopeRequest, agent_id, scope, reason)

// A present member must hold its type: null is refused, not taken for the default.
struct GraphMemoryRememberRequest {
  std::string agent_id;
  std::string fact;
  float confidence = 0.9f;
  std::string scope = "agent_private";
};
VELMIROS_RECORD(GraphMemoryRememberRequest, agent_id, fact, confidence, scope)

// The nine memory switches with the agent they belong to; a switch left out takes its default.
struct GraphMemoryControlsPayloadWithAgent {
  std::string agent_id;
  bool memory_enabled = true;
  bool temporary_mode = false;
  bool shared_memory_enabled = false;
  bool include_episodic_hints = true;
  bool include_semantic_facts = true;
  bool include_conflicts = true;
  bool include_procedural_hints = true;
  bool include_suggested_pattern_candidates = true;
  bool include_failure_recall = true;
};
VELMIROS_RECORD(GraphMemoryControlsPayloadWithAgent, agent_id, memory_enabled, temporary_mode,
                shared_memory_enabled, include_episodic_hints, include_semantic_facts,
                include_conflicts, include_procedural_hints, include_suggested_pattern_candidates,
                include_failure_recall)

struct ProposeCommandRequest {
  std::string command;
  std::optional<std::string> rationale;
  std::string agent_id;
};
VELMIROS_RECORD(ProposeCommandRequest, command, rationale, agent_id)

struct WizardStepBody {
  std::uint8_t step = 0;
};
VELMIROS_RECORD(WizardStepBody, step)

struct VelmirosHomeRunVeskBody {
  std::string path;
  std::optional<std::string> agent_id;
  std::optional<std::uint64_t> timeout_secs;
};
VELMIROS_RECORD(VelmirosHomeRunVeskBody, path, agent_id, timeout_secs)

struct VelmirosHomeWriteBody {
  std::string path;
  std::string content;
};
VELMIROS_RECORD(VelmirosHomeWriteBody, path, content)

struct VelmirosHomeMoveBody {
  std::string from;
  std::string to;
};
VELMIROS_RECORD(VelmirosHomeMoveBody, from, to)

// The skill to fetch from the system's own marketplace, and the skill to remove.
struct SkillInstallRequest {
  std::string name;
};
VELMIROS_RECORD(SkillInstallRequest, name)

struct SkillUninstallRequest {
  std::string name;
};
VELMIROS_RECORD(SkillUninstallRequest, name)

// The import of another agent runtime's data, and the inventory of a folder before it.
struct MigrateRequest {
  std::string source;
  std::string source_dir;
  std::string target_dir;
  bool dry_run = false;
};
VELMIROS_RECORD(MigrateRequest, source, source_dir, target_dir, dry_run)

struct MigrateScanRequest {
  std::string path;
};
VELMIROS_RECORD(MigrateScanRequest, path)

// How many leading elements the positional form must hold, and which members the object form
// must hold.
template <class T>
struct BodyShape;
template <>
struct BodyShape<GraphMemorySnapshotRequest> {
  static constexpr std::size_t positional = 2;
  static constexpr std::array<std::string_view, 1> required{"agent_id"};
};
template <>
struct BodyShape<GraphMemoryRollbackRequest> {
  static constexpr std::size_t positional = 3;
  static constexpr std::array<std::string_view, 2> required{"agent_id", "snapshot_id"};
};
template <>
struct BodyShape<GraphMemoryResetRequest> {
  static constexpr std::size_t positional = 3;
  static constexpr std::array<std::string_view, 1> required{"agent_id"};
};
template <>
struct BodyShape<GraphMemoryDeleteNodeRequest> {
  static constexpr std::size_t positional = 3;
  static constexpr std::array<std::string_view, 2> required{"agent_id", "node_id"};
};
template <>
struct BodyShape<GraphMemoryForgetRequest> {
  static constexpr std::size_t positional = 2;
  static constexpr std::array<std::string_view, 2> required{"agent_id", "fact"};
};
template <>
struct BodyShape<GraphMemoryClearScopeRequest> {
  static constexpr std::size_t positional = 3;
  static constexpr std::array<std::string_view, 1> required{"agent_id"};
};
template <>
struct BodyShape<GraphMemoryRememberRequest> {
  static constexpr std::size_t positional = 2;
  static constexpr std::array<std::string_view, 2> required{"agent_id", "fact"};
};
template <>
struct BodyShape<GraphMemoryControlsPayloadWithAgent> {
  static constexpr std::size_t positional = 1;
  static constexpr std::array<std::string_view, 1> required{"agent_id"};
};
template <>
struct BodyShape<ProposeCommandRequest> {
  static constexpr std::size_t positional = 3;
  static constexpr std::array<std::string_view, 2> required{"command", "agent_id"};
};
template <>
struct BodyShape<WizardStepBody> {
  static constexpr std::size_t positional = 1;
  static constexpr std::array<std::string_view, 1> required{"step"};
};
template <>
struct BodyShape<VelmirosHomeRunVeskBody> {
  static constexpr std::size_t positional = 1;
  static constexpr std::array<std::string_view, 1> required{"path"};
};

template <>
struct BodyShape<VelmirosHomeWriteBody> {
  static constexpr std::size_t positional = 2;
  static constexpr std::array<std::string_view, 2> required{"path", "content"};
};
template <>
struct BodyShape<VelmirosHomeMoveBody> {
  static constexpr std::size_t positional = 2;
  static constexpr std::array<std::string_view, 2> required{"from", "to"};
};
template <>
struct BodyShape<SkillInstallRequest> {
  static constexpr std::size_t positional = 1;
  static constexpr std::array<std::string_view, 1> required{"name"};
};
template <>
struct BodyShape<SkillUninstallRequest> {
  static constexpr std::size_t positional = 1;
  static constexpr std::array<std::string_view, 1> required{"name"};
};
template <>
struct BodyShape<MigrateRequest> {
  static constexpr std::size_t positional = 3;
  static constexpr std::array<std::string_view, 3> required{"source", "source_dir", "target_dir"};
};
template <>
struct BodyShape<MigrateScanRequest> {
  static constexpr std::size_t positional = 1;
  static constexpr std::array<std::string_view, 1> required{"path"};
};

template <class T>
requires requires {
  BodyShape<T>::positional;
}
document::RecordRules velmiros_record_rules(const T*) {
  return {.required = {BodyShape<T>::required.begin(), BodyShape<T>::required.end()}};
}

template <class T>
struct BodyCodec {
  static std::expected<T, document::ReadError> read(const document::Value& v,
                                                    const document::ReadOptions& o) {
    constexpr std::size_t kFields = boost::mp11::mp_size<document::RecordMembers<T>>::value;
    if (v.is_array() && v.as_array().size() < BodyShape<T>::positional) {
      document::ReadError e = document::read_errors::invalid_length(
          v.as_array().size(), "struct " + std::string(document::record_name<T>()) + " with " +
                                   std::to_string(kFields) +
                                   (kFields == 1 ? " element" : " elements"));
      e.position = v.end;
      e.end_position = v.end;
      return std::unexpected(std::move(e));
    }
    return document::read_record<T>(v, o);
  }
  static document::Value write(const T& t, const document::WriteOptions& o) {
    return document::write_record(t, o);
  }
};

template <class T>
requires requires {
  BodyShape<T>::positional;
}
const BodyCodec<T>* velmiros_value_codec(const T*);

}  // namespace velmiros::api
