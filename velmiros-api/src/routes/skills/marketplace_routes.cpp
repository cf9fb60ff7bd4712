// The skill marketplace routes' handlers: installs by name, searches and catalogue pages (with
// cached answers), a skill's detail and main file, and installs from the marketplace.
#include "velmiros/api/routes/skills/marketplace_routes.hpp"

#include <charconv>
#include <map>

#include <nlohmann/json.hpp>

#include "routes/agent_request_records.hpp"
#include "routes/agent_route_helpers.hpp"
#include "routes/kernel_error_replies.hpp"
#include "velmiros/api/api_error.hpp"
#include "velmiros/api/routes/route_bodies.hpp"
#include "velmiros/api/routes/route_queries.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/kernel/kernel.hpp"
#include "velmiros/kernel/skills/kernel_skills.hpp"
#include "velmiros/kernel/skills/skill_service.hpp"
#include "velmiros/skills/appstore.hpp"
#include "velmiros/skills/vondrel.hpp"
#include "velmiros/types/config/kernel_config.hpp"

namespace velmiros::api {
namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::routes");
  return instance;
}

using Json = nlohmann::json;
constexpr auto kCacheLife = std::chrono::seconds(120);

std::map<std::string, std::string, std::less<>> query_map(const Request& request) {
  std::map<std::string, std::string, std::less<>> out;
  for (auto& [k, v] : query_pairs(request.query().value_or(std::string_view()))) {
    out[std::move(k)] = std::move(v);
  }
  return out;
}

std::optional<std::string> query_value(const std::map<std::string, std::string, std::less<>>& q,
                                       std::string_view key) {
  auto it = q.find(key);
  if (it == q.end()) return std::nullopt;
  return it->second;
}

// An unsigned 32-bit decimal with an optional "+"; 20 for anything else.
std::uint32_t limit_of(const std::optional<std::string>& text) {
  if (!text) return 20;
  std::string_view v = *text;
  if (v.starts_with('+')) v.remove_prefix(1);
  std::uint32_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return 20;
  return out;
}

std::filesystem::path home_of(const std::shared_ptr<kernel::Kernel>& core) {
  return core->config().home_dir;
}

skills::VondrelClient vondrel_client(const std::shared_ptr<AppState>& state,
                                     const std::filesystem::path& home) {
  return skills::VondrelClient(state->vondrel_api_base, home / ".cache" / "vondrel");
}

bool folder_exists(const std::filesystem::path& skills_dir, const std::string& slug) {
  if (slug.empty() || slug.find('/') != std::string::npos || slug == "." || slug == "..") {
    return false;
  }
  std::error_code ec;
  return std::filesystem::symlink_status(skills_dir / slug, ec).type() !=
             std::filesystem::file_type::not_found &&
         !ec;
}

std::optional<std::string> cached(AppState& state, const std::string& key) {
  std::lock_guard lock(state.vondrel_cache->mutex);
  auto it = state.vondrel_cache->entries.find(key);
  if (it == state.vondrel_cache->entries.end()) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  if (it->second.first <= now && now - it->second.first >= kCacheLife) return std::nullopt;
  return it->second.second;
}

void store(AppState& state, const std::string& key, std::string reply) {
  std::lock_guard lock(state.vondrel_cache->mutex);
  state.vondrel_cache->entries[key] = {std::chrono::steady_clock::now(), std::move(reply)};
}

Response listing_failure(std::string_view what, const skills::SkillError& error) {
  const std::string text = error.text();
  logger().warn(std::string(what) + " failed: " + text);
  const unsigned status = error.kind == skills::SkillErrorKind::RateLimited ? 429 : 200;
  return Response::json(
      status, Json{{"error", text}, {"items", Json::array()}, {"next_cursor", nullptr}}.dump(
                  -1, ' ', false, Json::error_handler_t::replace));
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

Response post_api_skills_install(const std::shared_ptr<AppState>& state, Request& request) {
  constexpr std::string_view kPath = "/api/skills/install";
  auto body = routes::read_body<SkillInstallRequest>(request);
  if (!body) return std::move(body.error());
  const std::string* name = &body->name;
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, kPath);
  skills::MarketplaceClient client({state->skill_marketplace_api_base, "velmiros-skills"});
  auto version = skills::install_appstore_skill(client, *name, core->skills().folder());
  if (!version) {
    const std::string text = version.error().text();
    logger().warn("Skill install failed: " + text);
    return api_error(500, request, std::string(kPath), "Skill install failed", text,
                     "Verify skill name, network access to the marketplace, and "
                     "~/.velmiros/skills permissions.");
  }
  // The skill is installed on disk; a failed reload is logged and retried at the next one.
  (void)core->skills().reload();
  return Response::json(
      200, dump(Json{{"name", *name}, {"status", "installed"}, {"version", *version}}));
}

Response get_api_marketplace_search(const std::shared_ptr<AppState>& state, Request& request) {
  const auto query = query_map(request);
  const auto q = query_value(query, "q");
  if (!q || q->empty()) {
    return Response::json(200, Json{{"results", Json::array()}, {"total", 0}}.dump());
  }
  skills::MarketplaceClient client({state->skill_marketplace_api_base, "velmiros-skills"});
  auto results = skills::search_marketplace(client, *q);
  if (!results) {
    const std::string text = results.error().text();
    logger().warn("Marketplace search failed: " + text);
    return api_error(502, request, "/api/marketplace/search", "Marketplace search failed", text,
                     "Check network connectivity to the marketplace API.");
  }
  Json list = Json::array();
  for (const auto& r : *results) {
    list.push_back(
        {{"description", r.description}, {"name", r.name}, {"stars", r.stars}, {"url", r.url}});
  }
  const auto total = list.size();
  return Response::json(200, dump(Json{{"results", std::move(list)}, {"total", total}}));
}

Response get_api_vondrel_search(const std::shared_ptr<AppState>& state, Request& request) {
  const auto query = query_map(request);
  const auto q = query_value(query, "q");
  if (!q || q->empty()) {
    return Response::json(200, Json{{"items", Json::array()}, {"next_cursor", nullptr}}.dump());
  }
  const auto limit = limit_of(query_value(query, "limit"));
  const std::string key = "search:" + *q + ":" + std::to_string(limit);
  if (auto hit = cached(*state, key)) return Response::json(200, *hit);
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, "/api/vondrel/search");
  const auto home = home_of(core);
  const auto skills_dir = home / "skills";
  auto answer = vondrel_client(state, home).search_vondrel(*q, limit);
  if (!answer) return listing_failure("Vondrel search", answer.error());
  Json items = Json::array();
  for (const auto& e : answer->results) {
    items.push_back({{"description", e.summary},
                     {"installed", folder_exists(skills_dir, e.slug)},
                     {"name", e.display_name},
                     {"score", std::isfinite(e.score) ? Json(e.score) : Json(nullptr)},
                     {"slug", e.slug},
                     {"updated_at", e.updated_at},
                     {"version", e.version ? Json(*e.version) : Json(nullptr)}});
  }
  std::string reply = dump(Json{{"items", std::move(items)}, {"next_cursor", nullptr}});
  store(*state, key, reply);
  return Response::json(200, std::move(reply));
}

Response get_api_vondrel_browse(const std::shared_ptr<AppState>& state, Request& request) {
  const auto query = query_map(request);
  const auto limit = limit_of(query_value(query, "limit"));
  const std::string sort_word = query_value(query, "sort").value_or("");
  skills::VondrelSort sort = skills::VondrelSort::Trending;
  if (sort_word == "updated") sort = skills::VondrelSort::Updated;
  if (sort_word == "downloads") sort = skills::VondrelSort::Downloads;
  if (sort_word == "stars") sort = skills::VondrelSort::Stars;
  if (sort_word == "rating") sort = skills::VondrelSort::Rating;
  const auto cursor = query_value(query, "cursor");
  const std::string key = "browse:" + std::string(skills::vondrel_sort_display(sort)) + ":" +
                          std::to_string(limit) + ":" + cursor.value_or("");
  if (auto hit = cached(*state, key)) return Response::json(200, *hit);
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, "/api/vondrel/browse");
  const auto home = home_of(core);
  const auto skills_dir = home / "skills";
  auto answer = vondrel_client(state, home).browse_vondrel(sort, limit, cursor);
  if (!answer) return listing_failure("Vondrel browse", answer.error());
  Json items = Json::array();
  for (const auto& e : answer->items) {
    items.push_back({{"description", e.summary},
                     {"downloads", e.stats.downloads},
                     {"installed", folder_exists(skills_dir, e.slug)},
                     {"name", e.display_name},
                     {"slug", e.slug},
                     {"stars", e.stats.stars},
                     {"updated_at", e.updated_at},
                     {"version", skills::latest_version(e)}});
  }
  std::string reply =
      dump(Json{{"items", std::move(items)},
                {"next_cursor", answer->next_cursor ? Json(*answer->next_cursor) : Json(nullptr)}});
  store(*state, key, reply);
  return Response::json(200, std::move(reply));
}

Response get_api_vondrel_skill_slug(const std::shared_ptr<AppState>& state, Request& request) {
  constexpr std::string_view kPath = "/api/vondrel/skill/:slug";
  const std::string slug = request.path_params["slug"];
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, kPath);
  const auto home = home_of(core);
  const bool installed = skills::is_single_path_component(slug) &&
                         skills::is_vondrel_skill_installed(slug, home / "skills");
  auto detail = vondrel_client(state, home).get_vondrel_skill(slug);
  if (!detail) {
    const bool limited = detail.error().kind == skills::SkillErrorKind::RateLimited;
    return api_error(limited ? 429 : 404, request, std::string(kPath), "Vondrel skill fetch failed",
                     detail.error().text(),
                     limited ? "Vondrel rate limit \u2014 wait and retry, or use cached browse "
                               "results."
                             : "Verify the slug exists on Vondrel or check network connectivity.");
  }
  const auto& s = detail->skill;
  Json tags = Json::object();
  for (const auto& [k, v] : s.tags) tags[k] = v;
  const auto& owner = detail->owner;
  return Response::json(
      200, dump(Json{{"author", owner ? owner->handle : ""},
                     {"author_image", owner ? owner->image : ""},
                     {"author_name", owner ? owner->display_name : ""},
                     {"created_at", s.created_at},
                     {"description", s.summary},
                     {"downloads", s.stats.downloads},
                     {"installed", installed},
                     {"name", s.display_name},
                     {"slug", s.slug},
                     {"stars", s.stats.stars},
                     {"tags", std::move(tags)},
                     {"updated_at", s.updated_at},
                     {"version", detail->latest_version ? detail->latest_version->version : ""}}));
}

Response get_api_vondrel_skill_slug_code(const std::shared_ptr<AppState>& state, Request& request) {
  constexpr std::string_view kPath = "/api/vondrel/skill/:slug/code";
  const std::string slug = request.path_params["slug"];
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, kPath);
  const auto client = vondrel_client(state, home_of(core));
  std::string code;
  std::string filename;
  for (const char* file : {"SKILL.md", "package.json", "skill.toml"}) {
    auto fetched = client.fetch_vondrel_file(slug, file);
    if (!fetched) continue;
    code = std::move(*fetched);
    filename = file;
    break;
  }
  if (code.empty()) {
    return api_error(404, request, std::string(kPath), "No source code found for this skill",
                     "Could not fetch SKILL.md, package.json, or skill.toml for '" + slug + "'.",
                     "Confirm the slug on Vondrel and network access.");
  }
  return Response::json(
      200, dump(Json{{"code", std::move(code)}, {"filename", filename}, {"slug", slug}}));
}

Response post_api_vondrel_install(const std::shared_ptr<AppState>& state, Request& request) {
  constexpr std::string_view kPath = "/api/vondrel/install";
  auto body =
      skills::read_vondrel_install_request(request.headers.first("content-type"), request.body);
  if (!body) return Response::text(body.error().status, body.error().text);
  const std::string& slug = body->slug;
  if (!skills::is_single_path_component(slug)) {
    return api_error(400, request, std::string(kPath), "Invalid skill slug",
                     "The slug '" + slug +
                         "' must be one plain name: not empty, not . or .., and without /, \\ "
                         "or :.");
  }
  auto core = routes::kernel_of(state);
  if (!core) return routes::kernel_gone_response(request, kPath);
  const auto home = home_of(core);
  const auto skills_dir = home / "skills";
  if (skills::is_vondrel_skill_installed(slug, skills_dir)) {
    return api_error(409, request, std::string(kPath), "Skill already installed",
                     "Skill '" + slug + "' is already installed.",
                     "Uninstall first or pick a different skill.");
  }
  auto result = skills::install_from_vondrel(vondrel_client(state, home), slug, skills_dir,
                                             kernel::skill_tool_name_rules());
  if (!result) {
    const std::string text = result.error().text();
    logger().warn("Vondrel install failed: " + text);
    unsigned status = 500;
    std::string hint = "See daemon logs for this request_id.";
    switch (result.error().kind) {
      case skills::SkillErrorKind::SecurityBlocked:
        status = 403;
        hint = "Security scan blocked this package \u2014 inspect warnings in logs.";
        break;
      case skills::SkillErrorKind::Network:
        status = 502;
        hint = "Network error reaching Vondrel \u2014 check connectivity.";
        break;
      case skills::SkillErrorKind::RateLimited:
        status = 429;
        hint = "Vondrel rate limit \u2014 wait and retry.";
        break;
      default:
        break;
    }
    return api_error(status, request, std::string(kPath), "Vondrel install failed", text, hint);
  }
  // The skill is installed on disk; a failed reload is logged and retried at the next one.
  (void)core->skills().reload();
  Json warnings = Json::array();
  for (const auto& w : result->warnings) {
    warnings.push_back({{"message", w.message},
                        {"severity", std::string(skills::scan_severity_name(w.severity))}});
  }
  Json translations = Json::array();
  for (const auto& [from, to] : result->tool_translations) {
    translations.push_back({{"from", from}, {"to", to}});
  }
  return Response::json(200, dump(Json{{"is_prompt_only", result->is_prompt_only},
                                       {"name", result->skill_name},
                                       {"slug", result->slug},
                                       {"status", "installed"},
                                       {"tool_translations", std::move(translations)},
                                       {"version", result->version},
                                       {"warnings", std::move(warnings)}}));
}

}  // namespace velmiros::api
