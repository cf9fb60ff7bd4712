#include "velmiros/skills/appstore.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/base/http_client.hpp"
#include "velmiros/base/log.hpp"
#include "velmiros/base/http_status.hpp"
#include "velmiros/skills/install_safety.hpp"

namespace velmiros::skills {
namespace {

constexpr std::string_view kTarget = "velmiros_skills::marketplace";
constexpr std::string_view kGithubJson = "application/vnd.github.v3+json";

}  // namespace

MarketplaceClient::MarketplaceClient(MarketplaceConfig config) : config_(std::move(config)) {
  while (!config_.api_base.empty() && config_.api_base.back() == '/') config_.api_base.pop_back();
}

std::expected<MarketplaceAnswer, std::string> MarketplaceClient::get(
    const std::string& url, std::string_view accept) const {
  base::HttpRequest request;
  request.url = url;
  request.headers = {{"User-Agent", "velmiros-skills/0.1"}};
  if (!accept.empty()) request.headers.push_back({"Accept", std::string(accept)});
  // A marketplace that never answers must not hold the request for ever.
  request.timeout = std::chrono::seconds(60);
  auto answer = base::http_request(std::move(request));
  if (!answer) return std::unexpected(answer.error().message);
  return MarketplaceAnswer{answer->status, std::move(answer->body)};
}

std::expected<std::vector<MarketplaceSearchResult>, SkillError> search_marketplace(
    const MarketplaceClient& client, std::string_view query) {
  const auto& c = client.config();
  // The text goes in as given; the URL layer encodes what a URL cannot carry, and the
  // organisation filter cannot be escaped from: anything after it is part of the same query.
  std::string encoded;
  for (char ch : query) {
    const auto u = static_cast<unsigned char>(ch);
    if (u <= 0x20 || u >= 0x7F || ch == '#' || ch == '&') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      encoded += '%';
      encoded += kHex[u >> 4];
      encoded += kHex[u & 0x0F];
    } else {
      encoded += ch;
    }
  }
  const std::string url =
      c.api_base + "/search/repositories?q=" + encoded + "+org:" + c.org + "&sort=stars";
  auto answer = client.get(url, kGithubJson);
  if (!answer)
    return std::unexpected(SkillError::network("Search request failed: " + answer.error()));
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(
        SkillError::network("Search returned status " + base::http_status_text(answer->status)));
  }
  auto doc = nlohmann::json::parse(answer->body, nullptr, false);
  if (doc.is_discarded()) {
    return std::unexpected(SkillError::network("Parse search response: the body is not JSON"));
  }
  std::vector<MarketplaceSearchResult> out;
  auto items = doc.is_object() ? doc.find("items") : doc.end();
  if (!doc.is_object() || items == doc.end() || !items->is_array()) return out;
  for (const auto& item : *items) {
    MarketplaceSearchResult r;
    if (item.is_object()) {
      auto text = [&](const char* key) {
        auto it = item.find(key);
        return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      r.name = text("name");
      r.description = text("description");
      r.url = text("html_url");
      auto stars = item.find("stargazers_count");
      if (stars != item.end() && stars->is_number_unsigned()) r.stars = stars->get<std::uint64_t>();
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::expected<std::string, SkillError> install_appstore_skill(
    const MarketplaceClient& client, std::string_view name,
    const std::filesystem::path& skills_dir) {
  (void)skills_dir;
  if (!is_single_path_component(name)) {
    return std::unexpected(SkillError::invalid_manifest("Invalid skill name '" + std::string(name) +
                                                        "': it must be one plain folder name"));
  }
  const auto& c = client.config();
  const std::string url =
      c.api_base + "/repos/" + c.org + "/" + std::string(name) + "/releases/latest";
  base::log(base::LogLevel::info, kTarget, "Fetching skill info from " + url);
  auto answer = client.get(url, kGithubJson);
  if (!answer) return std::unexpected(SkillError::network("Fetch release: " + answer.error()));
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(SkillError::not_found("Skill '" + std::string(name) +
                                                 "' not found in marketplace (status " +
                                                 base::http_status_text(answer->status) + ")"));
  }
  auto release = nlohmann::json::parse(answer->body, nullptr, false);
  if (release.is_discarded()) {
    return std::unexpected(SkillError::network("Parse release: the body is not JSON"));
  }
  std::string version = "unknown";
  if (release.is_object()) {
    auto tag = release.find("tag_name");
    if (tag != release.end() && tag->is_string()) version = tag->get<std::string>();
  }
  auto tarball = release.is_object() ? release.find("tarball_url") : release.end();
  if (!release.is_object() || tarball == release.end() || !tarball->is_string()) {
    return std::unexpected(SkillError::network("No tarball URL in release"));
  }
  // A release publishes no digest of its package, so what would be downloaded cannot be
  // checked against anything: the package is neither fetched nor unpacked.
  return std::unexpected(SkillError::security_blocked(
      "VelmirOS Appstore skill '" + std::string(name) + "' " + version +
      " has no published SHA256 digest; unverified packages are not installed."));
}

}  // namespace velmiros::skills
