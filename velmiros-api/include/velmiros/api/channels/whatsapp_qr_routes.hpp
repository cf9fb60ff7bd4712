// The WhatsApp Web QR login routes: the dashboard asks the local gateway for a login QR code
// and polls until the phone has scanned it. Both always answer 200 with a JSON object.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/api/api_op_error.hpp"
#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

Response post_api_channels_whatsapp_qr_start(const std::shared_ptr<AppState>& state,
                                             Request& request);
Response get_api_channels_whatsapp_qr_status(const std::shared_ptr<AppState>& state,
                                             Request& request);

// One request to the gateway over a plain TCP connection (`method` "POST" sends the body {}),
// read until the gateway closes it; the JSON body of the answer, or the error text. The whole
// exchange is bounded by `timeout`.
std::expected<nlohmann::json, ApiOpError> gateway_exchange(
    std::string_view method, std::string_view url,
    std::chrono::milliseconds timeout = std::chrono::seconds(30));

// WHATSAPP_WEB_GATEWAY_URL without trailing "/"; empty when unset or not text.
std::string whatsapp_gateway_url();

}  // namespace velmiros::api
