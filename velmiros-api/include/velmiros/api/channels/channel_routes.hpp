// The channel routes (list, configure, remove, reload) and the device pairing routes.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/channel_catalog/channel_catalog.hpp"
#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

Response get_api_channels(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_channels_name_configure(const std::shared_ptr<AppState>& state, Request& request);
Response delete_api_channels_name_configure(const std::shared_ptr<AppState>& state,
                                            Request& request);
Response post_api_channels_reload(const std::shared_ptr<AppState>& state, Request& request);

Response get_api_bindings(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_bindings(const std::shared_ptr<AppState>& state, Request& request);
Response delete_api_bindings_index(const std::shared_ptr<AppState>& state, Request& request);

Response post_api_pairing_request(const std::shared_ptr<AppState>& state, Request& request);
Response post_api_pairing_complete(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_pairing_devices(const std::shared_ptr<AppState>& state, Request& request);
Response delete_api_pairing_devices_id(const std::shared_ptr<AppState>& state, Request& request);
// Sends one push notification through the configured provider; a delivery that failed answers
// 502 with the provider's failure.
Response post_api_pairing_notify(const std::shared_ptr<AppState>& state, Request& request);

}  // namespace velmiros::api
