// The web page's analytics: its configuration statement and the origins it may connect to.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "velmiros/api/analytics/analytics_state.hpp"
#include "velmiros/api/analytics/analytics_switches.hpp"

namespace velmiros::api {

// The page's analytics statement: "window.__VELMIROS_POSTHOG__=" with the configuration object
// (`{"configured":false}` without a project key) and ";".
std::string dashboard_analytics_config(const std::filesystem::path& home_dir);
// The analytics origins the page may connect to, ascending, joined by spaces.
std::string dashboard_analytics_csp_origins();

// The same two, from explicit build settings (the functions above pass the compiled-in ones).
std::string dashboard_analytics_config(const std::filesystem::path& home_dir,
                                       std::string_view project_key, std::string_view host);
std::string dashboard_analytics_csp_origins(std::string_view host);

}  // namespace velmiros::api
