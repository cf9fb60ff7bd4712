// Git checkpoints of a feature's work: the repository top of a directory, a stash commit of its
// uncommitted changes taken without touching the working tree, the index or the stash list, and
// the re-application of such a commit with the conflict lines git printed. Git is run through a
// runner, so that the operations can be driven by a scripted one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/types/orchestration/mission_handoff.hpp"

namespace velmiros::runtime::mission {

struct GitCommandOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t exit_code = 0;
};

struct GitError {
  enum class Kind { Shell, NotARepository, CommandFailed, MissingStashSha };
  Kind kind = Kind::Shell;
  std::string detail;  // the system's text, or the directory asked about
  std::int32_t exit_code = 0;
  std::string stderr_text;
  // "shell: ...", "not a git repository at ...", "git command failed (exit N): ...",
  // "missing stash sha in output".
  std::string text() const;
};

// Runs `program` with `args` in `directory`; a non-zero exit is an output, not an error.
using GitCommandRunner = std::function<std::expected<GitCommandOutput, GitError>(
    const std::filesystem::path& directory, std::string_view program,
    const std::vector<std::string>& args)>;

// The system runner: the program from the search path, standard input closed, both outputs
// captured (invalid UTF-8 replaced), an environment of the host's plain variables only, ended
// after `time_limit` or on `stop` (reported as a Shell error).
GitCommandRunner system_git_runner(std::stop_token stop = {},
                                   std::chrono::milliseconds time_limit = std::chrono::seconds(60));

std::expected<std::filesystem::path, GitError> git_repo_toplevel(const GitCommandRunner& run,
                                                                 const std::filesystem::path& dir);
std::expected<types::FeatureSnapshot, GitError> git_stash_snapshot(
    const GitCommandRunner& run, const std::filesystem::path& dir);

struct StashApplyOutcome {
  std::vector<std::string> conflicts;
  bool clean = false;
};
// Fails only when git cannot be run; a failed apply is `clean` false with the lines that name a
// conflict (or the whole trimmed output when none does).
std::expected<StashApplyOutcome, GitError> git_stash_apply(const GitCommandRunner& run,
                                                           const types::FeatureSnapshot& snapshot);

// A commit id as git prints it: 4 to 64 hexadecimal digits, nothing else (so never an option).
bool is_commit_id(std::string_view text);

}  // namespace velmiros::runtime::mission
