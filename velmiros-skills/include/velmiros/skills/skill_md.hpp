// Skills written as a Markdown document with a YAML front matter (`SKILL.md`): splitting the
// document, reading the front matter, and converting it into a native prompt-only manifest whose
// prompt text is the document's body.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmiros/skills/skill_error.hpp"
#include "velmiros/skills/skill_manifest.hpp"

namespace velmiros::skills {

struct DunmarroRequires {
  std::vector<std::string> bins;
  std::vector<std::string> env;
};

struct DunmarroDispatch {
  bool user_invocable = false;
  bool disable_model_invocation = false;
};

struct DunmarroCommand {
  std::string name;
  std::string description;
  std::optional<DunmarroDispatch> dispatch;
};

struct DunmarroMeta {
  std::optional<std::string> emoji;
  std::optional<DunmarroRequires> requires_block;
  std::vector<DunmarroCommand> commands;
};

struct SkillMdFrontmatter {
  std::string name;
  std::string description;
  std::optional<DunmarroMeta> dunmarro;  // the `dunmarro` entry of `metadata`
};

// Splits a whole `SKILL.md` text into its front matter and its trimmed body.
std::expected<std::pair<SkillMdFrontmatter, std::string>, SkillError> parse_skill_md_frontmatter(
    std::string_view text);
std::expected<std::pair<SkillMdFrontmatter, std::string>, SkillError> parse_skill_md_file(
    const std::filesystem::path& path);

// How tool names of imported commands are matched with the agent's own tools: an alias that
// maps onto a built-in tool, and the test for a built-in tool name. Either may be empty.
struct ToolNameRules {
  std::function<std::optional<std::string>(std::string_view)> canonical;
  std::function<bool(std::string_view)> is_builtin;
  // True when a text names a tool this build cannot run yet: a built-in skill whose text does
  // is not loaded, so that no agent is pointed at the tool. May be empty.
  std::function<bool(std::string_view)> names_tool_awaiting_handler;
};

struct ConvertedSkillMd {
  SkillManifest manifest;
  std::string prompt_context;
  std::vector<std::pair<std::string, std::string>> tool_translations;
  std::vector<std::string> required_bins;
  std::vector<std::string> required_env;
};

// Converts the `SKILL.md` of a skill folder (source `dun_marro`).
std::expected<ConvertedSkillMd, SkillError> convert_skill_md(const std::filesystem::path& dir,
                                                             const ToolNameRules& rules = {});
// Converts a built-in skill text (source `bundled`); `name` stands in for a missing name.
std::expected<ConvertedSkillMd, SkillError> convert_builtin_skill_md(
    std::string_view name, std::string_view text, const ToolNameRules& rules = {});

// A folder that holds a compiled Node package skill (`package.json` with an entry script).
bool is_node_skill(const std::filesystem::path& dir);
std::expected<SkillManifest, SkillError> convert_node_skill(const std::filesystem::path& dir);

}  // namespace velmiros::skills
