// Tool presets of a manifest (`profile`), the tools and capabilities each implies, and the
// per-tool settings of the manifest's `tools` table.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/records/reading.hpp"
#include "velmiros/types/records/record_codec.hpp"
#include "velmiros/types/tools/capability.hpp"

namespace velmiros::types {

enum class ToolProfile : std::uint8_t {
  Minimal,
  Coding,
  Research,
  Messaging,
  Automation,
  Full,
  Custom
};
template <>
struct EnumTraits<ToolProfile> {
  using P = ToolProfile;
  static constexpr std::string_view name = "ToolProfile";
  static constexpr std::array<EnumEntry<P>, 7> entries{{
      {P::Minimal, "minimal", "Minimal"},
      {P::Coding, "coding", "Coding"},
      {P::Research, "research", "Research"},
      {P::Messaging, "messaging", "Messaging"},
      {P::Automation, "automation", "Automation"},
      {P::Full, "full", "Full"},
      {P::Custom, "custom", "Custom"},
  }};
};

// The built-in tools a preset stands for, in a fixed order. An entry ending in "*" stands for
// every tool with that prefix; `full` and `custom` are the single entry "*".
std::vector<std::string> tool_names_for_profile(ToolProfile profile);

// The capabilities table a preset implies when the manifest grants no tools of its own: its tools,
// network and shell access when it has web or shell tools, spawning and messaging every agent when
// it has agent tools, reading all memory when it has memory tools (else only the agent's own), and
// writing only the agent's own memory.
ManifestCapabilities profile_implied_capabilities(ToolProfile profile);

// The settings of one tool in a manifest's `tools` table. The tool gives `params` its meaning;
// the manifest carries them and writes them back unchanged.
struct ToolConfig {
  std::map<std::string, nlohmann::json> params;

  bool operator==(const ToolConfig&) const = default;
};
VELMIROS_RECORD(ToolConfig, params)
VELMIROS_RECORD_CODEC(ToolConfig)
inline RecordRules velmiros_record_rules(const ToolConfig*) {
  return {.required = {"params"}};
}

}  // namespace velmiros::types
