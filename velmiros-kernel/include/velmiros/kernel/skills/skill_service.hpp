// The skill service (`SkillService`): the shared skill registry, created at boot with the
// built-in and the user's skills (frozen in stable mode), replaced whole by a hot reload, copied
// per turn with the workspace's skills (shared as it is with a turn whose workspace adds none),
// and what turns read of it (summaries, prompt sections), kept while the registry stays. It
// needs nothing of the kernel but the home folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "velmiros/kernel/agents/agent_tools.hpp"
#include "velmiros/kernel/kernel_error.hpp"
#include "velmiros/runtime/prompt/shared_text.hpp"

namespace velmiros::runtime {
class StampMemo;
}  // namespace velmiros::runtime

namespace velmiros::skills {
class SkillRegistry;
}  // namespace velmiros::skills

namespace velmiros::kernel {

class SkillService {
 public:
  explicit SkillService(std::filesystem::path home_dir);
  SkillService(const SkillService&) = delete;
  SkillService& operator=(const SkillService&) = delete;

  // Puts the boot's registry in place (built beside the boot's other steps; a stable boot has
  // frozen it already).
  void boot(std::shared_ptr<skills::SkillRegistry> registry);

  // The names of the skills the shared skill registry holds, sorted.
  std::vector<std::string> names() const;
  // The user's skills folder (`skills` in the home folder).
  std::filesystem::path folder() const;
  // Builds a fresh registry (built-in skills, then the user's folders) and puts it in place,
  // unless the registry is frozen. Returns how many user skills it loaded.
  KernelOpResult<std::size_t> reload();
  bool frozen() const;

  // A private copy of the shared registry with the skills of the workspace's `skills` folder and
  // its project-local folders added; the shared registry is never changed by it, and is itself
  // the snapshot when the workspace adds nothing (no folder to read). A turn passes
  // its agent (for the warning of a `skills` folder that fails to load, which streaming turns
  // mark) and gets the names of the project-local skills, each once; none when a project-local
  // folder failed to load. A turn that looks at more files for its prompt lends the memo of
  // those looks (none: the snapshot makes its own).
  struct SnapshotTurn {
    std::string agent_id;
    bool streaming = false;
    std::vector<std::string>* project_skills = nullptr;
    runtime::StampMemo* looks = nullptr;
    // Asked for the agent's tool list outside a turn: the warning names that listing and gives
    // the failure as a field of its own.
    bool listing = false;
  };
  std::shared_ptr<const skills::SkillRegistry> snapshot(
      const std::optional<std::filesystem::path>& workspace,
      const SnapshotTurn* turn = nullptr) const;
  // The summaries of a snapshot: those of the shared registry are made once and kept until the
  // registry is replaced, a private copy's are made afresh.
  std::shared_ptr<const std::vector<SkillSummary>> summaries_of(
      const std::shared_ptr<const skills::SkillRegistry>& snapshot) const;
  // True for the kept summaries of the shared registry (they stay the same from turn to turn).
  bool are_shared_summaries(const std::shared_ptr<const std::vector<SkillSummary>>& skills) const;
  // skills_prompt_section of those summaries; the shared registry's unfiltered list is kept
  // with its summaries, and handed out as the kept text itself.
  runtime::SharedText prompt_section_of(
      const std::shared_ptr<const std::vector<SkillSummary>>& skills,
      const std::vector<std::string>& filter) const;
  // skill_prompt_context_section of a snapshot; the shared registry's for agents naming no
  // skills is kept with its summaries (for the last `max_bytes` asked), and handed out so.
  runtime::SharedText prompt_context_of(
      const std::shared_ptr<const skills::SkillRegistry>& snapshot,
      const std::vector<std::string>& names, std::size_t max_bytes) const;

 private:
  std::filesystem::path home_dir_;
  // The shared skill registry, replaced whole by a reload; turns copy it under the read lock.
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const skills::SkillRegistry> registry_;
  // What turns read of registry_, made by the first turn that reads it and dropped with it.
  struct Kept {
    std::shared_ptr<const std::vector<SkillSummary>> summaries;
    std::shared_ptr<const std::string> unfiltered_section;
    std::shared_ptr<const std::string> unfiltered_contexts;
    std::size_t contexts_bytes = 0;  // the cap unfiltered_contexts was made with
  };
  mutable Kept kept_;
};

}  // namespace velmiros::kernel
