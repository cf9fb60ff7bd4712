// Process-wide: which mission (and feature) an agent's model usage is booked with while a
// coordination task for it runs. Keyed by the agent text exactly as the task gives it; the
// kernel looks rows up by the agent's id text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmiros::runtime {

// Stores (mission, feature) for the agent text, replacing an earlier row, when the mission id
// is not blank; both are kept trimmed, the feature only when it is not blank.
void register_mission_attribution(std::string_view agent, std::string_view mission_id,
                                  std::optional<std::string_view> feature_id);
void clear_mission_attribution(std::string_view agent);
std::optional<std::pair<std::string, std::optional<std::string>>> mission_attribution_for(
    std::string_view agent);

}  // namespace velmiros::runtime
