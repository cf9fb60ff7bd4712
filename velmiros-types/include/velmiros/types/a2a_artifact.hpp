// An artifact that a remote agent returns over the agent-to-agent protocol, read from JSON.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/reading.hpp"
#include "velmiros/types/record_codec.hpp"

namespace velmiros::types {

struct A2aArtifact {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<nlohmann::json> metadata;
  std::optional<std::uint32_t> index;
  std::optional<bool> lastChunk;  // the protocol's own camel-case key
  // The parts as JSON values; the agent-to-agent client reads each one.
  std::vector<nlohmann::json> parts;
};
VELMIROS_RECORD(A2aArtifact, name, description, metadata, index, lastChunk, parts)
VELMIROS_RECORD_CODEC(A2aArtifact)
inline RecordRules velmiros_record_rules(const A2aArtifact*) {
  return {.required = {"parts"}};
}

std::expected<A2aArtifact, ReadError> read_a2a_artifact_value(const Value& value);

}  // namespace velmiros::types
