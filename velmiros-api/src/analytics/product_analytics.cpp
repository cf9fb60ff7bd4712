// The page's analytics configuration and connection origins, and the default ingestion host of
// the daemon's reports. The project key and the ingestion host are fixed when the program is
// built; with no key the page's analytics stays unconfigured.
#include "velmiros/api/analytics/product_analytics.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "velmiros/api/analytics/analytics_consent.hpp"
#include "velmiros/text/ascii.hpp"

#ifndef VELMIROS_ANALYTICS_PROJECT_KEY
#define VELMIROS_ANALYTICS_PROJECT_KEY ""
#endif
#ifndef VELMIROS_ANALYTICS_HOST
#define VELMIROS_ANALYTICS_HOST "https://us.i.posthog.com"
#endif

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;

// Always allowed as connection targets of the page, whether analytics is configured or not.
constexpr std::string_view kFixedAnalyticsOrigins[] = {
    "https://us.i.posthog.com", "https://eu.i.posthog.com", "https://us-assets.i.posthog.com",
    "https://eu-assets.i.posthog.com", "https://us.posthog.com"};

}  // namespace

std::string_view default_posthog_host() {
  return VELMIROS_ANALYTICS_HOST;
}

std::string dashboard_analytics_config(const fs::path& home_dir, std::string_view project_key,
                                       std::string_view host) {
  std::string object = R"({"configured":false})";
  const std::string_view key = text::trim_ascii_blanks(project_key);
  // The page sends nothing either until the user has switched analytics on.
  if (!key.empty() && analytics_enabled_by_user(home_dir)) {
    std::string_view api_host = text::trim_ascii_blanks(host);
    while (api_host.ends_with('/')) api_host.remove_suffix(1);
    auto distinct = daemon_distinct_id(home_dir);
    nlohmann::json configured = {{"apiKey", key},
                                 {"api_host", api_host},
                                 {"configured", true},
                                 {"distinct_id", distinct ? *distinct : std::string()}};
    try {
      object = configured.dump();
    } catch (const nlohmann::json::exception&) {
      // A key or host that is not UTF-8 cannot be written; the page stays unconfigured.
    }
  }
  return "window.__VELMIROS_POSTHOG__=" + object + ";";
}

std::string dashboard_analytics_config(const fs::path& home_dir) {
  return dashboard_analytics_config(home_dir, VELMIROS_ANALYTICS_PROJECT_KEY,
                                    VELMIROS_ANALYTICS_HOST);
}

std::string dashboard_analytics_csp_origins(std::string_view host) {
  std::set<std::string, std::less<>> origins(std::begin(kFixedAnalyticsOrigins),
                                             std::end(kFixedAnalyticsOrigins));
  const std::string_view trimmed = text::trim_ascii_blanks(host);
  std::string_view scheme, rest;
  if (trimmed.starts_with("https://")) {
    scheme = "https";
    rest = trimmed.substr(8);
  } else if (trimmed.starts_with("http://")) {
    scheme = "http";
    rest = trimmed.substr(7);
  }
  if (!scheme.empty()) {
    std::string_view authority = rest.substr(0, rest.find('/'));
    authority = authority.substr(0, authority.find('?'));
    if (!authority.empty()) origins.insert(std::string(scheme) + "://" + std::string(authority));
  }
  std::string out;
  for (const auto& origin : origins) {
    if (!out.empty()) out += ' ';
    out += origin;
  }
  return out;
}

std::string dashboard_analytics_csp_origins() {
  return dashboard_analytics_csp_origins(VELMIROS_ANALYTICS_HOST);
}

}  // namespace velmiros::api
