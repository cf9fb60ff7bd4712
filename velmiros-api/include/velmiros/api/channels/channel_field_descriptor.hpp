// The JSON descriptor of one setup field of a chat channel, as the channel list shows it: the
// field's definition, whether a value is present (a credential's presence only, never its
// value), and the current value of an ordinary setting.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "velmiros/api/channel_catalog/channel_catalog.hpp"

namespace velmiros::api {

// `config` is the channel's section as a JSON value, or null when there is none (or it could
// not be converted). Reads the credential variable from the process environment; never fails.
nlohmann::json channel_field_descriptor(const ChannelSetupField& field,
                                        const nlohmann::json* config);

}  // namespace velmiros::api
