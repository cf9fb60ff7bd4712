// The skill routes: the skills of the home's skills folder listed, the kernel's skills reloaded,
// one skill removed from disk, and a prompt-only skill created from the dashboard's form.
#pragma once

#include <memory>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

// GET /api/skills: {"skills": [...], "total": n} of the skills folder (no built-in skills).
Response get_api_skills(const std::shared_ptr<AppState>& state, Request& request);
// POST /api/skills/reload: the kernel's registry built again (skipped while frozen).
Response post_api_skills_reload(const std::shared_ptr<AppState>& state, Request& request);
// POST /api/skills/uninstall {"name"}: the skill's folder deleted, then the kernel reloaded.
Response post_api_skills_uninstall(const std::shared_ptr<AppState>& state, Request& request);
// POST /api/skills/create {"name", "description", "runtime", "prompt_context"}: a new
// prompt-only skill folder.
Response post_api_skills_create(const std::shared_ptr<AppState>& state, Request& request);

}  // namespace velmiros::api
