// Serving uploaded files: GET /api/uploads/{file_id}.
#pragma once

#include <memory>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

// The upload's bytes under its registered type (else one from its extension); pictures inline,
// everything else as a download that is never sniffed.
Response get_api_upload(const std::shared_ptr<AppState>& state, Request& request);

}  // namespace velmiros::api
