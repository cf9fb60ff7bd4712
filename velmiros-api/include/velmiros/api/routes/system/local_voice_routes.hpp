// The dashboard's voice page: whether local speech works here and why not, the user's own Piper
// voices (listed, uploaded, deleted), the saved voice choices, and the system speech voices.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/api/api_op_error.hpp"
#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

Response get_api_system_local_voice(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_system_local_voice_voices(const std::shared_ptr<AppState>& state,
                                           Request& request);
Response post_api_system_local_voice_voices_upload(const std::shared_ptr<AppState>& state,
                                                   Request& request);
Response delete_api_system_local_voice_voices_id(const std::shared_ptr<AppState>& state,
                                                 Request& request);
Response put_api_system_local_voice_preference(const std::shared_ptr<AppState>& state,
                                               Request& request);
Response get_api_system_local_voice_say_voices(const std::shared_ptr<AppState>& state,
                                               Request& request);

// A voice id that names a file of the voices folder and nothing beyond it: ASCII letters,
// digits and "-" kept, anything else "_", underscores trimmed, at most 64 characters; an empty
// result becomes "voice_" and a new UUID.
std::string sanitize_voice_name(std::string_view wanted);

// Applies the voice choices of `body` to the [local_voice] table of `config_path` and writes the
// file back; the failure's text otherwise.
std::expected<void, ApiOpError> write_local_voice_preference(
    const std::filesystem::path& config_path, const nlohmann::json& body);

}  // namespace velmiros::api
