// The skill marketplace client: repository search and the installation of one skill's release.
#include "velmiros/skills/appstore.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>

#include <nlohmann/json.hpp>

#include "skill_files.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/http/http_status.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/skills/install_safety.hpp"
#include "velmiros/skills/prompt_scan.hpp"
#include "velmiros/skills/skill_md.hpp"
#include "velmiros/skills/skill_registry.hpp"
#include "velmiros/text/ascii.hpp"

namespace velmiros::skills {
namespace {

const base::Logger& logger() {
  static const base::Logger log("velmiros_skills::marketplace");
  return log;
}
constexpr std::string_view kGithubJson = "application/vnd.github.v3+json";

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void log_findings(const std::vector<SkillWarning>& findings, const std::string& skill_name) {
  for (const auto& finding : findings) {
    logger().warn("[" + std::string(scan_severity_name(finding.severity)) + "] " + finding.message,
                  {{"skill_name", skill_name}});
  }
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  auto text = base::read_bounded_file(path, {kMaxSkillFileBytes, std::nullopt});
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::expected<void, SkillError> write_meta(const std::filesystem::path& path,
                                           const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    return std::unexpected(SkillError::io(
        path.string() + ": " + std::error_code(errno, std::system_category()).message()));
  }
  out << text;
  out.close();
  if (!out) return std::unexpected(SkillError::io("write " + path.string() + " failed"));
  return {};
}

// The time of writing in UTC with its offset written out: "2026-12-20T01:02:03.456789+00:00".
std::string installed_at_now() {
  std::string text =
      base::format_rfc3339(std::chrono::system_clock::now(), base::SecondsFraction::micros);
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

// What the marketplace says of a skill's latest release: its tag, where its package lies and the
// digest published with it.
struct LatestRelease {
  std::string version = "unknown";
  std::string source;
  std::string expected_digest;
};

// A downloaded package whose digest matched the published one.
struct VerifiedPackage {
  std::string body;
  std::string digest;
};

std::expected<LatestRelease, SkillError> fetch_latest_release(const MarketplaceClient& client,
                                                              const std::string& skill_name) {
  const auto& c = client.config();
  const std::string url = c.api_base + "/repos/" + c.org + "/" + skill_name + "/releases/latest";
  logger().info("Fetching skill info from " + url);
  auto answer = client.get(url, kGithubJson);
  if (!answer) {
    const auto& failure = answer.error();
    return std::unexpected(SkillError::network(
        (failure.body_failed ? "Parse release: " : "Fetch release: ") + failure.message));
  }
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(SkillError::not_found("Skill '" + skill_name +
                                                 "' not found in marketplace (status " +
                                                 base::http_status_text(answer->status) + ")"));
  }
  nlohmann::json release;
  try {
    release = base::parse_json_or_throw(answer->body);
  } catch (const nlohmann::json::parse_error& error) {
    return std::unexpected(SkillError::network(std::string("Parse release: ") + error.what()));
  }
  LatestRelease out;
  if (release.is_object()) {
    auto tag = release.find("tag_name");
    if (tag != release.end() && tag->is_string()) out.version = tag->get<std::string>();
  }
  auto tarball = release.is_object() ? release.find("tarball_url") : release.end();
  if (!release.is_object() || tarball == release.end() || !tarball->is_string()) {
    return std::unexpected(SkillError::network("No tarball URL in release"));
  }
  out.source = tarball->get<std::string>();

  // Without a digest published with the release, what would be downloaded cannot be checked
  // against anything: the package is neither fetched nor unpacked.
  std::optional<std::string> expected;
  if (auto notes = release.find("body"); notes != release.end() && notes->is_string()) {
    expected = published_release_digest(notes->get_ref<const std::string&>());
  }
  if (!expected) {
    return std::unexpected(SkillError::security_blocked(
        "VelmirOS Appstore skill '" + skill_name + "' " + out.version +
        " has no published SHA256 digest; unverified packages are not installed."));
  }
  out.expected_digest = std::move(*expected);
  return out;
}

// Downloads the release's package into memory and checks it against the published digest. A
// refused answer removes the skill's folder, an earlier installation included; a mismatch
// writes nothing, and an earlier installation stays as it was.
std::expected<VerifiedPackage, SkillError> download_verified_package(
    const MarketplaceClient& client, const LatestRelease& release, const std::string& skill_name,
    const std::filesystem::path& dir) {
  auto discard_dir = [&dir] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  };
  auto package = client.get(release.source, {}, true);
  if (!package) {
    const auto& failure = package.error();
    return std::unexpected(SkillError::network(
        (failure.body_failed ? "Read download body: " : "Download tarball: ") + failure.message));
  }
  if (package->status < 200 || package->status > 299) {
    discard_dir();
    return std::unexpected(
        SkillError::network("Download failed: " + base::http_status_text(package->status)));
  }
  VerifiedPackage out{std::move(package->body), {}};
  out.digest = sha256_hex(out.body);
  logger().info("Downloaded VelmirOS Appstore skill",
                {{"skill_name", skill_name}, {"sha256", out.digest}, {"version", release.version}});
  if (!verify_sha256(out.body, release.expected_digest)) {
    // Nothing of the download is written; an earlier installation stays as it was.
    return std::unexpected(SkillError::security_blocked(
        "SHA256 mismatch for VelmirOS Appstore skill '" + skill_name + "': release published " +
        release.expected_digest + ", got " + out.digest +
        ". The download may have been tampered with \u2014 installation blocked."));
  }
  return out;
}

// The security scans of an unpacked skill: its SKILL.md for prompt injection, its skill.toml for
// the capabilities it asks for. A critical finding removes the skill and refuses it; a file that
// cannot be read is logged and passed over.
std::expected<void, SkillError> scan_installed_skill(const std::filesystem::path& dir,
                                                     const std::string& skill_name) {
  if (has_skill_md(dir)) {
    if (auto converted = convert_skill_md(dir); !converted) {
      logger().warn("Could not parse SKILL.md for security scan",
                    {{"skill_name", skill_name}, {"error", converted.error().text()}});
    } else {
      auto findings = scan_prompt_injection(converted->prompt_context);
      if (auto blocked = reject_if_critical(findings, dir,
                                            "VelmirOS Appstore skill '" + skill_name +
                                                "' blocked \u2014 prompt injection detected: ");
          !blocked) {
        return std::unexpected(blocked.error());
      }
      log_findings(findings, skill_name);
    }
  }

  std::error_code ec;
  const auto manifest_path = dir / "skill.toml";
  if (std::filesystem::exists(manifest_path, ec)) {
    auto text = read_text_file(manifest_path);
    auto manifest = text ? read_skill_manifest(*text)
                         : std::expected<SkillManifest, SkillError>(
                               std::unexpected(SkillError::io(manifest_path.string())));
    if (!manifest) {
      logger().warn("Could not parse skill.toml for manifest security scan",
                    {{"skill_name", skill_name}});
    } else {
      auto findings = scan_skill_capabilities(*manifest);
      if (auto blocked = reject_if_critical(
              findings, dir, "VelmirOS Appstore skill '" + skill_name + "' manifest blocked: ");
          !blocked) {
        return std::unexpected(blocked.error());
      }
      log_findings(findings, skill_name);
    }
  }
  return {};
}

}  // namespace

MarketplaceClient::MarketplaceClient(MarketplaceConfig config) : config_(std::move(config)) {
  while (!config_.api_base.empty() && config_.api_base.back() == '/') config_.api_base.pop_back();
}

std::expected<MarketplaceAnswer, MarketplaceFailure> MarketplaceClient::get(
    const std::string& url, std::string_view accept, bool follow_redirects) const {
  base::HttpRequest request;
  request.url = url;
  request.headers = {{"User-Agent", "velmiros-skills/0.1"}};
  if (!accept.empty()) request.headers.push_back({"Accept", std::string(accept)});
  // A marketplace that never answers must not hold the request for ever.
  request.timeout = std::chrono::seconds(60);
  if (follow_redirects) request.max_redirects = 5;
  long head_status = 0;
  request.on_head = [&head_status](int status, const std::vector<base::HttpHeader>&) {
    head_status = status;
  };
  auto answer = base::http_request(std::move(request));
  if (!answer) {
    // An error head decides by its status alone; its body is never read.
    if (head_status != 0 && (head_status < 200 || head_status > 299)) {
      return MarketplaceAnswer{head_status, std::string()};
    }
    // After a 2xx head the answer has come: what failed is the reading of its body.
    const auto kind = answer.error().kind;
    return std::unexpected(MarketplaceFailure{
        answer.error().message, head_status != 0 || kind == base::HttpErrorKind::body_too_large ||
                                    kind == base::HttpErrorKind::aborted});
  }
  return MarketplaceAnswer{answer->status, std::move(answer->body)};
}

std::expected<std::vector<MarketplaceSearchResult>, SkillError> search_marketplace(
    const MarketplaceClient& client, std::string_view query) {
  const auto& c = client.config();
  // The text goes in as given; the URL layer encodes what a URL cannot carry, and the
  // organisation filter cannot be escaped from: anything after it is part of the same query.
  // A "%" of the text is encoded too: sent as it is, it would start an escape the text does not
  // hold ("100%" an invalid address, "%41" an "A").
  static constexpr boost::urls::grammar::lut_chars kKept([](char ch) {
    const auto u = static_cast<unsigned char>(ch);
    return u > 0x20 && u < 0x7F && ch != '#' && ch != '&' && ch != '%';
  });
  const std::string encoded = boost::urls::encode(query, kKept);
  const std::string url =
      c.api_base + "/search/repositories?q=" + encoded + "+org:" + c.org + "&sort=stars";
  auto answer = client.get(url, kGithubJson);
  if (!answer)
    return std::unexpected(SkillError::network("Search request failed: " + answer.error().message));
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(
        SkillError::network("Search returned status " + base::http_status_text(answer->status)));
  }
  auto doc = base::parse_json_or_discarded(answer->body);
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

std::optional<std::string> published_release_digest(std::string_view release_notes) {
  std::optional<std::string> found;
  std::size_t at = 0;
  while (at <= release_notes.size()) {
    std::size_t stop = release_notes.find('\n', at);
    if (stop == std::string_view::npos) stop = release_notes.size();
    std::string_view line = release_notes.substr(at, stop - at);
    at = stop + 1;
    line = trim_blanks(line);
    if (line.size() < 7 || text::to_ascii_lower(line.substr(0, 7)) != "sha256:") continue;
    line = trim_blanks(line.substr(7));
    if (line.size() != 64 || !std::ranges::all_of(line, is_hex_digit)) continue;
    std::string digest = text::to_ascii_lower(line);
    if (found && *found != digest) return std::nullopt;
    found = std::move(digest);
  }
  return found;
}

std::expected<std::string, SkillError> install_appstore_skill(
    const MarketplaceClient& client, std::string_view name, const std::filesystem::path& skills_dir,
    const ExtractionLimits& limits) {
  if (!is_single_path_component(name)) {
    return std::unexpected(SkillError::invalid_manifest("Invalid skill name '" + std::string(name) +
                                                        "': it must be one plain folder name"));
  }
  const std::string skill_name(name);
  auto release = fetch_latest_release(client, skill_name);
  if (!release) return std::unexpected(release.error());

  logger().info("Downloading skill " + skill_name + " " + release->version + "...");
  auto package = download_verified_package(client, *release, skill_name, skills_dir / skill_name);
  if (!package) return std::unexpected(package.error());

  // Unpacked and scanned in a folder of its own, moved to the skill's name whole at the end: an
  // install cut short leaves the earlier installation, or nothing, under the name.
  auto staged = StagedSkillFolder::create(skills_dir, skill_name);
  if (!staged) return std::unexpected(staged.error());
  const auto& dir = staged->path();
  if (auto placed =
          place_skill_package(dir, package->body, appstore_package_profile(skill_name), limits);
      !placed) {
    return std::unexpected(placed.error());
  }
  if (auto scanned = scan_installed_skill(dir, skill_name); !scanned) {
    return std::unexpected(scanned.error());
  }

  nlohmann::json meta = {{"installed_at", installed_at_now()},
                         {"name", skill_name},
                         {"sha256", package->digest},
                         {"source", release->source},
                         {"version", release->version}};
  if (auto written = write_meta(dir / "marketplace_meta.json", meta.dump(2)); !written) {
    return std::unexpected(written.error());
  }
  if (auto placed = staged->place(); !placed) return std::unexpected(placed.error());
  logger().info("Installed VelmirOS Appstore skill: " + skill_name + " " + release->version);
  return release->version;
}

}  // namespace velmiros::skills
