// Routes of the program library and of learning: the curated catalog of scheduled programs and
// skill drafts from learning frames.
#pragma once

#include <memory>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

// GET /api/vesk/library/curated: the shipped catalog whole, descriptions included.
// GET /api/vesk/library: the program files of the library by category, optionally with hints.
Response get_api_vesk_library(const std::shared_ptr<AppState>& state, Request& request);
// GET /api/vesk/runtime-version: the local toolchain and the package index's newest version.
Response get_api_vesk_runtime_version(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_vesk_library_curated(const std::shared_ptr<AppState>& state, Request& request);

// POST /api/vesk/library/register-curated: the library's files, then the curated jobs synced;
// `embedded_programs_written` counts the program files written.
Response post_api_vesk_library_register_curated(const std::shared_ptr<AppState>& state,
                                                Request& request);

// POST /api/learning/skill-draft: the body is a learning frame, stored as a skill draft in the
// home's staging folder; the reply names the draft's path.
Response post_api_learning_skill_draft(const std::shared_ptr<AppState>& state, Request& request);

}  // namespace velmiros::api
