// POST /api/channels/{name}/test: checks that a channel's required credentials are set and, for
// Telegram, Slack and Discord, that they work (the bot asked who it is, or a test message sent).
#pragma once

#include <memory>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/http_message.hpp"

namespace velmiros::api {

Response post_api_channels_name_test(const std::shared_ptr<AppState>& state, Request& request);

}  // namespace velmiros::api
