// What both marketplace installers do to a downloaded skill package before it becomes a skill:
// the SHA-256 digest and its comparison with a published one, the placement of the body into
// the skill's folder (a SKILL.md text, a zip archive extracted under limits and confined to the
// folder, or the raw bytes), the capability scan of a manifest and the rule that one critical
// finding deletes the half-installed folder.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/skills/prompt_scan.hpp"
#include "velmiros/skills/skill_error.hpp"
#include "velmiros/skills/skill_manifest.hpp"

namespace velmiros::skills {

using SkillWarning = ScanWarning;
using WarningSeverity = ScanSeverity;

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);
// True when the digest of the data equals `expected` in lower case; nothing is trimmed.
bool verify_sha256(std::string_view data, std::string_view expected);

// How one installer names what it writes and logs.
struct PackageProfile {
  std::string raw_file;             // a body that is neither SKILL.md text nor a zip archive
  std::string unreadable_zip_file;  // a body that starts like a zip archive but is none
  std::string zip_failed_message;
  std::string log_target;
  std::string name_field;      // "slug" or "skill_name"
  std::string name;            // its value
  bool log_extracted = false;  // "Extracted skill zip" after the last entry
};

PackageProfile vondrel_package_profile(std::string_view slug);
PackageProfile appstore_package_profile(std::string_view skill_name);

// Bounds on what one archive may unpack to; an archive beyond them is refused whole.
struct ExtractionLimits {
  std::size_t max_entries = 2'000;
  std::size_t max_unpacked_bytes = std::size_t{64} << 20;
};

// Puts the body into the existing skill folder. Every archive entry is confined to the folder
// (symbolic links followed); an archive with too many entries or too many unpacked bytes is
// refused with SecurityBlocked and what it had written is removed with the folder.
std::expected<void, SkillError> place_skill_package(const std::filesystem::path& skill_dir,
                                                    std::string_view body,
                                                    const PackageProfile& profile,
                                                    const ExtractionLimits& limits = {});

std::vector<SkillWarning> scan_skill_capabilities(const SkillManifest& manifest);

// With a critical finding: the folder is deleted and SecurityBlocked carries the prefix and the
// critical messages joined by "; ".
std::expected<void, SkillError> reject_if_critical(const std::vector<SkillWarning>& findings,
                                                   const std::filesystem::path& skill_dir,
                                                   std::string_view prefix);

// A skill put together in a folder of its own and moved into place whole, so that an install
// cut short (a kill) leaves no half folder under the skill's name. The folder lies in
// `.creating` of the skills folder, which holds no skill itself, so loading passes over it and
// over whatever a crash leaves there. The folder goes with the object unless it was placed.
class StagedSkillFolder {
 public:
  static std::expected<StagedSkillFolder, SkillError> create(
      const std::filesystem::path& skills_dir, std::string_view name);
  StagedSkillFolder(StagedSkillFolder&& other) noexcept;
  StagedSkillFolder& operator=(StagedSkillFolder&&) = delete;
  ~StagedSkillFolder();

  const std::filesystem::path& path() const { return path_; }
  // Moves the folder to the skill's place, exchanging it at once with what stood there (an
  // earlier installation, or a folder without a skill), which then goes.
  std::expected<void, SkillError> place();

 private:
  StagedSkillFolder(std::filesystem::path staging, std::filesystem::path path,
                    std::filesystem::path target);
  void discard();

  std::filesystem::path staging_;  // the `.creating` folder
  std::filesystem::path path_;
  std::filesystem::path target_;
};

// Removes what installs cut short (a kill, a crash) left in `.creating` of the skills folder;
// only for the start of the process, before any install runs. The number of folders removed.
std::size_t sweep_unfinished_skill_folders(const std::filesystem::path& skills_dir);

// A name that may stand for one folder of the skills folder: one normal path component.
bool is_single_path_component(std::string_view name);

// The program's full path when it is found on the search path.
std::optional<std::string> find_on_path(std::string_view program);

}  // namespace velmiros::skills
