// The skill registry: loading skill folders and the built-in skills, lookups and removal.
#include "velmiros/skills/skill_registry.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "skill_files.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/skills/prompt_scan.hpp"

namespace velmiros::skills {
namespace {

// Held in a function-local static, built on the first call, so it does not depend on the order in
// which globals are initialised.
const base::Logger& logger() {
  static const base::Logger log("velmiros_skills::registry");
  return log;
}

SkillError frozen_refusal() {
  return SkillError::not_found("Skill registry is frozen (Stable mode)");
}

// Anything whose metadata can be read, links followed.
bool path_present(const std::filesystem::path& p) {
  std::error_code ec;
  auto status = std::filesystem::status(p, ec);
  // A dangling link and a path whose status can't be read, for instance for lack of permission,
  // both count as absent.
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

}  // namespace

SkillRegistry::SkillRegistry(std::filesystem::path skills_dir, ToolNameRules rules)
    : skills_dir_(std::move(skills_dir)), rules_(std::move(rules)) {}

// Reads skill.toml in the folder and files the result under the name in the manifest, not the
// folder's name. Two folders with the same manifest name share one entry, and the later load
// replaces the earlier. The map is unchanged when reading or parsing fails.
std::expected<std::string, SkillError> SkillRegistry::load_skill(const std::filesystem::path& dir) {
  if (frozen_) return std::unexpected(frozen_refusal());
  auto text = read_utf8_file(dir / "skill.toml");
  if (!text) return std::unexpected(text.error());
  auto manifest = read_skill_manifest(*text);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  // Copied before the manifest is moved into the shared pointer; the key, the log line and the
  // return value still need it.
  std::string name = manifest->skill.name;
  skills_[name] =
      InstalledSkill{std::make_shared<const SkillManifest>(std::move(*manifest)), dir, true};
  logger().info(fmt::format("Loaded skill: {}", name));
  return name;
}

std::expected<std::size_t, SkillError> SkillRegistry::load_all() {
  return scan(skills_dir_, ScanKind::User);
}

std::expected<std::size_t, SkillError> SkillRegistry::load_workspace_skills(
    const std::filesystem::path& dir) {
  return scan(dir, ScanKind::Workspace);
}

// One pass over the direct subfolders of dir, shared by load_all and load_workspace_skills. A
// folder with skill.toml goes straight to load_skill; one with just SKILL.md is first converted,
// checked and written out as skill.toml, then loaded the same way. A bad folder is logged and
// skipped, so with three folders of which one fails to parse the result is 2, not an error.
std::expected<std::size_t, SkillError> SkillRegistry::scan(const std::filesystem::path& dir,
                                                           ScanKind kind) {
  const bool user = kind == ScanKind::User;
  std::error_code ec;
  // A missing directory counts as an empty one. The test comes before the frozen check, so a
  // frozen registry still answers 0 for a workspace directory that does not exist.
  if (!path_present(dir)) return 0;
  if (!user && frozen_) return std::unexpected(frozen_refusal());
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(SkillError::io(ec.message()));
  std::size_t count = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path entry = it->path();
    std::error_code type_ec;
    // The type test has its own error code, so an unreadable entry is passed over without
    // disturbing ec, which belongs to the iteration.
    if (!std::filesystem::is_directory(entry, type_ec)) continue;
    if (!path_present(entry / "skill.toml")) {
      if (!has_skill_md(entry)) continue;
      auto converted = convert_skill_md(entry, rules_);
      if (!converted) {
        // The format string is picked at run time, which fmt's compile-time check can't handle,
        // hence fmt::runtime. Both variants must keep two placeholders.
        logger().warn(
            fmt::format(fmt::runtime(user ? "Failed to convert SKILL.md at {}: {}"
                                          : "Failed to convert workspace SKILL.md at {}: {}"),
                        entry.string(), converted.error().text()));
        continue;
      }
      const std::string& name = converted->manifest.skill.name;
      auto findings = scan_prompt_injection(converted->prompt_context);
      // The check runs before anything is written, so a blocked folder gets no skill.toml and is
      // converted and checked again on the next scan.
      if (has_critical(findings)) {
        logger().warn(user ? "BLOCKED: SKILL.md contains critical prompt injection patterns"
                           : "BLOCKED workspace skill: critical prompt injection patterns",
                      {{"skill", name}});
        if (user) {
          for (const auto& f : findings) {
            logger().warn(fmt::format("  [{}] {}", scan_severity_name(f.severity), f.message));
          }
        }
        continue;
      }
      if (user) {
        for (const auto& f : findings) {
          logger().warn(fmt::format("[{}] {}", scan_severity_name(f.severity), f.message),
                        {{"skill", name}});
        }
        logger().info("Auto-converting SKILL.md to Marlquin format", {{"skill", name}});
      }
      // load_skill reads skill.toml, so without it there is nothing to load and the folder is
      // given up.
      if (auto w = write_skill_toml(entry, converted->manifest); !w) {
        logger().warn(
            fmt::format("Failed to write skill.toml for {}: {}", entry.string(), w.error().text()));
        continue;
      }
      // A failure here is only logged: the manifest is already on disk, and load_skill does not
      // read this file.
      if (auto w = write_prompt_context(entry, converted->prompt_context); !w) {
        logger().warn(fmt::format("Failed to write prompt_context.md for {}: {}", entry.string(),
                                  w.error().text()));
      }
    }
    auto loaded = load_skill(entry);
    if (loaded) {
      ++count;
      if (!user) logger().info(fmt::format("Loaded workspace skill: {}", *loaded));
    } else {
      logger().warn(fmt::format(fmt::runtime(user ? "Failed to load skill at {}: {}"
                                                  : "Failed to load workspace skill at {}: {}"),
                                entry.string(), loaded.error().text()));
    }
  }
  if (user) {
    logger().info(fmt::format("Loaded {} skills from {}", count, skills_dir_.string()));
  } else if (count > 0) {
    logger().info(fmt::format("Loaded {} workspace skill(s) from {}", count, dir.string()));
  }
  return count;
}

void SkillRegistry::freeze() {
  frozen_ = true;
  logger().info("Skill registry frozen \xE2\x80\x94 no new skills will be loaded");
}

// Drops the entry, then deletes the skill's folder with its contents. The entry goes first, so
// when the deletion fails the caller gets an io error although the skill is already out of the
// registry.
std::expected<void, SkillError> SkillRegistry::remove(const std::string& name) {
  auto it = skills_.find(name);
  if (it == skills_.end()) return std::unexpected(SkillError::not_found(name));
  // Copied because erase destroys the entry that holds it.
  const std::filesystem::path path = it->second.path;
  skills_.erase(it);
  std::error_code ec;
  // Bundled skills carry kBundledPath as a marker in place of a folder, so there is nothing to
  // delete for them. A folder that is already gone is no error either.
  if (path != kBundledPath && path_present(path)) {
    std::filesystem::remove_all(path, ec);
    if (ec) return std::unexpected(SkillError::io(ec.message()));
  }
  logger().info(fmt::format("Removed skill: {}", name));
  return {};
}

void SkillRegistry::insert(InstalledSkill skill) {
  // The name lives in the manifest that skill holds, so it is copied out before skill is moved.
  // The manifest pointer must not be null.
  std::string name = skill.manifest->skill.name;
  skills_[std::move(name)] = std::move(skill);
}

// The pointer refers to the registry's own entry: removing the skill ends its life, and loading
// the same name again overwrites what it points at.
const InstalledSkill* SkillRegistry::find(std::string_view name) const {
  auto it = skills_.find(std::string(name));
  return it == skills_.end() ? nullptr : &it->second;
}

// Linear search over the enabled skills. If two of them provide the same tool, the one met first
// in the map's iteration order wins.
const InstalledSkill* SkillRegistry::find_tool(std::string_view tool_name) const {
  for (const auto& [name, skill] : skills_) {
    if (!skill.enabled) continue;
    for (const auto& tool : skill.manifest->tools.provided) {
      if (tool.name == tool_name) return &skill;
    }
  }
  return nullptr;
}

std::vector<std::string> SkillRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(skills_.size());
  for (const auto& [name, skill] : skills_) out.push_back(name);
  std::ranges::sort(out);
  return out;
}

bool has_skill_md(const std::filesystem::path& dir) {
  return path_present(dir / "SKILL.md");
}

std::expected<void, SkillError> write_skill_toml(const std::filesystem::path& dir,
                                                 const SkillManifest& manifest) {
  auto text = skill_manifest_to_toml(manifest);
  if (!text)
    return std::unexpected(SkillError::invalid_manifest("TOML serialize: " + text.error().text()));
  return write_text_file(dir / "skill.toml", *text);
}

std::expected<void, SkillError> write_prompt_context(const std::filesystem::path& dir,
                                                     std::string_view text) {
  return write_text_file(dir / "prompt_context.md", text);
}

std::expected<SkillManifest, SkillError> parse_bundled_skill(std::string_view name,
                                                             std::string_view text,
                                                             const ToolNameRules& rules) {
  auto converted = convert_builtin_skill_md(name, text, rules);
  if (!converted) return std::unexpected(converted.error());
  return std::move(converted->manifest);
}

// Adds the built-in skills through insert, passing over those that name a tool without a handler,
// fail to parse or have critical findings. An entry of the same name is replaced, so the order of
// this call and the folder scans decides which version stays.
std::size_t load_bundled_skills(SkillRegistry& registry) {
  std::size_t count = 0;
  const auto& rules = registry.tool_name_rules();
  for (const auto& [name, text] : bundled_skill_texts()) {
    // The predicate is optional; while it is unset, no skill is left out for this reason.
    if (rules.names_tool_awaiting_handler && rules.names_tool_awaiting_handler(text)) {
      logger().debug("Bundled skill left out: it names a tool without a handler",
                     {{"skill", std::string(name)}});
      continue;
    }
    auto manifest = parse_bundled_skill(name, text, rules);
    if (!manifest) {
      logger().warn(
          fmt::format("Failed to parse bundled skill '{}': {}", name, manifest.error().text()));
      continue;
    }
    if (manifest->prompt_context &&
        has_critical(scan_prompt_injection(*manifest->prompt_context))) {
      logger().warn("BLOCKED bundled skill: critical prompt injection patterns",
                    {{"skill", manifest->skill.name}});
      continue;
    }
    registry.insert(InstalledSkill{std::make_shared<const SkillManifest>(std::move(*manifest)),
                                   std::filesystem::path(std::string(kBundledPath)), true});
    ++count;
  }
  if (count > 0) logger().info(fmt::format("Loaded {} bundled skill(s)", count));
  return count;
}

}  // namespace velmiros::skills
