// One element of the root list `agent_pools`: a named pool of agents spawned on request from one
// manifest, up to a ceiling.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct AgentPoolConfigEntry {
  std::string name;
  // Kept as written; neither resolved nor checked here.
  std::filesystem::path manifest_path;
  std::uint32_t max_instances = 8;

  bool operator==(const AgentPoolConfigEntry&) const = default;
};
VELMIROS_RECORD(AgentPoolConfigEntry, name, manifest_path, max_instances)
inline RecordRules velmiros_record_rules(const AgentPoolConfigEntry*) {
  return {.required = {"name", "manifest_path"}};
}
VELMIROS_RECORD_CODEC(AgentPoolConfigEntry)

std::expected<AgentPoolConfigEntry, ReadError> read_agent_pool_config_entry(const Value& value);

}  // namespace velmiros::types
