// Skill drafts in the staging folder.
#include "velmiros/kernel/skills_staging/skill_drafts.hpp"

#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/time.hpp"

namespace velmiros::kernel {
namespace {

// ASCII letters, digits and "-" stay; every other byte of a character becomes one "_" for the
// whole character.
std::string file_safe(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte of a multi-byte character is 0xC0 or above and gets the "_" below, so its
    // continuation bytes (0x80 to 0xBF) add nothing. "é" is C3 A9 and gives one "_", not two.
    if (c >= 0x80 && (c & 0xC0) == 0x80) continue;  // a continuation byte of the same character
    const bool keep =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    // Slashes and dots are replaced too, so a run id adds no folder level to the draft's path:
    // "a/b.c" becomes "a_b_c".
    out += keep ? static_cast<char>(c) : '_';
  }
  return out;
}

// A Meta line ends with no line feed of its own: the piece after it starts with one.
void meta_line(std::string& out, std::string_view key, std::string_view value) {
  out += "\n- ";
  out += key;
  out += ": ";
  out += value;
}

// A Refs line ends with its line feed.
void ref_line(std::string& out, std::string_view key, std::string_view value) {
  out += "- ";
  out += key;
  out += ": ";
  out += value;
  out += '\n';
}

}  // namespace

std::filesystem::path skills_staging_dir(const std::filesystem::path& base) {
  return base / "skills" / "staging";
}

std::string render_learning_frame_markdown(const types::LearningFrameV1& frame) {
  // run_id is written here and not through meta_line, which would put a line feed before it and
  // leave two blank lines under the heading.
  std::string out = "# " + frame.intent + "\n\n## Meta\n\n- run_id: " + frame.run_id;
  meta_line(out, "frame_version", frame.frame_version);
  meta_line(out, "op", types::written_name(frame.op));
  meta_line(out, "outcome", types::written_name(frame.outcome));
  meta_line(out, "tier", types::written_name(frame.tier));
  if (frame.scope) {
    if (frame.scope->hand_id) meta_line(out, "hand_id", *frame.scope->hand_id);
    if (frame.scope->agent_id) meta_line(out, "agent_id", *frame.scope->agent_id);
    if (frame.scope->channel) meta_line(out, "channel", *frame.scope->channel);
  }
  // The Meta list is still open at its last line, so the first line feed ends that line and the
  // second makes the blank one. An empty note is treated like a missing one.
  if (frame.user_note && !frame.user_note->empty())
    out += "\n\n## User note\n\n" + *frame.user_note;
  // The heading is written only when at least one reference is present; a refs record with all
  // three missing leaves no empty section.
  if (frame.refs &&
      (frame.refs->trace_uri || frame.refs->bundle_path || frame.refs->prior_skill_id)) {
    out += "\n\n## Refs\n\n";
    if (frame.refs->trace_uri) ref_line(out, "trace_uri", *frame.refs->trace_uri);
    if (frame.refs->bundle_path) ref_line(out, "bundle_path", *frame.refs->bundle_path);
    if (frame.refs->prior_skill_id) ref_line(out, "prior_skill_id", *frame.refs->prior_skill_id);
  }
  if (!frame.tags.empty()) {
    out += "\n## Tags\n\n";
    for (std::size_t i = 0; i < frame.tags.size(); ++i) {
      if (i > 0) out += ", ";
      out += frame.tags[i];
    }
    out += '\n';
  }
  out += "\n## Episode\n\n" + frame.episode + "\n";
  return out;
}

std::expected<std::filesystem::path, SkillDraftError> capture_learning_frame(
    const std::filesystem::path& base, const types::LearningFrameV1& frame) {
  // The check comes before any disk work, so a refused frame creates neither the folder nor a
  // file.
  if (auto refused = types::validate_learning_frame(frame)) {
    return std::unexpected(SkillDraftError{SkillDraftErrorKind::Invalid, refused->text()});
  }
  const auto folder = skills_staging_dir(base);
  // With an error code the call reports failure instead of throwing, and a folder that already
  // exists is no error.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    return std::unexpected(
        SkillDraftError{SkillDraftErrorKind::Io, "create skills staging: " + ec.message()});
  }
  // A clock set before 1970 counts as 0, which keeps a minus sign out of the name. Run id "a/b" at
  // second 100 gives "draft-a_b-100.md".
  const auto seconds = std::max<std::int64_t>(base::now_unix_seconds(), 0);
  const auto path =
      folder / ("draft-" + file_safe(frame.run_id) + "-" + std::to_string(seconds) + ".md");
  if (auto written = base::write_file_atomic(path, render_learning_frame_markdown(frame));
      !written) {
    return std::unexpected(
        SkillDraftError{SkillDraftErrorKind::Io, "write skill draft: " + written.error().text()});
  }
  return path;
}

}  // namespace velmiros::kernel
