// The skill error's kinds and their fixed texts.
#include "velmiros/skills/skill_error.hpp"

namespace velmiros::skills {

// Turns a skill error into one line of text: a fixed prefix chosen by the error's kind, followed
// by the detail stored with it. The prefixes carry their own colon and space, so text() joins the
// two parts without adding a separator.
std::string_view skill_error_prefix(SkillErrorKind kind) {
  switch (kind) {
    case SkillErrorKind::NotFound:
      return "Skill not found: ";
    case SkillErrorKind::InvalidManifest:
      return "Invalid skill manifest: ";
    case SkillErrorKind::AlreadyInstalled:
      return "Skill already installed: ";
    case SkillErrorKind::RuntimeNotAvailable:
      return "Runtime not available: ";
    case SkillErrorKind::ExecutionFailed:
      return "Skill execution failed: ";
    case SkillErrorKind::Io:
      return "IO error: ";
    case SkillErrorKind::Network:
      return "Network error: ";
    case SkillErrorKind::RateLimited:
      return "Rate limited by Vondrel \xE2\x80\x94 please wait a moment and try again: ";
    case SkillErrorKind::TomlParse:
      return "TOML parse error: ";
    case SkillErrorKind::YamlParse:
      return "YAML parse error: ";
    case SkillErrorKind::SecurityBlocked:
      return "Security blocked: ";
  }
  // Reached only when the kind matches none of the cases above; text() then gives the detail
  // alone.
  return "";
}

std::string SkillError::text() const {
  return std::string(skill_error_prefix(kind)) + detail;
}

}  // namespace velmiros::skills
