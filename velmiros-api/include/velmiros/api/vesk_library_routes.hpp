// Routes of the program library: the curated catalog of scheduled programs.
#pragma once

#include <memory>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/http_message.hpp"

namespace velmiros::api {

// GET /api/vesk/library/curated: the shipped catalog whole, descriptions included.
Response get_api_vesk_library_curated(const std::shared_ptr<AppState>& state, Request& request);

}  // namespace velmiros::api
