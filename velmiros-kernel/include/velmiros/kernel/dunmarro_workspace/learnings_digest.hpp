// The learnings digest of the skills workspace: the pending entries of its three `.learnings`
// logs counted, and once per local date a digest with the counts and the last lines of each log
// appended to the workspace's daily memory file.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace velmiros::kernel {

// Occurrences of "**Status**: pending"; 0 when the file cannot be read as UTF-8 text.
std::size_t count_pending_entries(const std::filesystem::path& file);
// The last 80 lines joined with "\n"; empty when the file cannot be read as UTF-8 text.
std::string tail_file_lines(const std::filesystem::path& file);
std::string io_error_text(const std::error_code& error);

std::expected<void, std::string> append_learnings_digest(
    const std::filesystem::path& daily_file, std::string_view marker, std::string_view stamp,
    std::size_t learnings, std::size_t errors, std::size_t features,
    const std::filesystem::path& learnings_dir);

struct LearningsDigestRun {
  std::filesystem::path daily_file;
  bool appended = false;
};

// The whole run over the workspace root: folders made, counts taken, `.pipeline-state.json`
// replaced, and the digest appended unless today's marker is already in the daily file.
std::expected<LearningsDigestRun, std::string> run_learnings_digest(
    const std::filesystem::path& root);

}  // namespace velmiros::kernel
