// An agent's presentation (emoji, avatar, colour, archetype, vibe, greeting style) and its
// stored form in the `identity` column of the agents table.
#pragma once

#include <optional>
#include <string>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/records/reading.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct AgentIdentity {
  std::optional<std::string> emoji;
  std::optional<std::string> avatar_url;
  std::optional<std::string> color;
  std::optional<std::string> archetype;
  std::optional<std::string> vibe;
  std::optional<std::string> greeting_style;
  friend bool operator==(const AgentIdentity&, const AgentIdentity&) = default;
};
VELMIROS_RECORD(AgentIdentity, emoji, avatar_url, color, archetype, vibe, greeting_style)
VELMIROS_RECORD_CODEC(AgentIdentity)

// One compact JSON object with all six keys in order, an unset member as null.
std::string encode_agent_identity(const AgentIdentity& identity);

}  // namespace velmiros::types
