// The learnings export of a skills workspace (the `.learnings` logs and the daily `memory`
// files): the pending counts into `.learnings/.pipeline-state.json`, and a digest of the logs
// appended to today's daily memory file once per local day.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velmiros/runtime/env_lookup.hpp"

namespace velmiros::types {
struct DunmarroWorkspaceConfig;
}

namespace velmiros::kernel {

// Io: a folder or file of the workspace could not be made or written.
enum class LearningsExportErrorKind { Io };

struct LearningsExportError {
  LearningsExportErrorKind kind = LearningsExportErrorKind::Io;
  std::string message;

  static LearningsExportError io(std::string message) {
    return {LearningsExportErrorKind::Io, std::move(message)};
  }

  const std::string& text() const { return message; }
  bool operator==(const LearningsExportError&) const = default;
};

struct ExportSummary {
  std::filesystem::path daily;
  bool appended = false;
};

// `skills-workspace` under the home.
std::filesystem::path default_skills_workspace_dir(const std::filesystem::path& home);
// The variable's trimmed value as a path when it is set, valid UTF-8 and not blank.
std::optional<std::filesystem::path> env_workspace_path(const runtime::EnvLookup& env,
                                                        std::string_view name);
// First hit: DUNMARRO_WORKSPACE, VELMIROS_SKILLS_WORKSPACE, the configured path, the default.
std::filesystem::path skills_workspace_dir(const types::DunmarroWorkspaceConfig& config,
                                           const std::filesystem::path& home,
                                           const runtime::EnvLookup& env);

// Occurrences of "**Status**: pending" in the file; 0 when it cannot be read as UTF-8 text.
std::uint64_t count_pending_entries(const std::filesystem::path& file);
// The file's last 80 lines (a carriage return before a line feed dropped) joined by line feeds,
// without a final one; empty when the file cannot be read as UTF-8 text.
std::string tail_file_lines(const std::filesystem::path& file);

struct DigestCounts {
  std::uint64_t learnings = 0;
  std::uint64_t errors = 0;
  std::uint64_t features = 0;
};
// Appends the digest (marker line, heading with the time, the counts, and the last 80 lines of
// each log that exists) to the daily file, creating it; fails Io ("open daily memory: " when it
// cannot be opened).
std::expected<void, LearningsExportError> append_learnings_digest(
    const std::filesystem::path& daily, std::string_view marker, std::string_view updated_at,
    const DigestCounts& counts, const std::filesystem::path& learnings);

// The clock of an export: the local date (YYYY-MM-DD) and the UTC time text.
struct ExportClock {
  std::string local_date;
  std::string utc_time;
};
ExportClock export_clock_now();

// Writes the pending counts and appends today's digest unless the daily file has it; fails Io.
std::expected<ExportSummary, LearningsExportError> export_learnings(
    const std::filesystem::path& root,
    const std::function<ExportClock()>& clock = export_clock_now);

// The sum of the three pending counts of the state file, saturating at 2^32 - 1; nothing when
// the file is missing, not JSON or not of the expected shape.
std::optional<std::uint32_t> read_pipeline_state(const std::filesystem::path& root);

// The start-up export: only when enabled and asked for at start-up, and only into a workspace
// that exists (none is created); the outcome is logged, never returned.
void run_startup_learnings_export(const types::DunmarroWorkspaceConfig& config,
                                  const std::filesystem::path& home, const runtime::EnvLookup& env);

}  // namespace velmiros::kernel
