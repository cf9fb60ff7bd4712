// The skill service: the shared registry in place at boot and after each reload, the turn's
// snapshot with the workspace's skills, and what turns read of the shared registry, kept.
#include "velmiros/kernel/skills/skill_service.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include "velmiros/base/log/log.hpp"
#include "velmiros/kernel/agents/agent_workspace.hpp"
#include "velmiros/kernel/skills/kernel_skills.hpp"
#include "velmiros/runtime/prompt/workspace_context.hpp"
#include "velmiros/skills/install_safety.hpp"
#include "velmiros/skills/skill_registry.hpp"

namespace velmiros::kernel {
namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::kernel");
  return instance;
}

// Nothing in the folder (a file or a folder that cannot be listed is not empty).
bool folder_empty(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  return !ec && it == std::filesystem::directory_iterator();
}

// Workspace skills folders found empty, as a new workspace's is, kept while their stamps stay:
// an entry added or removed changes the folder's times, and an empty folder has nothing else
// that could change. Read by every turn; a thousand agents fit.
runtime::StampedCache<bool>& empty_skill_folders() {
  static runtime::StampedCache<bool> kept(2048);
  return kept;
}

}  // namespace

SkillService::SkillService(std::filesystem::path home_dir) : home_dir_(std::move(home_dir)) {}

std::filesystem::path SkillService::folder() const {
  return skills_folder(home_dir_);
}

void SkillService::boot(std::shared_ptr<skills::SkillRegistry> registry) {
  if (auto swept = skills::sweep_unfinished_skill_folders(folder()); swept != 0) {
    logger().info("Removed skill installs an earlier run left unfinished",
                  {{"count", std::uint64_t{swept}}});
  }
  std::unique_lock lock(mutex_);
  registry_ = std::move(registry);
  kept_ = {};
}

bool SkillService::are_shared_summaries(
    const std::shared_ptr<const std::vector<SkillSummary>>& skills) const {
  std::shared_lock lock(mutex_);
  return skills == kept_.summaries;
}

bool SkillService::frozen() const {
  std::shared_lock lock(mutex_);
  return registry_ && registry_->is_frozen();
}

KernelOpResult<std::size_t> SkillService::reload() {
  std::unique_lock lock(mutex_);
  if (registry_ && registry_->is_frozen()) {
    logger().warn("Skill registry is frozen (Stable mode) \xE2\x80\x94 reload skipped");
    return std::size_t{0};
  }
  auto reloaded = reloaded_skill_registry(folder());
  logger().info("Skill registry hot-reloaded",
                {{"bundled", reloaded.bundled}, {"user", reloaded.user}});
  registry_ = std::move(reloaded.registry);
  kept_ = {};
  return reloaded.user;
}

std::vector<std::string> SkillService::names() const {
  std::shared_lock lock(mutex_);
  if (!registry_) return {};
  return registry_->names();
}

std::shared_ptr<const std::vector<SkillSummary>> SkillService::summaries_of(
    const std::shared_ptr<const skills::SkillRegistry>& snapshot) const {
  if (!snapshot) return nullptr;
  {
    std::shared_lock lock(mutex_);
    if (snapshot != registry_) {
      lock.unlock();
      return std::make_shared<const std::vector<SkillSummary>>(skill_summaries(*snapshot));
    }
    if (kept_.summaries) return kept_.summaries;
  }
  // The shared registry is never changed once in place, so its summaries hold until a reload
  // replaces it (and drops them with it).
  auto made = std::make_shared<const std::vector<SkillSummary>>(skill_summaries(*snapshot));
  std::unique_lock lock(mutex_);
  if (snapshot != registry_) return made;
  if (!kept_.summaries) kept_.summaries = std::move(made);
  return kept_.summaries;
}

runtime::SharedText SkillService::prompt_section_of(
    const std::shared_ptr<const std::vector<SkillSummary>>& skills,
    const std::vector<std::string>& filter) const {
  if (!skills) return skills_prompt_section({}, filter);
  if (!filter.empty()) return skills_prompt_section(*skills, filter);
  {
    std::shared_lock lock(mutex_);
    if (skills != kept_.summaries) {
      lock.unlock();
      return skills_prompt_section(*skills, filter);
    }
    if (kept_.unfiltered_section) {
      return runtime::SharedText(kept_.unfiltered_section);
    }
  }
  auto made = std::make_shared<const std::string>(skills_prompt_section(*skills, filter));
  std::unique_lock lock(mutex_);
  if (skills == kept_.summaries && !kept_.unfiltered_section) {
    kept_.unfiltered_section = made;
  }
  return runtime::SharedText(std::move(made));
}

runtime::SharedText SkillService::prompt_context_of(
    const std::shared_ptr<const skills::SkillRegistry>& snapshot,
    const std::vector<std::string>& names, std::size_t max_bytes) const {
  if (!snapshot) return {};
  if (!names.empty()) return skill_prompt_context_section(*snapshot, names, max_bytes);
  {
    std::shared_lock lock(mutex_);
    if (snapshot != registry_) {
      lock.unlock();
      return skill_prompt_context_section(*snapshot, names, max_bytes);
    }
    if (kept_.unfiltered_contexts && kept_.contexts_bytes == max_bytes) {
      return runtime::SharedText(kept_.unfiltered_contexts);
    }
  }
  auto made = std::make_shared<const std::string>(
      skill_prompt_context_section(*snapshot, names, max_bytes));
  std::unique_lock lock(mutex_);
  if (snapshot == registry_) {
    kept_.unfiltered_contexts = made;
    kept_.contexts_bytes = max_bytes;
  }
  return runtime::SharedText(std::move(made));
}

std::shared_ptr<const skills::SkillRegistry> SkillService::snapshot(
    const std::optional<std::filesystem::path>& workspace, const SnapshotTurn* turn) const {
  std::shared_ptr<const skills::SkillRegistry> shared;
  {
    std::shared_lock lock(mutex_);
    shared = registry_;
  }
  auto private_copy = [&] {
    return shared ? std::make_shared<skills::SkillRegistry>(*shared)
                  : std::make_shared<skills::SkillRegistry>(folder(), skill_tool_name_rules());
  };
  if (!workspace) return private_copy();
  // The folder's name as a plain string (see workspace_path): only a load needs its path.
  const std::string folder = workspace_path(workspace->native(), "skills");
  // One look at what changed since the last turn answers for the folder and the walk up.
  std::optional<runtime::StampMemo> own_looks;
  runtime::StampMemo& looks = turn && turn->looks ? *turn->looks : own_looks.emplace();
  const std::array<std::optional<runtime::FileStamp>, 1> stamps = {looks.of_native(folder)};
  // A frozen registry refuses every workspace folder, an empty one too, and says so each turn.
  const bool frozen = shared && shared->is_frozen();
  const bool known_empty =
      stamps.front() && !frozen && empty_skill_folders().find(folder, stamps).has_value();
  const auto project_dirs = project_skill_dirs(*workspace, &looks);
  // Nothing to add: the shared registry, which is never changed once in place, is the snapshot.
  if (shared && project_dirs.empty() && (!stamps.front() || known_empty)) {
    if (turn && turn->project_skills) turn->project_skills->clear();
    return shared;
  }
  auto copy = private_copy();
  if (stamps.front() && !known_empty) {
    const std::filesystem::path folder_path(folder);
    if (auto loaded = copy->load_workspace_skills(folder_path); !loaded) {
      const std::string prefix = turn && turn->streaming
                                     ? "Failed to load workspace skills (streaming): "
                                     : "Failed to load workspace skills: ";
      if (turn && turn->listing) {
        logger().warn("effective_llm_tool_definitions: failed to load workspace skills",
                      {{"agent_id", turn->agent_id}, {"error", loaded.error().text()}});
      } else if (turn) {
        logger().warn(prefix + loaded.error().text(), {{"agent_id", turn->agent_id}});
      } else {
        logger().warn(prefix + loaded.error().text());
      }
    } else if (*loaded == 0 && folder_empty(folder_path)) {
      empty_skill_folders().keep(folder, stamps, true);
    }
  }
  std::vector<std::string> found;
  bool failed = false;
  for (const auto& dir : project_dirs) {
    std::map<std::string, const skills::SkillManifest*> before;
    for (const auto& [name, skill] : copy->skills()) before[name] = skill.manifest.get();
    if (!copy->load_workspace_skills(dir)) {
      failed = true;  // what loaded before stays in the copy; no name is reported
      break;
    }
    for (const auto& [name, skill] : copy->skills()) {
      auto it = before.find(name);
      const bool loaded_here = it == before.end() || it->second != skill.manifest.get();
      if (loaded_here && std::ranges::find(found, name) == found.end()) found.push_back(name);
    }
  }
  if (turn && turn->project_skills && !failed) *turn->project_skills = std::move(found);
  return copy;
}

}  // namespace velmiros::kernel
