// The `a2a` section: the agent-to-agent endpoint and the agents of other systems known by
// name. The section is optional in the configuration: absent means not configured, which
// differs from an empty table.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

// An agent of another system, discovered at start-up from its base URL.
struct ExternalAgent {
  std::string name;
  std::string url;

  bool operator==(const ExternalAgent&) const = default;
};
VELMIROS_RECORD(ExternalAgent, name, url)
inline RecordRules velmiros_record_rules(const ExternalAgent*) {
  return {.required = {"name", "url"}};
}
VELMIROS_RECORD_CODEC(ExternalAgent)

struct A2aConfig {
  bool enabled = false;
  std::string listen_path = "/a2a";
  std::vector<ExternalAgent> external_agents;

  bool operator==(const A2aConfig&) const = default;
};
VELMIROS_RECORD(A2aConfig, enabled, listen_path, external_agents)
VELMIROS_RECORD_CODEC(A2aConfig)

std::expected<A2aConfig, ReadError> read_a2a_config(const Value& value);
std::expected<ExternalAgent, ReadError> read_external_agent(const Value& value);

}  // namespace velmiros::types
