// Where the dashboard is served from (the compiled-in copy, a development folder or an
// installed bundle), the assembly of its single page from named parts, and the routes of the
// page and its static files.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "velmiros/api/api_op_error.hpp"
#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

struct DashboardEmbedded {};
struct DashboardDevDisk {
  std::filesystem::path folder;
};
struct DashboardSideload {
  std::filesystem::path folder;
};
using DashboardRoot = std::variant<DashboardEmbedded, DashboardDevDisk, DashboardSideload>;

// "embedded", "dev-disk" or "sideload".
std::string_view dashboard_root_label(const DashboardRoot& root);

bool dashboard_dev_enabled();
std::optional<std::filesystem::path> dashboard_root_from_env();
std::optional<std::filesystem::path> dev_dashboard_root();
DashboardRoot dashboard_root(const std::filesystem::path& home_dir);

// A file of the root, or the compiled-in copy when the root is embedded or the file cannot be
// read.
std::string dashboard_asset_bytes(const DashboardRoot& root, std::string_view name,
                                  std::string_view embedded);
std::string dashboard_asset_text(const DashboardRoot& root, std::string_view name,
                                 std::string_view embedded);

inline constexpr std::string_view kNoncePlaceholder = "__NONCE__";
inline constexpr std::string_view kAnalyticsConfigMarker = "/*__VELMIROS_POSTHOG_CONFIG__*/";

// The compiled-in text of a part; aborts for a name that is not compiled in.
std::string_view embedded_dashboard_part(std::string_view name);
std::string assemble_dashboard_index();
std::expected<std::string, ApiOpError> assemble_dashboard_index_from_disk(
    const std::filesystem::path& folder);
std::string resolve_dashboard_index(const DashboardRoot& root);

// The page with a fresh nonce (a random UUID) in place of every nonce placeholder and the
// configuration script in place of every configuration line.
struct DashboardPage {
  std::string html;
  std::string nonce;
};
DashboardPage render_dashboard_page(std::string page_template, std::string_view config_script);
// The analytics statement and the server telemetry switch, ending in a line feed.
std::string dashboard_config_script(const std::filesystem::path& home_dir);
// The content security policy of a page with this nonce.
std::string dashboard_content_security_policy(std::string_view nonce);
// The policy of the service worker script: it may fetch what the page loads, and nothing else.
std::string service_worker_content_security_policy();

Response get_root(const std::shared_ptr<AppState>& state, Request& request);
Response get_assets_velmiros_logo_png(const std::shared_ptr<AppState>& state, Request& request);
Response get_logo_png(const std::shared_ptr<AppState>& state, Request& request);
Response get_favicon_ico(const std::shared_ptr<AppState>& state, Request& request);
Response get_manifest_json(const std::shared_ptr<AppState>& state, Request& request);
Response get_sw_js(const std::shared_ptr<AppState>& state, Request& request);

}  // namespace velmiros::api
