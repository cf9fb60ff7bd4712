// Carrying out a call of a skill's tool. Script skills (Python, Node, shell) run as a child in
// the skill's folder with a small fixed environment, get the call as one JSON document on
// standard input, and answer on standard output; prompt-only skills answer with a fixed note.
#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/process/child_fence.hpp"
#include "velmiros/skills/skill_error.hpp"
#include "velmiros/skills/skill_manifest.hpp"

namespace velmiros::skills {

inline constexpr std::chrono::seconds kSkillTimeLimit{30};
inline constexpr std::size_t kSkillOutputCap = 1024 * 1024;

// The host variables a skill child may receive, in order.
inline constexpr std::array<std::string_view, 8> kSkillEnvPassthrough{
    "PATH", "HOME", "TMPDIR", "TMP", "TEMP", "LANG", "LC_ALL", "TERM"};
inline constexpr std::array<std::string_view, 7> kSkillEnvPassthroughWindows{
    "USERPROFILE", "SYSTEMROOT", "APPDATA", "LOCALAPPDATA", "COMSPEC", "WINDIR", "PATHEXT"};

// Interpreter probes: the first candidate that starts with "--version" (exit status ignored).
std::optional<std::string> find_python();
std::optional<std::string> find_node();
std::optional<std::string> find_shell();

// The whole environment of a skill child: the listed host variables that are set to valid
// UTF-8, then the extras in order (an extra overrides a host variable of the same name).
base::EnvMap::Values skill_env(const base::EnvMap& host,
                               const std::vector<std::pair<std::string, std::string>>& extra);

struct SkillToolResult {
  std::string output_json;  // what the model is shown, as compact JSON text
  bool is_error = false;
};

struct SkillCallLimits {
  std::chrono::milliseconds time_limit = kSkillTimeLimit;
  std::stop_token stop;
  // What the script may not reach in the file system (the home's secrets); none: no fence.
  std::optional<base::ChildFence> fence;
};

std::expected<SkillToolResult, SkillError> execute_skill(const SkillManifest& manifest,
                                                         const std::filesystem::path& skill_dir,
                                                         std::string_view tool_name,
                                                         std::string_view input_json,
                                                         const SkillCallLimits& limits = {});

}  // namespace velmiros::skills
