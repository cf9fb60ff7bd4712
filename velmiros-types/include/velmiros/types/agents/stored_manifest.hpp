// The stored (MessagePack) form of an agent manifest's parts, as the `manifest` column of the
// agents table holds them.
//
// Writing: every record is a map of all its fields in declared order, absent optionals as nil,
// integers and lengths in their smallest form, `float` fields as float 32 and `double` fields as
// float 64, maps in ascending key order, so that equal records always give equal bytes.
// Reading accepts that named form, the positional form (an array in declared order), keys given
// by name (str or bin) or position, and a byte string as the positional form of its bytes. Lists
// and maps of the manifest are lenient: a value of another kind stands for an empty list or map
// (a warning names the field), while an element of the wrong kind still fails.
#pragma once

#include <cstdint>
#include <vector>

#include "velmiros/document/msgpack.hpp"
#include "velmiros/types/agents/agent_manifest.hpp"
#include "velmiros/types/agents/agent_schedule.hpp"
#include "velmiros/types/agents/manifest_settings.hpp"
#include "velmiros/types/config/exec_policy.hpp"
#include "velmiros/types/models/model_config.hpp"
#include "velmiros/types/records/reading.hpp"
#include "velmiros/types/tools/capability.hpp"
#include "velmiros/types/tools/tool_profile.hpp"

namespace velmiros::types {

// The whole manifest, as the `manifest` column holds it. A key the blob lacks takes the default
// manifest's value, except `vesk_runtime_engine`, which is false when missing; bytes after the
// manifest's value are not looked at.
MsgpackResult<AgentManifest> read_agent_manifest_blob(MsgpackReader& reader);
// Appends the named form: a map of all 28 keys in declaration order. Fails (and the caller drops
// what was appended) on a text that has no MessagePack string form, such as a workspace path that
// is not valid Unicode.
MsgpackResult<void> write_agent_manifest_blob(MsgpackWriter& writer, const AgentManifest& manifest);

MsgpackResult<MissionManifestConfig> read_mission_manifest_config_blob(MsgpackReader& reader);
MsgpackResult<TerminalManifestConfig> read_terminal_manifest_config_blob(MsgpackReader& reader);
// The `exec_policy` value: nil is absent, a string the short form, a map the full form, both
// read as the configuration section is read.
MsgpackResult<std::optional<ExecPolicy>> read_exec_policy_blob(MsgpackReader& reader);

MsgpackResult<ModelConfig> read_model_config_blob(MsgpackReader& reader);
MsgpackResult<ResourceQuota> read_resource_quota_blob(MsgpackReader& reader);
MsgpackResult<ManifestCapabilities> read_manifest_capabilities_blob(MsgpackReader& reader);
MsgpackResult<ModelRoutingConfig> read_model_routing_config_blob(MsgpackReader& reader);
MsgpackResult<AutonomousConfig> read_autonomous_config_blob(MsgpackReader& reader);
MsgpackResult<ScheduleMode> read_schedule_mode_blob(MsgpackReader& reader);
MsgpackResult<FallbackModel> read_fallback_model_blob(MsgpackReader& reader);
MsgpackResult<ToolConfig> read_tool_config_blob(MsgpackReader& reader);

MsgpackResult<void> write_model_config_blob(MsgpackWriter& writer, const ModelConfig& config);
MsgpackResult<void> write_resource_quota_blob(MsgpackWriter& writer, const ResourceQuota& quota);
MsgpackResult<void> write_manifest_capabilities_blob(MsgpackWriter& writer,
                                                     const ManifestCapabilities& capabilities);
MsgpackResult<void> write_model_routing_config_blob(MsgpackWriter& writer,
                                                    const ModelRoutingConfig& routing);
MsgpackResult<void> write_autonomous_config_blob(MsgpackWriter& writer,
                                                 const AutonomousConfig& config);
MsgpackResult<void> write_schedule_mode_blob(MsgpackWriter& writer, const ScheduleMode& schedule);
MsgpackResult<void> write_fallback_model_blob(MsgpackWriter& writer, const FallbackModel& model);
MsgpackResult<void> write_tool_config_blob(MsgpackWriter& writer, const ToolConfig& config);

}  // namespace velmiros::types
