// The installation's anonymous analytics id and the on-by-default switches of product
// analytics, as far as the web page needs them.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/base/files/io_error.hpp"

namespace velmiros::api {

// True unless the variable, trimmed and lower-cased, reads "0", "no", "off" or "false"; an
// absent variable or one that is not valid UTF-8 is true.
bool env_flag_default_on(std::string_view name);

inline constexpr std::string_view kDistinctIdFile = "product_analytics_daemon_distinct_id.json";

// The id stored in `<folder>/product_analytics_daemon_distinct_id.json`; without a usable one,
// `preferred` or a fresh UUID is stored there first (through a ".json.tmp" sibling).
std::expected<std::string, base::IoError> daemon_distinct_id(
    const std::filesystem::path& folder, std::optional<std::string> preferred = std::nullopt);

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
