// The channel names with a view and the overrides view.
#include "velmiros/types/channel_views.hpp"

#include <algorithm>

namespace velmiros::types {

bool has_channel_view(std::string_view name) {
  return std::find(kChannelViewNames.begin(), kChannelViewNames.end(), name) !=
         kChannelViewNames.end();
}

nlohmann::json channel_overrides_view(const ChannelOverrides& overrides) {
  return to_json(write_value(overrides, kJsonWriting));
}

void hide_secret(nlohmann::json& view, std::string_view key) {
  auto it = view.find(key);
  if (it != view.end() && !it->is_null()) *it = kHiddenSecret;
}

}  // namespace velmiros::types
