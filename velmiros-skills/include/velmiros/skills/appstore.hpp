// The system's own skill marketplace: one repository per skill in one organisation of a
// code-hosting site, whose latest release is the package; its repository search and the
// installation of one skill by name.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

class MarketplaceClient {
 public:
  explicit MarketplaceClient(MarketplaceConfig config);
  const MarketplaceConfig& config() const { return config_; }

  // One GET with the client's User-Agent; the error is the transport's text.
  std::expected<MarketplaceAnswer, std::string> get(const std::string& url,
                                                    std::string_view accept = {}) const;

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

// Installs the latest release of the skill `name`; the installed version on success. The
// release offers no published digest of its package, so the package cannot be verified and
// the installation is refused before anything is downloaded or written.
std::expected<std::string, SkillError> install_appstore_skill(
    const MarketplaceClient& client, std::string_view name,
    const std::filesystem::path& skills_dir);

}  // namespace velmiros::skills
