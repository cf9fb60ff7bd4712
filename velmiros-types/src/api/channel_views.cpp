// The channel names with a view and the overrides view.
#include "velmiros/types/api/channel_views.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "velmiros/types/config/channels.hpp"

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

namespace {

enum class Secrets { Hidden, AsStored };

std::optional<nlohmann::json> section_view(const ChannelsConfig& channels, std::string_view name,
                                           Secrets secrets) {
  if (!has_channel_view(name)) return std::nullopt;
  std::optional<nlohmann::json> view;
  using Members = boost::describe::describe_members<ChannelsConfig, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Members>([&](auto member) {
    const auto& section = channels.*member.pointer;
    if (std::string_view(member.name) != name || !section) return;
    view = secrets == Secrets::Hidden ? channel_section_view(*section)
                                      : to_json(write_value(*section, kJsonWriting));
  });
  return view;
}

}  // namespace

std::optional<nlohmann::json> channel_view(const ChannelsConfig& channels, std::string_view name) {
  return section_view(channels, name, Secrets::Hidden);
}

std::optional<nlohmann::json> channel_stored_view(const ChannelsConfig& channels,
                                                  std::string_view name) {
  return section_view(channels, name, Secrets::AsStored);
}

}  // namespace velmiros::types
