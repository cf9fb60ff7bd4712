// The analytics id of the installation, the on-by-default environment switches, and the page's
// analytics configuration and connection origins. The project key and the ingestion host are
// fixed when the program is built; with no key the page's analytics stays unconfigured.
#include "velmiros/api/analytics/product_analytics.hpp"

#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "velmiros/api/analytics/product_analytics_files.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/utf8.hpp"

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

std::optional<std::string> stored_id(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // The file holds its record; a bare JSON string is taken as the id as well.
  std::string id;
  if (auto record = read_posthog_distinct_file(text.str())) {
    id = std::move(record->distinct_id);
  } else {
    auto value = base::parse_json_or_discarded(text.str());
    if (!value.is_string()) return std::nullopt;
    id = value.get<std::string>();
  }
  std::string_view trimmed = text::trim_ascii_blanks(id);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

bool env_flag_default_on(std::string_view name) {
  auto value = base::process_env().get(name);
  if (!value || !text::is_valid_utf8(*value)) return true;
  const std::string v = text::to_ascii_lower(text::trim_ascii_blanks(*value));
  return v != "0" && v != "no" && v != "off" && v != "false";
}

std::expected<std::string, base::IoError> daemon_distinct_id(const fs::path& folder,
                                                             std::optional<std::string> preferred) {
  const fs::path file = folder / kDistinctIdFile;
  if (auto id = stored_id(file)) return *id;
  std::string id = preferred ? *preferred : base::to_string(base::new_uuid_v4());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(base::IoError{"create", folder.string(), ec});
  fs::path temporary = file;
  temporary.replace_extension(".json.tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << nlohmann::json({{"distinct_id", id}}).dump();
    if (!out.flush()) {
      return std::unexpected(
          base::IoError{"write", temporary.string(), std::make_error_code(std::errc::io_error)});
    }
  }
  fs::rename(temporary, file, ec);
  if (ec) return std::unexpected(base::IoError{"rename", file.string(), ec});
  return id;
}

std::string dashboard_analytics_config(const fs::path& home_dir, std::string_view project_key,
                                       std::string_view host) {
  std::string object = R"({"configured":false})";
  const std::string_view key = text::trim_ascii_blanks(project_key);
  if (!key.empty()) {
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
