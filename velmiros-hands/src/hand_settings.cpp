// The settings of a hand instance resolved for its agent: prompt lines, variable names and the
// credential values kept out of the prompt.
#include "velmiros/hands/hand_settings.hpp"

#include <nlohmann/json.hpp>

namespace velmiros::hands {

// Turns a hand's declared settings and an instance's config into prompt lines, variable names and
// credentials. A string in the config overrides the declared default, and the setting's type
// decides where the value goes. build_hand_system_prompt then appends the finished block to the
// agent's prompt, so whatever enters `lines` reaches the provider.
HandSettingsSummary resolve_hand_settings(const std::vector<HandSetting>& settings,
                                          const nlohmann::json& config) {
  HandSettingsSummary out;
  std::vector<std::string> lines;
  for (const auto& setting : settings) {
    std::string value = setting.default_value;
    if (config.is_object()) {
      auto it = config.find(setting.key);
      // A value of another type is ignored: 5 for a text setting leaves its default.
      if (it != config.end() && it->is_string()) value = it->get<std::string>();
    }
    switch (setting.setting_type) {
      case HandSettingType::Select: {
        const HandSettingOption* chosen = nullptr;
        for (const auto& option : setting.options) {
          if (option.value == value) {
            chosen = &option;
            break;
          }
        }
        // A value that matches no option is still shown, as `other (other)`, but adds no variable.
        lines.push_back("- " + setting.label + ": " + (chosen ? chosen->label : value) + " (" +
                        value + ")");
        if (chosen && chosen->provider_env) out.env_vars.push_back(*chosen->provider_env);
        break;
      }
      case HandSettingType::Text:
        if (value.empty()) {
          // Reported so that a value stored earlier can be withdrawn; an empty text adds no prompt
          // line.
          if (setting.env_var) out.cleared_credentials.push_back(*setting.env_var);
          break;
        }
        if (!setting.env_var) {
          lines.push_back("- " + setting.label + ": " + value);
          break;
        }
        // The value is a credential: the prompt goes to the provider, so it names only the
        // variable through which the hand's tools receive the value.
        lines.push_back("- " + setting.label + ": set in the environment variable " +
                        *setting.env_var);
        out.env_vars.push_back(*setting.env_var);
        // Moves `value`, so it has to stay its last use.
        out.credentials.push_back({*setting.env_var, std::move(value)});
        break;
      case HandSettingType::Toggle:
        lines.push_back("- " + setting.label + ": " +
                        (value == "1" || value == "true" ? "Enabled" : "Disabled"));
        break;
    }
  }
  // Without lines the block stays empty, and build_hand_system_prompt then adds neither separator
  // nor heading.
  if (!lines.empty()) {
    out.prompt_block = "## User Configuration\n\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) out.prompt_block += "\n";
      out.prompt_block += lines[i];
    }
  }
  return out;
}

// Fixed order: agent prompt, settings, skill text, with a rule before each added part.
std::string build_hand_system_prompt(const HandDefinition& definition,
                                     const HandSettingsSummary& settings) {
  std::string prompt = definition.agent.system_prompt;
  if (!settings.prompt_block.empty()) prompt += "\n\n---\n\n" + settings.prompt_block;
  if (definition.skill_content) {
    prompt += "\n\n---\n\n## Reference Knowledge\n\n" + *definition.skill_content;
  }
  return prompt;
}

}  // namespace velmiros::hands
