// The client of the Vondrel skill marketplace: search, catalogue pages, one skill's detail and
// files, behind one GET that waits out rate limits and server errors; the records its answers
// are read into; and the installation of one of its skills into the skills folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/skills/install_safety.hpp"
#include "velmiros/skills/skill_error.hpp"
#include "velmiros/skills/skill_md.hpp"

namespace velmiros::skills {

inline constexpr std::string_view kVondrelDefaultBase = "https://vondrel.ai/api/v1";

struct VondrelStats {
  std::uint64_t comments = 0;
  std::uint64_t downloads = 0;
  std::uint64_t installs_all_time = 0;
  std::uint64_t installs_current = 0;
  std::uint64_t stars = 0;
  std::uint64_t versions = 0;
};

struct VondrelVersionInfo {
  std::string version;
  std::int64_t created_at = 0;
  std::string changelog;
  std::string sha256;
};

struct VondrelOwner {
  std::string handle;
  std::string user_id;
  std::string display_name;
  std::string image;
};

struct VondrelSearchEntry {
  double score = 0;
  std::string slug;
  std::string display_name;
  std::string summary;
  std::optional<std::string> version;
  std::int64_t updated_at = 0;
};

struct VondrelSearchResponse {
  std::vector<VondrelSearchEntry> results;
};

struct VondrelBrowseEntry {
  std::string slug;
  std::string display_name;
  std::string summary;
  std::map<std::string, std::string> tags;
  VondrelStats stats;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<VondrelVersionInfo> latest_version;
};

struct VondrelBrowseResponse {
  std::vector<VondrelBrowseEntry> items;
  std::optional<std::string> next_cursor;
};

struct VondrelSkillInfo {
  std::string slug;
  std::string display_name;
  std::string summary;
  std::map<std::string, std::string> tags;
  VondrelStats stats;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

struct VondrelSkillDetail {
  VondrelSkillInfo skill;
  std::optional<VondrelVersionInfo> latest_version;
  std::optional<VondrelOwner> owner;
  std::optional<std::string> moderation;  // the JSON value as compact text, kept unread
};

// The body of an install request: the marketplace's slug of the skill.
struct VondrelInstallRequest {
  std::string slug;
};
VELMIROS_RECORD(VondrelInstallRequest, slug)
inline document::RecordRules velmiros_record_rules(const VondrelInstallRequest*) {
  return {.required = {"slug"}};
}

// A body that does not read as the record: 415 without a JSON content type, 400 for text that
// is not one well-formed JSON value (or an array of more than one element), 422 for JSON that
// does not fit; the text is the refusal's, with the member path and the place in the text.
struct VondrelBodyRefusal {
  unsigned status = 400;
  std::string text;
};

// Why an answer of the registry did not read: Syntax, the text is no well-formed JSON or nests
// too deep; Content, it breaks a reading rule (a repeated key, a member missing or of the wrong
// type). The message is the reader's description of the first fault.
enum class VondrelReadErrorKind { Syntax, Content };

struct VondrelReadError {
  VondrelReadErrorKind kind = VondrelReadErrorKind::Content;
  std::string message;

  static VondrelReadError syntax(std::string message) {
    return {VondrelReadErrorKind::Syntax, std::move(message)};
  }
  static VondrelReadError content(std::string message) {
    return {VondrelReadErrorKind::Content, std::move(message)};
  }

  const std::string& text() const { return message; }
};

// Each reads one whole JSON document.
std::expected<VondrelSearchResponse, VondrelReadError> read_vondrel_search(std::string_view text);
std::expected<VondrelBrowseResponse, VondrelReadError> read_vondrel_browse(std::string_view text);
std::expected<VondrelSkillDetail, VondrelReadError> read_vondrel_detail(std::string_view text);
std::expected<VondrelInstallRequest, VondrelBodyRefusal> read_vondrel_install_request(
    std::optional<std::string_view> content_type, std::string_view text);

// The version a catalogue entry shows: its latest version's, else its tag "latest", else "".
std::string latest_version(const VondrelBrowseEntry& entry);

enum class VondrelSort { Trending, Updated, Downloads, Stars, Rating };
std::string_view vondrel_sort_word(VondrelSort sort);
std::string_view vondrel_sort_display(VondrelSort sort);

// Letters, digits and "-._~" kept, a space as "+", every other byte as "%XX".
std::string url_encode(std::string_view text);

struct VondrelResponse {
  long status = 0;
  std::string body;
  // Set when the answer began but its body could not be read to the end (larger than the
  // client's limit): the reader's text; such an answer is not retried.
  std::optional<std::string> body_error;
};

class VondrelClient {
 public:
  VondrelClient(std::string_view base_url, std::filesystem::path cache_dir);

  const std::string& base_url() const { return base_url_; }
  const std::filesystem::path& cache_dir() const { return cache_dir_; }

  // Five attempts at most; 429 and 5xx answers and transport failures are retried after a
  // growing pause (and a Retry-After of up to 30 s).
  std::expected<VondrelResponse, SkillError> vondrel_get(const std::string& url,
                                                         std::string_view context) const;

  std::expected<VondrelSearchResponse, SkillError> search_vondrel(std::string_view query,
                                                                  std::uint32_t limit) const;
  std::expected<VondrelBrowseResponse, SkillError> browse_vondrel(
      VondrelSort sort, std::uint32_t limit, const std::optional<std::string>& cursor) const;
  std::expected<VondrelSkillDetail, SkillError> get_vondrel_skill(std::string_view slug) const;
  std::expected<std::string, SkillError> fetch_vondrel_file(std::string_view slug,
                                                            std::string_view path) const;

  // The pause between attempts; tests shorten it.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The largest body one request may bring.
  std::size_t max_body_bytes = std::size_t{32} << 20;

 private:
  std::string base_url_;
  std::filesystem::path cache_dir_;
};

struct VondrelInstallResult {
  std::string skill_name;
  std::string version;
  std::string slug;
  std::vector<SkillWarning> warnings;
  std::vector<std::pair<std::string, std::string>> tool_translations;
  bool is_prompt_only = false;
};

// Installs the latest version of the skill into `skills_dir / slug`. The download must match
// the digest the marketplace publishes for it: a missing or unreachable digest refuses it.
std::expected<VondrelInstallResult, SkillError> install_from_vondrel(
    const VondrelClient& client, std::string_view slug, const std::filesystem::path& skills_dir,
    const ToolNameRules& rules = {}, const ExtractionLimits& limits = {});

bool is_vondrel_skill_installed(std::string_view slug, const std::filesystem::path& skills_dir);

// The retry delays, exposed for their table of cases: the back-off before attempt n (from 1),
// given the jitter fraction in [0, 1]; and the wait a Retry-After value asks for.
std::chrono::milliseconds vondrel_backoff(unsigned attempt, double fraction);
std::optional<std::chrono::milliseconds> vondrel_retry_after(std::string_view value);

}  // namespace velmiros::skills
