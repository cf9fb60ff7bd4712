// What a finished turn leaves behind as knowledge: a few short facts and at most one tool
// pattern candidate distilled from the exchange.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/runtime/agent_loop_seams.hpp"
#include "velmiros/runtime/env_lookup.hpp"

namespace velmiros::runtime {

struct TurnFactExtraction {
  std::vector<TurnFact> facts;
  std::optional<TurnPatternCandidate> pattern;
};

// `VESK_EXTRACTOR_ENABLED`: off only for "0", "no", "off", "false".
bool turn_extractor_enabled(const EnvLookup& env = process_env());

inline constexpr std::string_view kExtractorSeparator = "\n\n---\n\n";
inline constexpr std::string_view kExtractorToolsMarker = "\n\n__VESK_TOOLS__\n";

std::string build_extractor_input_text(std::string_view user, std::string_view reply,
                                       const std::vector<std::string>& tools);
std::vector<TurnFact> tag_extractor_input_text(std::string_view input);
std::vector<TurnFact> heuristic_turn_facts(std::string_view user, std::string_view reply,
                                           const std::vector<std::string>& tools);
std::vector<TurnFact> regex_turn_facts(std::string_view user, std::string_view reply);
std::optional<TurnPatternCandidate> heuristic_pattern_candidate(
    const std::vector<std::string>& tools);
std::optional<std::string> bridge_pattern_name(const std::vector<std::string>& tools);

TurnFactExtraction extract_turn_facts(std::string_view user, std::string_view reply,
                                      const std::vector<std::string>& tool_tags,
                                      const std::vector<std::string>& tool_sequence,
                                      std::string_view agent_id,
                                      const EnvLookup& env = process_env());

}  // namespace velmiros::runtime
