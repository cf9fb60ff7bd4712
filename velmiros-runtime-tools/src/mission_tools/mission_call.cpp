// The mission tools' admission, graph access, worker context and worker assignments.
#include "velmiros/runtime/mission_tools/mission_call.hpp"

#include <map>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/kernel_handle.hpp"

namespace velmiros::runtime::mission {
namespace {

// Supplies what the mission tools share: admission of the caller, the agent's graph store, the
// text a worker is started with, and a table of which worker holds which feature. The gate's
// result is the agent id that the store is opened with. Worker context and task prompt are built
// in two steps, the second joining the pair made by the first. The assignment table is one per
// process and guarded by its own mutex, and claiming a feature is a check and an insertion under a
// single lock.
std::string quoted_paths(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : paths[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// The output only informs the worker, so a git that could not be run gives an empty text and not
// an error. The exit code is not looked at.
std::string git_stdout(const GitCommandRunner& run, const std::filesystem::path& dir,
                       std::vector<std::string> args) {
  auto output = run(dir, "git", args);
  return output ? output->stdout_text : std::string();
}

// Rows are keyed by worker id and then feature id, so one worker can hold several features. The
// mutex guards the rows and has to be held for each access to them.
struct AssignmentTable {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, WorkerAssignment> rows;
};

// The table is created on first use, which C++ guarantees to happen once even with several
// threads. It lives in memory only, so assignments do not outlast the process.
AssignmentTable& assignments() {
  static AssignmentTable table;
  return table;
}

}  // namespace

// Returns the calling agent's id once it is admitted. The order matters: the last check needs both
// the kernel and the agent id, which the first two establish.
MissionToolResult<std::string> mission_capability_gate(const tools::ToolContext& context) {
  if (!context.kernel)
    return std::unexpected(MissionToolError::refused(std::string(kKernelHandleMissing)));
  if (!context.agent_id)
    return std::unexpected(MissionToolError::refused(std::string(kNoMissionCaller)));
  if (!context.kernel->mission_enabled(*context.agent_id)) {
    // This refusal carries a JSON object as its text, so the caller can tell a disabled capability
    // from other refusals by its error_kind.
    return std::unexpected(MissionToolError::refused(nlohmann::json{
        {"ok", false},
        {"error_kind", "mission_capability_disabled"},
        {"message", kMissionDisabledMessage}}.dump()));
  }
  return *context.agent_id;
}

// Opens the agent's graph database and hands the store over to the caller. A missing home counts
// as a store error, a malformed agent id as invalid input.
MissionToolResult<vesk::memory::GraphMemoryStore> open_mission_graph_store(
    const tools::ToolContext& context, std::string_view agent_id) {
  if (!context.home_dir) {
    return std::unexpected(
        MissionToolError::store(std::string("open graph memory: the daemon's home is not known")));
  }
  auto id = base::parse_uuid(agent_id);
  if (!id)
    return std::unexpected(
        MissionToolError::invalid_input(std::string("open graph memory: agent_id must be a UUID")));
  // The path is built from the parsed id written out again, not from the given text, so that
  // spellings of one UUID which the parser accepts lead to the same database.
  const auto path = vesk::memory::graph_database_path(*context.home_dir, base::to_string(*id));
  std::error_code ignored;  // the open reports what is wrong
  std::filesystem::create_directories(path.parent_path(), ignored);
  auto store = vesk::memory::GraphMemoryStore::open(path);
  if (!store)
    return std::unexpected(MissionToolError::store("open graph memory: " + store.error().text()));
  return std::move(*store);
}

// Falls back to the process's current directory when there is no kernel or the agent has no
// workspace; the result is therefore not always inside a workspace.
std::filesystem::path workspace_or_current_dir(const tools::ToolContext& context,
                                               std::string_view agent_id) {
  if (context.kernel) {
    if (auto workspace = context.kernel->agent_workspace(std::string(agent_id))) return *workspace;
  }
  return ".";
}

// The first text describes where the worker stands, the second what it has to do. If no repository
// is found, for whatever reason, the first names just the workspace.
std::pair<std::string, std::string> mission_worker_context(const GitCommandRunner& run,
                                                           const vesk::mission::Feature& feature,
                                                           const std::filesystem::path& workspace) {
  std::string context;
  if (auto top = git_repo_toplevel(run, workspace)) {
    // In a repository the worker is shown its top, where git runs, the status first.
    const std::string status = git_stdout(run, *top, {"status", "--short"});
    const std::string last_commit = git_stdout(run, *top, {"log", "-1", "--oneline"});
    context = "pwd: " + top->string() + "\ngit status --short:\n" + status +
              "\ngit log -1 --oneline:\n" + last_commit;
  } else {
    context = "pwd: " + workspace.string() + "\n(no git repo)";
  }
  // The file names are put in quotes with quotes and backslashes escaped, so a name containing a
  // comma or a space can still be told from two names.
  std::string assignment = "[mission feature assignment]\nfeature_id=" + feature.feature_id +
                           "\ndescription=" + feature.description +
                           "\ntouches_files=" + quoted_paths(feature.touches_files);
  return {"[mission worker context]\n" + context, std::move(assignment)};
}

// Expects the pair in the order mission_worker_context returns it, the context before the
// assignment. The expected behaviours are joined to one line, so "a" and "b" become "a; b".
std::string worker_task_prompt(const std::pair<std::string, std::string>& context,
                               const vesk::mission::Feature& feature) {
  std::string expected;
  for (std::size_t i = 0; i < feature.expected_behavior.size(); ++i) {
    if (i > 0) expected += "; ";
    expected += feature.expected_behavior[i];
  }
  return context.first + "\n\n" + context.second + "\n\nMission feature " + feature.feature_id +
         ": " + feature.description + "\nExpected behavior: " + expected;
}

// Writes the row without asking who else holds the feature, and replaces a row with the same
// worker and feature. Where two dispatches could compete, claim_feature_for_worker is the one that
// checks.
void assign_feature_to_worker(std::string_view worker_id, std::string_view feature_id,
                              WorkerAssignment assignment) {
  auto& table = assignments();
  std::lock_guard lock(table.mutex);
  table.rows.insert_or_assign({std::string(worker_id), std::string(feature_id)},
                              std::move(assignment));
}

// Releasing an assignment that does not exist changes nothing, so a repeated release does no harm.
void release_feature_assignment(std::string_view worker_id, std::string_view feature_id) {
  auto& table = assignments();
  std::lock_guard lock(table.mutex);
  table.rows.erase({std::string(worker_id), std::string(feature_id)});
}

// The row is returned as a copy, because a reference could be changed or erased by another thread
// as soon as the lock is gone.
std::optional<WorkerAssignment> feature_assignment(std::string_view worker_id,
                                                   std::string_view feature_id) {
  auto& table = assignments();
  std::lock_guard lock(table.mutex);
  auto it = table.rows.find({std::string(worker_id), std::string(feature_id)});
  if (it == table.rows.end()) return std::nullopt;
  return it->second;
}

namespace {

// The caller must already hold the table's mutex; locking it here again would be undefined for a
// std::mutex. The rows are searched one by one because the key begins with the worker, and the
// question is whether any worker holds the feature. The same feature id in another owner's mission
// does not count.
bool taken_locked(const AssignmentTable& table, std::string_view owner_agent_id,
                  std::string_view mission_id, std::string_view feature_id) {
  for (const auto& [key, assignment] : table.rows) {
    if (key.second == feature_id && assignment.owner_agent_id == owner_agent_id &&
        assignment.mission_id == mission_id) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The answer describes the moment of the call and may be outdated once the lock is released. To
// act on a free feature, claim it and go by that result.
bool feature_in_dispatch(std::string_view owner_agent_id, std::string_view mission_id,
                         std::string_view feature_id) {
  auto& table = assignments();
  std::lock_guard lock(table.mutex);
  return taken_locked(table, owner_agent_id, mission_id, feature_id);
}

// Of two workers claiming feature f1 of the same owner and mission, the first gets true and the
// second false. The worker is not part of the test, so a worker that claims its own feature again
// also gets false and keeps its row unchanged.
bool claim_feature_for_worker(std::string_view worker_id, std::string_view feature_id,
                              WorkerAssignment assignment) {
  auto& table = assignments();
  std::lock_guard lock(table.mutex);
  // The check and the insertion share one lock; with a release in between, two dispatches could
  // both find the feature free and both start a worker on it.
  if (taken_locked(table, assignment.owner_agent_id, assignment.mission_id, feature_id)) {
    return false;
  }
  table.rows.insert_or_assign({std::string(worker_id), std::string(feature_id)},
                              std::move(assignment));
  return true;
}

}  // namespace velmiros::runtime::mission
