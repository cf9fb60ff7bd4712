// What the kernel makes of the skill registry: the summaries the tool selection and the prompt
// read, the prompt text the skills contribute, and the running of a skill's tool.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/kernel/agents/agent_tools.hpp"

namespace velmiros::skills {
class SkillRegistry;
struct ToolNameRules;
}  // namespace velmiros::skills

namespace velmiros::kernel {

// How skill manifests name tools: the built-in catalogue's canonical names and its reserved ones.
skills::ToolNameRules skill_tool_name_rules();

// The user's skills folder of a home.
std::filesystem::path skills_folder(const std::filesystem::path& home);

// The registry a boot starts with: the built-in skills, then the user's from `dir`, the count
// of the user's logged. It reads nothing but the folder, so a boot may build it on a thread of
// its own.
std::shared_ptr<skills::SkillRegistry> boot_skill_registry(const std::filesystem::path& dir);
// The same for a hot reload, which logs nothing itself and reports what each load returned: a
// user folder that cannot be read counts as none (what it loaded before stays).
struct ReloadedSkills {
  std::shared_ptr<skills::SkillRegistry> registry;
  std::size_t bundled = 0;
  std::size_t user = 0;
};
ReloadedSkills reloaded_skill_registry(const std::filesystem::path& dir);

// One summary per entry, in the registry's order, with its tools as tool definitions.
std::vector<SkillSummary> skill_summaries(const skills::SkillRegistry& registry);

// The prompt contexts of the enabled skills the list admits (every one when it is empty):
// built-in skills as they are, every other skill fenced as external reference material. Only
// its first `max_bytes` bytes are made (the prompt reads no more of it).
std::string skill_prompt_context_section(const skills::SkillRegistry& registry,
                                         const std::vector<std::string>& names,
                                         std::size_t max_bytes = std::string::npos);

struct SkillToolOutcome {
  std::string content;
  bool is_error = false;
};

// Runs the tool of the enabled skill that provides it, its script fenced off the protected
// entries of `home`; none when no skill does.
std::optional<SkillToolOutcome> run_skill_tool(const skills::SkillRegistry& registry,
                                               std::string_view tool_name,
                                               std::string_view input_json,
                                               const std::filesystem::path& home);

}  // namespace velmiros::kernel
