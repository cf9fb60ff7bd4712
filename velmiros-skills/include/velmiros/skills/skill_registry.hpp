// The table of the skills agents can use, one entry per skill name, filled from skill folders
// (a `skill.toml`, or a `SKILL.md` converted once into one) and from the built-in skills. The
// registry has no lock of its own: loading and removing need exclusive access, reading shared
// access, which its owner provides. Entries share their manifest, which never changes once
// loaded, so a copy of the registry (one per agent turn) copies no prompt text.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velmiros/skills/skill_error.hpp"
#include "velmiros/skills/skill_manifest.hpp"
#include "velmiros/skills/skill_md.hpp"

namespace velmiros::skills {

// The path a built-in entry carries in place of a folder.
inline constexpr std::string_view kBundledPath = "<bundled>";

struct InstalledSkill {
  std::shared_ptr<const SkillManifest> manifest;
  std::filesystem::path path;
  bool enabled = true;
};

class SkillRegistry {
 public:
  explicit SkillRegistry(std::filesystem::path skills_dir, ToolNameRules rules = {});

  std::expected<std::string, SkillError> load_skill(const std::filesystem::path& dir);
  std::expected<std::size_t, SkillError> load_all();
  std::expected<std::size_t, SkillError> load_workspace_skills(const std::filesystem::path& dir);
  void freeze();
  bool is_frozen() const { return frozen_; }
  std::expected<void, SkillError> remove(const std::string& name);
  // Puts an entry in place, replacing one of the same name (the built-in skills use it).
  void insert(InstalledSkill skill);

  const std::filesystem::path& skills_dir() const { return skills_dir_; }
  const std::unordered_map<std::string, InstalledSkill>& skills() const { return skills_; }
  const InstalledSkill* find(std::string_view name) const;
  // The enabled entry offering a tool of that name, if any.
  const InstalledSkill* find_tool(std::string_view tool_name) const;
  // Names of every entry, sorted.
  std::vector<std::string> names() const;
  const ToolNameRules& tool_name_rules() const { return rules_; }

 private:
  enum class ScanKind { User, Workspace };
  std::expected<std::size_t, SkillError> scan(const std::filesystem::path& dir, ScanKind kind);

  std::filesystem::path skills_dir_;
  std::unordered_map<std::string, InstalledSkill> skills_;
  bool frozen_ = false;
  ToolNameRules rules_;
};

bool has_skill_md(const std::filesystem::path& dir);
std::expected<void, SkillError> write_skill_toml(const std::filesystem::path& dir,
                                                 const SkillManifest& manifest);
std::expected<void, SkillError> write_prompt_context(const std::filesystem::path& dir,
                                                     std::string_view text);

// The skills built into the program: (name, SKILL.md text), in their fixed order.
std::vector<std::pair<std::string_view, std::string_view>> bundled_skill_texts();
std::expected<SkillManifest, SkillError> parse_bundled_skill(std::string_view name,
                                                             std::string_view text,
                                                             const ToolNameRules& rules = {});
// Installs every built-in skill that converts and passes the scan; returns how many.
std::size_t load_bundled_skills(SkillRegistry& registry);

}  // namespace velmiros::skills
