// What a hand instance's chosen settings mean for its agent: the "## User Configuration" block of
// the agent's prompt, the environment variables the chosen settings need, and the values of the
// settings that stand for such a variable.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/hands/hand_definition.hpp"

namespace velmiros::hands {

// A value the hand's tools receive as an environment variable, never through the prompt.
struct HandCredential {
  std::string env_var;
  std::string value;
};

struct HandSettingsSummary {
  std::string prompt_block;           // empty when no setting produced a line
  std::vector<std::string> env_vars;  // in setting order; repeats kept
  // The values of the text settings that stand for an environment variable (API keys, tokens),
  // in setting order. Their prompt lines name the variable only.
  std::vector<HandCredential> credentials;
  // The variables of the text settings that stand for one and hold no value (never given, or
  // cleared), in setting order.
  std::vector<std::string> cleared_credentials;
};

// `config` is the instance's configuration, a JSON object (any other value counts as empty).
HandSettingsSummary resolve_hand_settings(const std::vector<HandSetting>& settings,
                                          const nlohmann::json& config);

// The agent's prompt, then the settings block, then the hand's skill document as reference.
std::string build_hand_system_prompt(const HandDefinition& definition,
                                     const HandSettingsSummary& settings);

}  // namespace velmiros::hands
