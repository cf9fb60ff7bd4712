// Skill drafts: a learning frame the user asked to keep, written as Markdown into the skills
// staging folder of a base directory (the home).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "velmiros/types/learning/learning_frame.hpp"

namespace velmiros::kernel {

// `skills/staging` under the base directory; creates nothing.
std::filesystem::path skills_staging_dir(const std::filesystem::path& base);

// "# <intent>", the "## Meta" list (run id, version, op, outcome, tier and the scope's members
// that are present), "## User note", "## Refs" and "## Tags" when there is something to show,
// and "## Episode" last.
std::string render_learning_frame_markdown(const types::LearningFrameV1& frame);

// Invalid: the frame fails its check. Io: the staging folder or the draft could not be written.
enum class SkillDraftErrorKind { Invalid, Io };

struct SkillDraftError {
  SkillDraftErrorKind kind = SkillDraftErrorKind::Io;
  std::string message;

  const std::string& text() const { return message; }
  bool operator==(const SkillDraftError&) const = default;
};

// Checks the frame, creates the staging folder and writes `draft-<run id made file-safe>-<unix
// seconds>.md` (replacing a file of that name). The path, or the check's text, or "create
// skills staging: " / "write skill draft: " and the file system's error. A frame that fails
// the check leaves no folder behind.
std::expected<std::filesystem::path, SkillDraftError> capture_learning_frame(
    const std::filesystem::path& base, const types::LearningFrameV1& frame);

}  // namespace velmiros::kernel
