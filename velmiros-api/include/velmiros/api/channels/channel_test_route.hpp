// POST /api/channels/{name}/test: checks that a channel's required credentials are set and, for
// Telegram, Slack and Discord, that they work (the bot asked who it is, or a test message sent).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "velmiros/api/api_op_error.hpp"
#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

// The Telegram bot token and Bot API base of the home's config.toml, secrets.env loaded again
// first so that a token saved a moment ago counts; the text to show when they cannot be had.
std::expected<std::pair<std::string, std::string>, ApiOpError> load_telegram_test_credentials(
    const std::filesystem::path& home);

Response post_api_channels_name_test(const std::shared_ptr<AppState>& state, Request& request);

}  // namespace velmiros::api
