// Configuring and removing one chat channel: the secrets its fields name go to secrets.env and
// the daemon's credential map, its section of config.toml is replaced or removed, and the
// running bridge is reloaded from the file.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/channel_catalog/channel_catalog.hpp"
#include "velmiros/api/channels/channel_bridge.hpp"

namespace velmiros::api {

struct ChannelSetupError {
  enum class Kind {
    InvalidField,  // a value does not fit its field: nothing was stored
    SecretWrite,   // secrets.env could not be written
    ConfigWrite,   // config.toml could not be written (or the section removed)
  };
  Kind kind = Kind::ConfigWrite;
  std::string detail;
};

// The bridge's reload after a change: what it started and what failed, or why it could not
// reload.
using ChannelReload = ApiOpResult<ChannelBridgeStart>;

// The running bridge reloaded from config.toml; fails (NotRunning) when no bridge service runs.
ChannelReload reload_channels(const AppState& state);

// Stores the channel's fields and reloads the bridge. `fields` maps field keys to texts; a key
// the channel does not have, or a value that is no text or empty, is passed over. A secret
// field's value goes to secrets.env and the credential map, the section naming its variable; a
// URL sent back as the channel listing shows it (its credentials redacted) keeps the stored one.
std::expected<ChannelReload, ChannelSetupError> configure_channel(const AppState& state,
                                                                  const ChannelCatalogEntry& entry,
                                                                  const nlohmann::json& fields);
// Removes the channel's secrets (best effort) and its section, and reloads the bridge.
std::expected<ChannelReload, ChannelSetupError> remove_channel(const AppState& state,
                                                               const ChannelCatalogEntry& entry);

// One channel's section of config.toml written from typed field values (key to value and
// kind), replacing the former section; and its removal.
using ChannelFieldMap = std::map<std::string, std::pair<std::string, SetupFieldKind>>;
ApiOpResult<void> upsert_channel_config(const std::filesystem::path& config_toml,
                                        std::string_view channel, const ChannelFieldMap& fields);
ApiOpResult<void> remove_channel_config(const std::filesystem::path& config_toml,
                                        std::string_view channel);

}  // namespace velmiros::api
