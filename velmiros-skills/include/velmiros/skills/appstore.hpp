// The system's own skill marketplace: one repository per skill in one organisation of a
// code-hosting site, whose latest release is the package; its repository search and the
// installation of one skill by name.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/skills/install_safety.hpp"
#include "velmiros/skills/skill_error.hpp"

namespace velmiros::skills {

struct MarketplaceConfig {
  std::string api_base = "https://api.github.com";
  std::string org = "velmiros-skills";
};

struct MarketplaceAnswer {
  long status = 0;
  std::string body;
};

// A request that got no whole answer: the transport's text, and whether the answer had begun
// to arrive and its body could not be read (too large, cut off).
struct MarketplaceFailure {
  std::string message;
  bool body_failed = false;
};

class MarketplaceClient {
 public:
  explicit MarketplaceClient(MarketplaceConfig config);
  const MarketplaceConfig& config() const { return config_; }

  // One GET with the client's User-Agent. A package address of the code-hosting site
  // redirects to its download host, so `follow_redirects` lets a few hops through.
  std::expected<MarketplaceAnswer, MarketplaceFailure> get(const std::string& url,
                                                           std::string_view accept = {},
                                                           bool follow_redirects = false) const;

 private:
  MarketplaceConfig config_;
};

struct MarketplaceSearchResult {
  std::string name;
  std::string description;
  std::uint64_t stars = 0;
  std::string url;
};

// The organisation's repositories matching the text, by stars.
std::expected<std::vector<MarketplaceSearchResult>, SkillError> search_marketplace(
    const MarketplaceClient& client, std::string_view query);

// The SHA-256 digest a release publishes for its package: a line of the release notes reading
// "sha256:" and 64 hexadecimal digits (label and digits in either case, blanks around them
// allowed), in lower case. Nothing when the notes carry no such line, or lines that disagree.
std::optional<std::string> published_release_digest(std::string_view release_notes);

// Installs the latest release of the skill `name` into `skills_dir/<name>`; the installed
// version on success. The package is installed only when the release publishes its digest
// and the download matches it: without one nothing is downloaded or written.
std::expected<std::string, SkillError> install_appstore_skill(
    const MarketplaceClient& client, std::string_view name, const std::filesystem::path& skills_dir,
    const ExtractionLimits& limits = {});

}  // namespace velmiros::skills
