// The git probes, stash snapshots and stash applications of mission work.
#include "velmiros/runtime/mission_tools/git_checkpoints.hpp"

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/runtime/child_process/subprocess_env.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime::mission {
namespace {

// Runs git through an exchangeable runner and turns its output into snapshots, apply outcomes and
// typed errors. The runner reports an error only when git could not be run to its end; a nonzero
// exit code comes back as output, and each operation decides what it means. A snapshot first finds
// the repository's top, then creates a stash commit there and reads HEAD, and a later apply uses
// the top and stash id stored in that snapshot. The functions hold no state between calls.
std::string trimmed(std::string_view text) {
  return std::string(text::trim_white_space(text));
}

std::expected<GitCommandOutput, GitError> run_git(const GitCommandRunner& run,
                                                  const std::filesystem::path& dir,
                                                  std::vector<std::string> args) {
  return run(dir, "git", args);
}

GitError command_failed(const GitCommandOutput& output) {
  return {GitError::Kind::CommandFailed, {}, output.exit_code, output.stderr_text};
}

// The comparison is case-sensitive and knows the word in capitals and in small letters, so
// "CONFLICT (content): Merge conflict in a.txt" counts and "Conflict" alone does not.
bool names_conflict(std::string_view line) {
  return line.find("CONFLICT") != std::string_view::npos ||
         line.find("conflict") != std::string_view::npos ||
         line.find("Merge conflict") != std::string_view::npos;
}

// Appends to the list and does not clear it, so stdout and stderr can be collected one after the
// other.
void collect_conflict_lines(std::string_view text, std::vector<std::string>& out) {
  std::size_t start = 0;
  while (start <= text.size()) {
    // Without a further newline, find gives npos and the minimum turns that into the text's end,
    // so an unterminated last line is read too. The next start is then one past the size, which
    // ends the loop.
    const auto end = std::min(text.find('\n', start), text.size());
    const auto line = text::trim_white_space(text.substr(start, end - start));
    if (!line.empty() && names_conflict(line)) out.emplace_back(line);
    start = end + 1;
  }
}

}  // namespace

std::string GitError::text() const {
  switch (kind) {
    case Kind::Shell:
      return "shell: " + detail;
    case Kind::NotARepository:
      return "not a git repository at " + detail;
    case Kind::CommandFailed:
      return "git command failed (exit " + std::to_string(exit_code) + "): " + stderr_text;
    case Kind::MissingStashSha:
      return "missing stash sha in output";
  }
  // Reached only if the kind holds a value outside the enumerators above.
  return "shell: " + detail;
}

// The returned function keeps its own copies of the stop token and the time limit, so it can be
// used after this call has returned.
GitCommandRunner system_git_runner(std::stop_token stop, std::chrono::milliseconds time_limit) {
  return [stop, time_limit](
             const std::filesystem::path& directory, std::string_view program,
             const std::vector<std::string>& args) -> std::expected<GitCommandOutput, GitError> {
    base::ChildOptions options;
    options.program = std::string(program);
    options.args = args;
    options.environment = tools::subprocess_base_env(base::process_env(), {});
    options.working_directory = directory;
    options.timeout = time_limit;
    options.stop = stop;
    auto result = base::run_child(options);
    if (!result) return std::unexpected(GitError{GitError::Kind::Shell, result.error().text()});
    // The exit code is optional and is dereferenced below, so a child without one has to leave
    // here. When the child was both stopped and timed out, the message names the stop.
    if (result->timed_out || result->stopped || !result->exit_code) {
      return std::unexpected(GitError{GitError::Kind::Shell,
                                      result->stopped ? std::string("git was stopped")
                                                      : std::string("git did not finish in time")});
    }
    // Git can print file names and messages in other encodings; both streams are made valid UTF-8
    // here, before they reach results and prompts.
    return GitCommandOutput{text::to_valid_utf8(result->stdout_text),
                            text::to_valid_utf8(result->stderr_text), *result->exit_code};
  };
}

std::expected<std::filesystem::path, GitError> git_repo_toplevel(const GitCommandRunner& run,
                                                                 const std::filesystem::path& dir) {
  auto output = run_git(run, dir, {"rev-parse", "--show-toplevel"});
  if (!output) return std::unexpected(output.error());
  auto top = trimmed(output->stdout_text);
  // A nonzero exit is read as "no repository here", and so is an empty answer, since an empty path
  // would make later commands run in the wrong directory. Git ends the path with a newline, which
  // the trimming removes.
  if (output->exit_code != 0 || top.empty()) {
    return std::unexpected(GitError{GitError::Kind::NotARepository, dir.string()});
  }
  return std::filesystem::path(top);
}

// Creates the stash commit without changing the working tree. Both commands run at the
// repository's top, even when the given directory lies deeper.
std::expected<types::FeatureSnapshot, GitError> git_stash_snapshot(
    const GitCommandRunner& run, const std::filesystem::path& dir) {
  auto top = git_repo_toplevel(run, dir);
  if (!top) return std::unexpected(top.error());
  auto stash = run_git(run, *top, {"stash", "create"});
  if (!stash) return std::unexpected(stash.error());
  if (stash->exit_code != 0) return std::unexpected(command_failed(*stash));
  auto stash_sha = trimmed(stash->stdout_text);
  // Git exits with 0 and prints nothing when there are no local changes to stash, so a clean tree
  // ends here with MissingStashSha and not with a failed command.
  if (stash_sha.empty()) return std::unexpected(GitError{GitError::Kind::MissingStashSha});
  auto head = run_git(run, *top, {"rev-parse", "HEAD"});
  if (!head) return std::unexpected(head.error());
  if (head->exit_code != 0) return std::unexpected(command_failed(*head));
  types::FeatureSnapshot snapshot;
  snapshot.repo_toplevel = *top;
  snapshot.stash_sha = std::move(stash_sha);
  snapshot.head_sha = trimmed(head->stdout_text);
  snapshot.taken_at = std::chrono::system_clock::now();
  return snapshot;
}

// A stash that does not apply is a normal outcome with clean left unset and the reasons in
// conflicts; the error branch is kept for a git that could not be run.
std::expected<StashApplyOutcome, GitError> git_stash_apply(const GitCommandRunner& run,
                                                           const types::FeatureSnapshot& snapshot) {
  auto output = run_git(run, snapshot.repo_toplevel, {"stash", "apply", snapshot.stash_sha});
  if (!output) return std::unexpected(output.error());
  StashApplyOutcome outcome;
  if (output->exit_code == 0) {
    outcome.clean = true;
    return outcome;
  }
  collect_conflict_lines(output->stdout_text, outcome.conflicts);
  collect_conflict_lines(output->stderr_text, outcome.conflicts);
  // Git can also refuse without naming a conflict, for instance when local changes would be
  // overwritten. Its whole output is then handed on, so that the caller still learns the reason.
  if (outcome.conflicts.empty()) {
    auto whole = trimmed(output->stdout_text + output->stderr_text);
    if (!whole.empty()) outcome.conflicts.push_back(std::move(whole));
  }
  return outcome;
}

// Accepts 4 to 64 hexadecimal digits in either case. "abc" is too short, while "HEAD" and
// "stash@{0}" hold other characters; a leading hyphen fails as well, so an accepted value cannot
// be read by git as an option.
bool is_commit_id(std::string_view text) {
  if (text.size() < 4 || text.size() > 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace velmiros::runtime::mission
