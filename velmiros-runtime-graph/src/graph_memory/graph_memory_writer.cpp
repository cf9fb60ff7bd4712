// The agent's memory-graph writer: the shared handle over its database and every kind of node a
// turn records.
#include "velmiros/runtime/graph_memory/graph_memory_writer.hpp"
#include "velmiros/runtime/tool_runner/mcp_hint_learning.hpp"

#include <malloc.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velmiros/base/concurrency/alarm.hpp"
#include "velmiros/base/concurrency/keyed_executor.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_controls.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_exports.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_learning.hpp"
#include "velmiros/runtime/graph_memory/inbox_reader.hpp"
#include "velmiros/runtime/graph_memory/memory_context.hpp"
#include "velmiros/runtime/graph_memory/missions_block.hpp"
#include "velmiros/runtime/graph_memory/turn_fact_extraction.hpp"
#include "velmiros/runtime/graph_memory/vesk_mcp_state.hpp"
#include "velmiros/runtime/hardening/loop_recovery_seeds.hpp"
#include "velmiros/runtime/hardening/turn_switches.hpp"
#include "velmiros/runtime/procedure_learning/procedure_learning_host.hpp"
#include "velmiros/runtime/prompt/workspace_context.hpp"
#include "velmiros/runtime/tools/delegation_episode.hpp"
#include "velmiros/runtime/tools/process/secret_redaction.hpp"
#include "velmiros/runtime/turn_metrics/agent_loop_counters.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "vesk/memory/promised_writes.hpp"
#include "vesk/memory/recall_queries.hpp"

namespace velmiros::runtime {

namespace vm = vesk::memory;

namespace {

// Never destroyed: a writer let go while the program exits still writes (and may log) the
// reference counts it owes.
const base::Logger& writer_log() {
  static const auto* logger = new base::Logger("velmiros_runtime::graph_memory_writer");
  return *logger;
}

// Seven days: how far back the previous episode of a new one is looked for.
constexpr std::int64_t kFollowsWindowSecs = 604'800;

std::optional<std::string> trimmed_project(const std::optional<std::string>& project) {
  if (!project) return std::nullopt;
  auto trimmed = text::trim_white_space(*project);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void append_unique(std::vector<std::string>& into, const std::vector<std::string>& tags) {
  for (const auto& tag : tags) {
    if (std::find(into.begin(), into.end(), tag) == into.end()) into.push_back(tag);
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

float clamp_unit(float value) {
  return std::clamp(value, 0.0f, 1.0f);
}

vm::VeskMemoryNode owned_node(std::string_view agent_id, vm::MemoryCategory category,
                              vm::VeskNodeType payload,
                              const std::optional<std::string>& project = std::nullopt) {
  vm::VeskMemoryNode node;
  node.id = base::new_uuid_v4();
  node.memory_category = category;
  node.importance_score = 0.5f;
  node.agent_id = std::string(agent_id);
  node.project_id = trimmed_project(project);
  node.node_type = std::move(payload);
  return node;
}

// The outcome word a trajectory row stores, from the loop's text.
vm::TrajectoryOutcome outcome_of(std::string_view text) {
  if (text == "failure") return vm::TrajectoryOutcome::Failure;
  if (text == "aborted") return vm::TrajectoryOutcome::Aborted;
  if (text == "partial_success") return vm::TrajectoryOutcome::PartialSuccess;
  return vm::TrajectoryOutcome::Success;
}

// Reports one write to the kernel and counts the outcome; a failure is only logged.
void graph_write_kernel_notify(const std::shared_ptr<KernelHandle>& kernel,
                               const std::string& agent_id, const std::string& kind,
                               std::optional<GraphMemoryWriteProvenance>&& provenance) {
  auto sent = kernel->notify_graph_memory_write(agent_id, kind, std::move(provenance));
  auto& counters = agent_loop_counters();
  if (sent) {
    counters.graph_memory_kernel_notify_ok_total.fetch_add(1);
  } else {
    counters.graph_memory_kernel_notify_err_total.fetch_add(1);
    // Told on the turn loop's target: the loop hands every writer this callback.
    static const auto* loop_log = new base::Logger("velmiros_runtime::agent_loop");
    loop_log->warn(
        "GraphMemoryWrite kernel notify failed (dashboard timeline/SSE may miss this write)",
        {{"agent_id", agent_id}, {"kind", kind}, {"error", sent.error().text()}});
  }
}

}  // namespace

namespace {

struct AgentGraphReleases {
  std::mutex mutex;
  std::vector<AgentGraphRelease> releases;
};
AgentGraphReleases& kept_agent_graph_releases() {
  static AgentGraphReleases kept;
  return kept;
}

// A copy, called outside the lock: a release may add another.
std::vector<AgentGraphRelease> agent_graph_releases() {
  auto& kept = kept_agent_graph_releases();
  std::lock_guard lock(kept.mutex);
  return kept.releases;
}

}  // namespace

void on_agent_graph_release(AgentGraphRelease release) {
  auto& kept = kept_agent_graph_releases();
  std::lock_guard lock(kept.mutex);
  kept.releases.push_back(std::move(release));
}

GraphMemoryNotify kernel_graph_memory_notify(std::shared_ptr<KernelHandle> kernel) {
  if (!kernel) return {};
  return [kernel = std::move(kernel)](const std::string& agent_id, const std::string& kind,
                                      std::optional<GraphMemoryWriteProvenance>&& provenance) {
    graph_write_kernel_notify(kernel, agent_id, kind, std::move(provenance));
  };
}

namespace {

// Every turn opens the writer of its agent: the store stays open between turns, so that a turn
// pays for no open and the write-ahead log is not checkpointed (and synced) by the close of the
// file's last connection after every turn. A file that was replaced or removed since (another
// inode) gets a fresh store.
struct KeptStore {
  std::uint64_t device = 0, inode = 0;
  std::shared_ptr<void> shared;
};
std::mutex& kept_stores_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<std::string, KeptStore>& kept_stores() {
  static std::map<std::string, KeptStore> kept;
  return kept;
}
constexpr std::size_t kKeptStores = 256;

// The file's device and inode (links followed) and whether it is a regular file. Every turn
// asks twice (the MCP notes' open and the turn's): the answer is kept while no change to which
// file is there is reported, instead of a path walk each time.
struct FileIdentity {
  std::pair<std::uint64_t, std::uint64_t> id;
  bool regular = false;
};
std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  const auto stamp = file_identity_stamp(path);
  if (!stamp) return std::nullopt;
  return FileIdentity{{stamp->device, stamp->inode}, S_ISREG(stamp->mode)};
}
std::optional<std::pair<std::uint64_t, std::uint64_t>> id_of(
    const std::optional<FileIdentity>& file) {
  if (!file) return std::nullopt;
  return file->id;
}

}  // namespace

GraphMemoryResult<std::shared_ptr<AgentGraphMemoryWriter>> AgentGraphMemoryWriter::open(
    const std::filesystem::path& home, std::string agent_id, GraphMemoryNotify notify,
    EnvLookup env) {
  const auto path = kept_agent_graph_memory_db_path(home, agent_id);
  // The writes of the agent's last turn may still follow its reply: a turn (and anyone else
  // opening the writer) reads the graph with them.
  wait_for_graph_writes(path, agent_id);
  return open_at(path, home, std::move(agent_id), std::move(notify), std::move(env),
                 id_of(file_identity(path)));
}

std::shared_ptr<AgentGraphMemoryWriter> AgentGraphMemoryWriter::open_existing(
    const std::filesystem::path& home, std::string agent_id) {
  const auto path = kept_agent_graph_memory_db_path(home, agent_id);
  auto identity = file_identity(path);
  if (!identity || !identity->regular) return nullptr;
  // Only writes still owed to the file are waited for; the file may have changed meanwhile,
  // so it is looked at again after a wait (with nothing owed to it, no wait and no second look).
  if (vm::promised_writes_open() != 0 && wait_for_graph_writes(path, agent_id)) {
    identity = file_identity(path);
  }
  if (!identity || !identity->regular) return nullptr;
  auto opened = open_at(path, home, std::move(agent_id), {}, process_env(), id_of(identity));
  return opened ? std::move(*opened) : nullptr;
}

GraphMemoryResult<std::shared_ptr<AgentGraphMemoryWriter>> AgentGraphMemoryWriter::open_after(
    std::shared_ptr<AgentGraphMemoryWriter> read, const std::filesystem::path& home,
    std::string agent_id, GraphMemoryNotify notify) {
  // With nothing owed, open would wait for nothing and find the file the notes were read from.
  if (read && vm::promised_writes_open() == 0 && read->agent_id_ == agent_id &&
      read->home_ == home) {
    return std::shared_ptr<AgentGraphMemoryWriter>(new AgentGraphMemoryWriter(
        home, std::move(agent_id), read->shared_, std::move(notify), process_env()));
  }
  return open(home, std::move(agent_id), std::move(notify));
}

bool AgentGraphMemoryWriter::wait_for_graph_writes(const std::filesystem::path& path,
                                                   const std::string& agent_id) {
  // Writes held in the open transaction of the kept store are read there, as they are.
  const auto wait = vm::wait_for_promised_writes_of(path, vm::kPromisedWritesWait, false);
  if (!wait.kept) {
    writer_log().warn(
        "VESK graph memory: the previous turn's writes are not done yet; reading "
        "the graph without them",
        {{"agent_id", agent_id}});
  }
  return wait.waited;
}

GraphMemoryResult<std::shared_ptr<AgentGraphMemoryWriter>> AgentGraphMemoryWriter::open_at(
    const std::filesystem::path& path, const std::filesystem::path& home, std::string agent_id,
    GraphMemoryNotify notify, EnvLookup env, std::optional<FileId> now) {
  auto& kept = kept_stores();
  std::unique_lock lock(kept_stores_mutex());
  if (auto it = kept.find(path.native()); it != kept.end()) {
    if (now && now->first == it->second.device && now->second == it->second.inode) {
      return std::shared_ptr<AgentGraphMemoryWriter>(new AgentGraphMemoryWriter(
          home, std::move(agent_id), std::static_pointer_cast<Shared>(it->second.shared),
          std::move(notify), std::move(env)));
    }
    kept.erase(it);
  }
  // A kept store's file is in its folder already; only a store opened afresh may need one.
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(GraphMemoryError::io("create dir: " + ec.message()));
  auto store = vm::GraphMemoryStore::open(path);
  if (!store)
    return std::unexpected(GraphMemoryError::store("open graph memory: " + store.error().text()));
  auto shared = std::make_shared<Shared>(std::move(*store), path);
  shared->merges_key = base::parse_uuid(agent_id);
  if (auto opened = file_identity(path)) {
    if (kept.size() >= kKeptStores) kept.erase(kept.begin());
    kept.insert_or_assign(path.native(), KeptStore{opened->id.first, opened->id.second, shared});
  }
  return std::shared_ptr<AgentGraphMemoryWriter>(new AgentGraphMemoryWriter(
      home, std::move(agent_id), std::move(shared), std::move(notify), std::move(env)));
}

void AgentGraphMemoryWriter::release(const std::filesystem::path& home,
                                     const std::string& agent_id) {
  const auto path = kept_agent_graph_memory_db_path(home, agent_id);
  // The writes of the agent's last turn follow its reply: they go first, so that none of them
  // opens the file again after it is let go. The export they asked for would keep the store
  // and write its file again: it is dropped.
  wait_for_graph_writes(path, agent_id);
  forget_graph_memory_export(agent_id, vm::kPromisedWritesWait);
  // The agent's language runtime goes with it: a later agent of the same id starts afresh.
  for (const auto& release_kept : agent_graph_releases()) release_kept(path);
  std::shared_ptr<void> kept;
  {
    std::lock_guard lock(kept_stores_mutex());
    auto& stores = kept_stores();
    if (auto it = stores.find(path.native()); it != stores.end()) {
      kept = std::move(it->second.shared);
      stores.erase(it);
    }
  }
  // Held writes end now rather than with a timer that would find the store gone; whoever
  // waits for them is let go.
  if (kept) commit_held(std::static_pointer_cast<Shared>(kept));
  // What every turn of the agent kept of it for the next: nothing asks for the id again.
  forget_kept_agent_paths(agent_id);
  forget_kept_graph_memory_controls_path(agent_id);
  forget_kept_mcp_notes(agent_id);
}

void AgentGraphMemoryWriter::write_together(const std::function<void()>& writes) {
  // Nothing to answer here: a commit that fails is logged where it fails.
  (void)commit_together(writes);
}

struct AgentGraphMemoryWriter::HeldHere {
  explicit HeldHere(const Shared* shared)
      : previous(std::exchange(held_on_this_thread(), shared)) {}
  ~HeldHere() { held_on_this_thread() = previous; }
  HeldHere(const HeldHere&) = delete;
  HeldHere& operator=(const HeldHere&) = delete;
  const Shared* previous;
};

bool AgentGraphMemoryWriter::try_with_store(
    const std::function<void(vm::GraphMemoryStore&)>& work) {
  if (held_on_this_thread() == shared_.get()) {
    work(shared_->store);
    return true;
  }
  auto guard = shared_->lock.try_lock();
  if (!guard) return false;
  if (shared_->held) {
    const UseWhileHeld use(*shared_);
    work(shared_->store);
    return true;
  }
  const HeldHere here(shared_.get());
  work(shared_->store);
  return true;
}

bool AgentGraphMemoryWriter::write_now(const std::function<void(vm::GraphMemoryStore&)>& work,
                                       std::chrono::milliseconds wait) {
  // Inside write_together on this thread the store is this thread's already, and `work` joins
  // its writes.
  if (held_on_this_thread() == shared_.get()) {
    work(shared_->store);
    return true;
  }
  auto guard = shared_->lock.lock(wait);
  if (!guard) return false;
  // end_held logs a commit that fails (or a transaction SQLite ended) and tells each held
  // turn's end whether it committed.
  if (shared_->held) (void)end_held(*shared_, true);
  const HeldHere here(shared_.get());
  work(shared_->store);
  return true;
}

bool AgentGraphMemoryWriter::commit_together(const std::function<void()>& writes) {
  if (held_on_this_thread() == shared_.get()) {
    count_owed_references();
    writes();
    return true;
  }
  auto guard = shared_->lock.lock(kGraphStoreLockWait);
  // A store busy past the lock wait: each write waits on its own, as it would alone.
  if (!guard) {
    owed_references_.clear();
    writes();
    return true;
  }
  auto& db = shared_->store.database();
  // SQLite ended the held transaction on an error; end_held logs it and tells the turns.
  if (shared_->held && !db.in_transaction()) (void)end_held(*shared_, false);
  if (shared_->held) {
    // Turns' writes held in the open transaction: these join them and all are committed now.
    const HeldHere here(shared_.get());
    try {
      count_owed_references();
      writes();
    } catch (...) {
      // The writes threw: the held ones are rolled back with them, and end_held tells their turns.
      (void)end_held(*shared_, false);
      throw;
    }
    return end_held(*shared_, true);
  }
  // Without the transaction each write commits on its own; nothing else changes.
  const bool together = db.exec("BEGIN IMMEDIATE").has_value();
  // The nodes' full-text rows are made at the commit, in one go.
  if (together) shared_->store.defer_search_rows();
  // Another writer's batch that this one runs inside gets its mark back afterwards.
  const HeldHere here(shared_.get());
  try {
    count_owed_references();
    writes();
  } catch (...) {
    // The connection stays with the store: no transaction may be left open on it.
    if (together) {
      shared_->store.drop_deferred_search_rows();
      // ROLLBACK fails only when no transaction is open any more, the state it is there to reach.
      (void)db.exec("ROLLBACK");
    }
    throw;
  }
  if (!together) return true;
  if (auto committed = shared_->store.commit(); !committed) {
    writer_log().warn("VESK graph memory: the turn's writes could not be committed",
                      {{"agent_id", agent_id_}, {"error", committed.error().text()}});
    // The failure is logged above; a failed ROLLBACK means SQLite ended the transaction.
    (void)db.exec("ROLLBACK");
    return false;
  }
  return true;
}

// The quiet alarm of a batch of held writes: it fires once the store has been quiet since the
// batch's last write. While turns' writes keep coming it only moves its time on, and its own
// action (on the timer thread) sets it again for the later time: nobody else wakes, and no
// other thread takes the store's lock, until the store is quiet.
class HeldWritesQuietAlarm {
 public:
  using Clock = std::chrono::steady_clock;

  HeldWritesQuietAlarm(Clock::time_point at, std::function<void()> quiet)
      : at_(at.time_since_epoch().count()), quiet_(std::move(quiet)) {
    std::lock_guard lock(mutex_);
    set(0, at);
  }
  ~HeldWritesQuietAlarm() {
    std::unique_ptr<base::Alarm> alarms[2];
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      alarms[0] = std::move(alarms_[0]);
      alarms[1] = std::move(alarms_[1]);
    }
    // Let go of outside the lock: an action running now is waited for, and finds it stopped.
  }
  HeldWritesQuietAlarm(const HeldWritesQuietAlarm&) = delete;
  HeldWritesQuietAlarm& operator=(const HeldWritesQuietAlarm&) = delete;

  // The quiet now begins at `at`; the alarm fires then at the earliest.
  void quiet_from(Clock::time_point at) {
    at_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
  }

 private:
  // The action of the alarm in `slot`: it sets the other slot's for a quiet moved on since,
  // which the timer thread (firing one alarm at a time) has fired already.
  void fire(int slot) {
    const Clock::time_point at{Clock::duration(at_.load(std::memory_order_relaxed))};
    if (Clock::now() < at) {
      std::lock_guard lock(mutex_);
      if (!stopped_) set(1 - slot, at);
      return;
    }
    quiet_();
  }
  void set(int slot, Clock::time_point at) {
    alarms_[slot] = std::make_unique<base::Alarm>(at, [this, slot] { fire(slot); });
  }

  std::atomic<Clock::rep> at_;
  std::function<void()> quiet_;
  std::mutex mutex_;
  std::unique_ptr<base::Alarm> alarms_[2];
  bool stopped_ = false;
};

namespace {

// Batches of held turns' writes open now, over every agent's store: any one means turns are
// running somewhere in the daemon.
std::atomic<int>& open_batches() {
  static std::atomic<int> count{0};
  return count;
}

}  // namespace

struct AgentGraphMemoryWriter::HeldWrites {
  HeldWrites() { open_batches().fetch_add(1, std::memory_order_relaxed); }
  ~HeldWrites() { open_batches().fetch_sub(1, std::memory_order_relaxed); }
  HeldWrites(const HeldWrites&) = delete;
  HeldWrites& operator=(const HeldWrites&) = delete;
  // Each held turn's end, told once whether its writes were committed.
  std::vector<std::function<void(bool)>> ends;
  // Started once the batch has ended, after its ends: the post-turn passes of its turns.
  std::vector<std::function<void()>> after;
  std::chrono::steady_clock::time_point last_write;
  std::unique_ptr<HeldWritesQuietAlarm> quiet;
  // The batch holds its limit of turns: its commit waits for the next turn's reads of the graph
  // for its prompt (commit_full_batch), or for the next turn's writes, which join it.
  bool full = false;
  // The batch is full and its commit was handed to the commits' executor.
  bool commit_asked = false;
  // How long after the last write the batch waits for the next turn's before its commit.
  std::chrono::steady_clock::duration quiet_for{kHeldWritesQuiet};
};

namespace {

// A quiet merge step writes about this many of the index's pages (a step ends at a term's end,
// so one over a large level writes more: 2 to 9 ms of processor time over 40,000 turns), and
// one quiet moment runs this many steps at most; what is left waits for the next.
constexpr int kQuietMergePages = 16;
constexpr int kQuietMergeSteps = 32;

// The commits of held writes once their store is quiet or their batch is full, one agent's at
// a time; threads start as they are needed. Never torn down: a commit still running at exit
// holds nobody up.
base::KeyedExecutor& held_commits() {
  static auto* executor =
      new base::KeyedExecutor(std::max(2u, std::thread::hardware_concurrency() / 4), 4);
  return *executor;
}

}  // namespace

bool AgentGraphMemoryWriter::after_held_writes(std::function<void()> start) {
  if (held_on_this_thread() != shared_.get() || !shared_->held) return false;
  shared_->held->after.push_back(std::move(start));
  return true;
}

bool AgentGraphMemoryWriter::end_held(Shared& shared, bool commit) {
  auto held = std::move(shared.held);
  shared.held.reset();
  if (!held) return true;
  auto& db = shared.store.database();
  bool committed = false;
  if (!db.in_transaction()) {
    // SQLite ended the transaction on an error: the writes went with it.
    shared.store.rolled_back();
    writer_log().warn("VESK graph memory: held turn writes were rolled back by the database",
                      {{"file", shared.file.string()}});
  } else if (commit) {
    if (auto done = shared.store.commit(); done) {
      committed = true;
    } else {
      writer_log().warn("VESK graph memory: the turns' writes could not be committed",
                        {{"file", shared.file.string()}, {"error", done.error().text()}});
      // ROLLBACK fails only when no transaction is open any more, the state it is there to reach.
      (void)db.exec("ROLLBACK");
      shared.store.rolled_back();
    }
  } else {
    // ROLLBACK fails only when no transaction is open any more, the state it is there to reach.
    (void)db.exec("ROLLBACK");
    shared.store.rolled_back();
  }
  // Only now: a reader that found the commit gone reads what it committed. One that came
  // meanwhile waits for this lock and finds nothing held.
  vm::release_held_writes(shared.file);
  // The alarm's action only hands the commit to a thread: it never waits for this lock.
  held->quiet.reset();
  for (auto& end : held->ends) {
    try {
      end(committed);
    } catch (...) {
      // An end tells a journal and a count; one that throws must not keep the others untold.
    }
  }
  for (auto& start : held->after) {
    try {
      start();
    } catch (...) {
      // A pass that cannot be started is one pass fewer; the others still start.
    }
  }
  // Whoever committed them (the quiet alarm, a full batch, a reader, the stop).
  if (committed) merge_when_idle(shared);
  return committed;
}

void AgentGraphMemoryWriter::commit_held(const std::shared_ptr<Shared>& shared) {
  // This thread's own use of the store asked (an open of the file inside it): the use ends by
  // committing what it changed; its reads of another connection go without the held writes.
  if (held_on_this_thread() == shared.get()) return;
  auto guard = shared->lock.lock(kGraphStoreLockWait);
  if (!guard) {
    writer_log().warn("VESK graph memory: held turn writes could not be committed in time",
                      {{"file", shared->file.string()}});
    return;
  }
  // end_held logs a commit that fails and tells each held turn's end whether it committed.
  (void)end_held(*shared, true);
}

void AgentGraphMemoryWriter::commit_when_quiet(const std::weak_ptr<Shared>& weak,
                                               std::string agent_id) {
  auto run = [weak, agent_id] {
    auto shared = weak.lock();
    if (!shared) return;
    auto guard = shared->lock.lock(kGraphStoreLockWait);
    if (!guard || !shared->held) return;
    const auto quiet_at = shared->held->last_write + shared->held->quiet_for;
    if (std::chrono::steady_clock::now() >= quiet_at) {
      // end_held logs a commit that fails and tells each held turn's end whether it committed.
      (void)end_held(*shared, true);
      return;
    }
    // Written since the alarm fired: the commit waits for the quiet after the last write.
    shared->held->quiet = std::make_unique<HeldWritesQuietAlarm>(
        quiet_at, [weak, agent_id] { commit_when_quiet(weak, agent_id); });
  };
  const auto key = base::parse_uuid(agent_id);
  if (key && held_commits().submit(
                 *key, {[run](std::stop_token) { run(); }, [run] { std::thread(run).detach(); }})) {
    return;
  }
  std::thread(run).detach();
}

std::unique_ptr<base::Alarm> AgentGraphMemoryWriter::when_idle(
    Shared& shared, std::chrono::steady_clock::time_point at, std::chrono::milliseconds idle,
    std::function<void(Shared&, base::FifoMutex::Guard&)> act) {
  const auto key = shared.merges_key;
  if (!key) return nullptr;
  std::weak_ptr<Shared> weak = shared.weak_from_this();
  auto run = [weak, idle, act = std::move(act)] {
    auto live = weak.lock();
    if (!live) return;
    // A store in use is not idle: its next quiet commit sets the alarm again.
    auto guard = live->lock.try_lock();
    if (!guard || live->held || std::chrono::steady_clock::now() - live->last_turn_write < idle) {
      return;
    }
    act(*live, *guard);
  };
  // The alarm's action only hands the work to the store's lane: it never takes the store (whose
  // last owner may then be this thread), nor waits for its lock. Refused, the work is left
  // undone (the merges to the commits, as without them).
  return std::make_unique<base::Alarm>(at, [key = *key, run = std::move(run)] {
    // Refused: left undone, as said.
    (void)held_commits().submit(key, {[run](std::stop_token) { run(); }, [] {}});
  });
}

void AgentGraphMemoryWriter::merge_when_idle(Shared& shared) {
  shared.idle_merges = when_idle(shared, std::chrono::steady_clock::now() + kIdleBeforeMerges,
                                 kIdleBeforeMerges, [](Shared& live, base::FifoMutex::Guard&) {
                                   merge_while_quiet(live);
                                   release_cache_when_idle(live);
                                 });
}

void AgentGraphMemoryWriter::release_cache_when_idle(Shared& shared) {
  shared.idle_release =
      when_idle(shared, shared.last_turn_write + kIdleBeforeCacheRelease, kIdleBeforeCacheRelease,
                [](Shared& live, base::FifoMutex::Guard& guard) {
                  // Frees every page no statement holds; the cache keeps its size.
                  (void)sqlite3_db_release_memory(live.store.database().handle());
                  // The store's lock goes first: a turn coming now waits for no trim.
                  { const base::FifoMutex::Guard done = std::move(guard); }
                  // The freed pages lie among the heap's other blocks, in whole pages only once
                  // trimmed.
                  ::malloc_trim(0);
                });
}

void AgentGraphMemoryWriter::merge_while_quiet(Shared& shared) {
  for (int step = 0; step < kQuietMergeSteps; ++step) {
    // A turn (or any other use) that came meanwhile goes first: it waits for one step at most.
    // While other agents' turns run, the merges would take processor time from them: they wait
    // for a moment when the whole daemon is quiet (or are done by the commits, as before).
    if (shared.held || shared.lock.queued() > 0 ||
        open_batches().load(std::memory_order_relaxed) > 0) {
      return;
    }
    auto merged = shared.store.merge_search_index(kQuietMergePages);
    // A failed step leaves the merge to the commits, as without these steps.
    if (!merged || !*merged) return;
  }
}

std::chrono::steady_clock::duration AgentGraphMemoryWriter::quiet_after(
    std::chrono::steady_clock::duration gap) {
  // Turns further apart than the longest wait (or the first) share nothing by waiting.
  if (gap <= std::chrono::steady_clock::duration::zero() || gap > kHeldWritesQuietMost) {
    return kHeldWritesQuiet;
  }
  return std::clamp<std::chrono::steady_clock::duration>(2 * gap, kHeldWritesQuiet,
                                                         kHeldWritesQuietMost);
}

bool AgentGraphMemoryWriter::commit_full(const std::shared_ptr<Shared>& shared,
                                         const std::string& agent_id) {
  const auto key = base::parse_uuid(agent_id);
  if (!key) return false;
  std::weak_ptr<Shared> weak = shared;
  std::weak_ptr<HeldWrites> batch = shared->held;
  auto run = [weak, batch] {
    auto live = weak.lock();
    if (!live) return;
    auto guard = live->lock.lock(kGraphStoreLockWait);
    if (!guard) {
      // Still held: the quiet commit, the next reader or the stop commits them.
      writer_log().warn("VESK graph memory: held turn writes could not be committed in time",
                        {{"file", live->file.string()}});
      return;
    }
    // Committed meanwhile (by a reader, a use of the store or the stop): a batch begun since
    // waits for its own turns.
    if (!live->held || live->held != batch.lock()) return;
    // end_held logs a commit that fails and tells each held turn's end whether it committed.
    (void)end_held(*live, true);
  };
  return held_commits()
      .submit(*key, {[run](std::stop_token) { run(); }, [run] { std::thread(run).detach(); }})
      .has_value();
}

AgentGraphMemoryWriter::UseWhileHeld::UseWhileHeld(Shared& shared)
    : shared_(shared),
      changes_(sqlite3_total_changes64(shared.store.database().handle()) -
               shared.store.deferred_rows_changes()),
      previous_(std::exchange(held_on_this_thread(), &shared)) {}

AgentGraphMemoryWriter::UseWhileHeld::~UseWhileHeld() {
  held_on_this_thread() = previous_;
  if (!shared_.held) return;
  auto& db = shared_.store.database();
  if (db.in_transaction() &&
      sqlite3_total_changes64(db.handle()) - shared_.store.deferred_rows_changes() == changes_) {
    return;
  }
  try {
    // end_held logs a commit that fails and tells each held turn's end whether it committed.
    (void)end_held(shared_, true);
  } catch (...) {
    // Logged where it failed; a use's end never throws.
  }
}

void AgentGraphMemoryWriter::hold_together(const std::function<void()>& writes,
                                           std::function<void(bool)> end, std::size_t limit) {
  if (held_on_this_thread() == shared_.get()) {
    count_owed_references();
    writes();
    end(true);
    return;
  }
  auto guard = shared_->lock.lock(kGraphStoreLockWait);
  if (!guard) {
    owed_references_.clear();
    writes();
    end(true);
    return;
  }
  auto& db = shared_->store.database();
  // SQLite ended the held transaction on an error; end_held logs it and tells the turns.
  if (shared_->held && !db.in_transaction()) (void)end_held(*shared_, false);
  if (!shared_->held) {
    if (!db.exec("BEGIN IMMEDIATE")) {
      // Without the transaction each write commits on its own.
      const HeldHere here(shared_.get());
      count_owed_references();
      writes();
      end(true);
      return;
    }
    shared_->store.defer_search_rows();
    shared_->store.keep_reads_in_transaction();
    shared_->held = std::make_shared<HeldWrites>();
  }
  {
    const HeldHere here(shared_.get());
    try {
      count_owed_references();
      writes();
    } catch (...) {
      // The connection stays with the store: no transaction may be left open on it. The
      // turns held before go with this one's and are done again at the next start.
      (void)end_held(*shared_, false);
      end(false);
      throw;
    }
  }
  auto& held = *shared_->held;
  held.ends.push_back(std::move(end));
  held.last_write = std::chrono::steady_clock::now();
  held.quiet_for =
      quiet_after(held.last_write - std::exchange(shared_->last_turn_write, held.last_write));
  if (held.ends.size() == 1) {
    std::weak_ptr<Shared> weak = shared_;
    vm::hold_writes(shared_->file, [weak] {
      if (auto shared = weak.lock()) commit_held(shared);
    });
    held.quiet = std::make_unique<HeldWritesQuietAlarm>(
        held.last_write + held.quiet_for,
        [weak, agent = agent_id_] { commit_when_quiet(weak, agent); });
  } else if (held.quiet) {
    held.quiet->quiet_from(held.last_write + held.quiet_for);
  }
  if (held.ends.size() < limit || held.commit_asked) return;
  // A full batch is committed on the commits' executor, under this lock like any other use,
  // once the agent's next turn has read the graph for its prompt: the commit then runs while
  // that turn asks the model and writes its rows, instead of holding up its reads. Until then
  // the writes stay held, and committed first for anyone else; a next turn that writes without
  // reading first has them committed with its writes; with no next turn, the quiet commit takes
  // them.
  if (!std::exchange(held.full, true)) return;
  ask_full_commit(shared_, agent_id_);
}

void AgentGraphMemoryWriter::ask_full_commit(const std::shared_ptr<Shared>& shared,
                                             const std::string& agent_id) {
  auto& held = *shared->held;
  held.commit_asked = true;
  // end_held logs a commit that fails and tells each held turn's end whether it committed.
  if (!commit_full(shared, agent_id)) (void)end_held(*shared, true);
}

void AgentGraphMemoryWriter::commit_full_batch() {
  if (held_on_this_thread() == shared_.get()) return;
  // The turn waits for nobody here: a store in use now leaves its full batch to the turn's
  // writes or the quiet commit.
  auto guard = shared_->lock.try_lock();
  if (!guard || !shared_->held || !shared_->held->full || shared_->held->commit_asked) return;
  ask_full_commit(shared_, agent_id_);
}

AgentGraphMemoryWriter::~AgentGraphMemoryWriter() {
  try {
    write_owed_fact_references();
  } catch (...) {
    // Reference counts only rank recall; a writer's end never throws for them.
  }
}

void AgentGraphMemoryWriter::owe_fact_references(const std::vector<base::Uuid>& facts,
                                                 std::int64_t now) {
  if (facts.empty()) return;
  owed_references_.insert(owed_references_.end(), facts.begin(), facts.end());
  owed_references_at_ = now;
  if (held_on_this_thread() == shared_.get()) count_owed_references();
}

void AgentGraphMemoryWriter::write_owed_fact_references() {
  if (owed_references_.empty()) return;
  write_together([] {});
}

void AgentGraphMemoryWriter::count_owed_references() {
  if (owed_references_.empty()) return;
  const auto facts = std::move(owed_references_);
  owed_references_.clear();
  auto& store = shared_->store;
  const std::uint64_t at =
      owed_references_at_ > 0 ? static_cast<std::uint64_t>(owed_references_at_) : 0;
  for (const auto& id : facts) {
    // The fact as it is stored now (one removed since, folded into a duplicate, stays removed),
    // mostly taken from the store's parsed nodes, as recall has just parsed it. Reference counts
    // only rank recall; a node not updated keeps its old count.
    (void)store.count_fact_reference(id, at);
  }
}

std::shared_ptr<AgentGraphMemoryWriter> AgentGraphMemoryWriter::clone() const {
  return std::shared_ptr<AgentGraphMemoryWriter>(
      new AgentGraphMemoryWriter(home_, agent_id_, shared_, notify_, env_));
}

struct AgentGraphMemoryWriter::HeldAnnouncements {
  explicit HeldAnnouncements(const Shared* held_store)
      : store(held_store), previous(std::exchange(announcements_on_this_thread(), this)) {}
  ~HeldAnnouncements() { announcements_on_this_thread() = previous; }
  HeldAnnouncements(const HeldAnnouncements&) = delete;
  HeldAnnouncements& operator=(const HeldAnnouncements&) = delete;
  const Shared* store;
  HeldAnnouncements* previous;
  std::vector<std::function<void()>> calls;
};

void AgentGraphMemoryWriter::notify(std::string_view kind,
                                    std::optional<GraphMemoryWriteProvenance>&& provenance) const {
  if (!notify_) return;
  if (auto* held = announcements_on_this_thread(); held && held->store == shared_.get()) {
    held->calls.push_back([notify = notify_, agent_id = agent_id_, kind = std::string(kind),
                           provenance = std::move(provenance)]() mutable {
      notify(agent_id, kind, std::move(provenance));
    });
    return;
  }
  notify_(agent_id_, std::string(kind), std::move(provenance));
}

void AgentGraphMemoryWriter::write_together_then_announce(const std::function<void()>& writes) {
  if (auto* held = announcements_on_this_thread(); held && held->store == shared_.get()) {
    // Inside another such batch of this store: its end announces these too.
    write_together(writes);
    return;
  }
  std::vector<std::function<void()>> calls;
  {
    // Thrown writes were taken back: what they announced goes with them.
    HeldAnnouncements held(shared_.get());
    if (!commit_together(writes)) return;
    calls = std::move(held.calls);
  }
  for (auto& call : calls) call();
}

std::optional<std::string> AgentGraphMemoryWriter::write_episode(EpisodeInput input) {
  const bool delegation = input.delegation_to.has_value();
  const std::string_view kind = delegation ? "delegation" : "episode";
  std::optional<std::string> trace_id;
  if (input.trace_event && input.trace_event->is_object()) {
    if (auto it = input.trace_event->find("trace_id");
        it != input.trace_event->end() && it->is_string()) {
      trace_id = it->get<std::string>();
    }
  }
  const auto& tools = input.tools;
  const auto written = with_store([&](vm::GraphMemoryStore& store) -> vm::StoreResult<base::Uuid> {
    const auto now = base::now_unix_seconds();
    std::optional<base::Uuid> previous;
    // Only the newest episode's id is wanted: its id column, not its payload.
    if (auto newest = store.newest_episode_id_since(now - kFollowsWindowSecs)) previous = *newest;
    vm::EpisodicNode episode;
    episode.turn_id = base::new_uuid_v4();
    episode.timestamp = now;
    episode.tool_calls = tools;
    episode.tools_invoked = tools;
    episode.delegation_to = input.delegation_to;
    if (input.trace_event) episode.trace_event = document::from_json(*input.trace_event);
    if (previous) episode.follows_episode_id = base::to_string(*previous);
    if (input.tags) append_unique(episode.tags, *input.tags);
    episode.vitals_gate = input.vitals_gate;
    episode.vitals_phase = input.vitals_phase;
    episode.vitals_trust = input.vitals_trust;
    auto node =
        owned_node(agent_id_, vm::MemoryCategory::Episodic, std::move(episode), input.project_id);
    if (auto stored = store.write_new_node(node); !stored) return std::unexpected(stored.error());
    // The node is stored; a missing ordering edge only weakens its recall.
    if (previous) (void)store.insert_edge(node.id, *previous, "follows", 1.0f);
    return node.id;
  });
  if (!written || !*written) {
    writer_log().warn(
        "VESK graph memory: failed to write episode",
        {{"agent_id", agent_id_},
         {"error", written ? written->error().text() : std::string("store lock timed out")}});
    return std::nullopt;
  }
  const auto id = base::to_string(**written);
  // Its fields are made only when the line is written.
  if (writer_log().enabled(base::LogLevel::debug)) {
    writer_log().debug("VESK graph memory: episode written",
                       {{"agent_id", agent_id_},
                        {"episode_id", id},
                        {"tools", join(tools, ",")},
                        {"delegation_to", input.delegation_to.value_or("")}});
  }
  GraphMemoryWriteProvenance provenance;
  provenance.node_ids = {id};
  provenance.node_kind = "episode";
  provenance.reason = delegation ? "delegation_episode" : "turn_complete";
  provenance.summary =
      tools.empty() ? "Episode recorded (" + id + ")" : "Tools: " + join(tools, ", ");
  provenance.trace_id = trace_id;
  notify(kind, std::move(provenance));
  return id;
}

std::optional<std::string> AgentGraphMemoryWriter::record_episode(const EpisodeRecord& episode) {
  return write_episode(
      EpisodeInput{.tools = episode.tools_used,
                   .vitals_gate = episode.vitals_gate,
                   .vitals_phase = episode.vitals_phase,
                   .vitals_trust = episode.vitals_trust,
                   .trace_event = episode.trace_event ? &*episode.trace_event : nullptr,
                   .tags = &episode.tags,
                   .project_id = episode.project_id});
}

std::optional<std::string> AgentGraphMemoryWriter::record_delegation_episode(
    std::vector<std::string> tools, std::string delegation_to,
    std::optional<nlohmann::json> trace_event, std::optional<std::string> project_id) {
  return write_episode(EpisodeInput{.tools = std::move(tools),
                                    .delegation_to = std::move(delegation_to),
                                    .trace_event = trace_event ? &*trace_event : nullptr,
                                    .project_id = std::move(project_id)});
}

void record_tool_delegation_episode(const std::filesystem::path& home, std::string agent_id,
                                    GraphMemoryNotify notify, std::vector<std::string> tools,
                                    std::string delegation_to,
                                    std::optional<nlohmann::json> trace_event,
                                    std::optional<std::string> project_id) {
  auto writer = AgentGraphMemoryWriter::open(home, std::move(agent_id), std::move(notify));
  if (!writer) return;
  (*writer)->record_delegation_episode(std::move(tools), std::move(delegation_to),
                                       std::move(trace_event), std::move(project_id));
}

void install_delegation_episode_recorder() {
  // Once a process: a later boot (tests boot several kernels) must not replace the recorder
  // while a tool of the first reads it.
  static std::once_flag installed;
  std::call_once(installed, [] {
    tools::set_delegation_episode_recorder(
        [](const std::filesystem::path& home, std::string agent_id,
           std::shared_ptr<KernelHandle> kernel, std::vector<std::string> tools,
           std::string delegation_to, std::optional<nlohmann::json> trace_event,
           std::optional<std::string> project_id) {
          record_tool_delegation_episode(home, std::move(agent_id),
                                         kernel_graph_memory_notify(std::move(kernel)),
                                         std::move(tools), std::move(delegation_to),
                                         std::move(trace_event), std::move(project_id));
        });
  });
}

std::pair<std::vector<TurnFact>, std::optional<TurnPatternCandidate>>
AgentGraphMemoryWriter::extract_turn_facts(const EpisodeRecord& episode) {
  auto extraction = runtime::extract_turn_facts(episode.user_message, episode.response,
                                                episode.tags, episode.tools_used, agent_id_, env_);
  return {std::move(extraction.facts), std::move(extraction.pattern)};
}

void AgentGraphMemoryWriter::record_fact(const TurnFact& fact, const std::vector<std::string>& tags,
                                         const std::string& episode_id) {
  record_fact_with(fact.text, fact.confidence,
                   base::parse_uuid(episode_id).value_or(base::new_uuid_v4()), tags, project_id_);
}

void AgentGraphMemoryWriter::record_fact_with(std::string fact, float confidence,
                                              const base::Uuid& source_turn_id,
                                              const std::vector<std::string>& tags,
                                              const std::optional<std::string>& project_id) {
  const auto written = with_store([&](vm::GraphMemoryStore& store) -> vm::StoreResult<base::Uuid> {
    vm::SemanticNode semantic;
    semantic.fact = fact;
    semantic.confidence = confidence;
    semantic.source_turn_id = source_turn_id;
    semantic.source_episode_id = base::to_string(source_turn_id);
    append_unique(semantic.tags, tags);
    auto node =
        owned_node(agent_id_, vm::MemoryCategory::Semantic, std::move(semantic), project_id);
    if (auto stored = store.write_new_node(node); !stored) return std::unexpected(stored.error());
    return node.id;
  });
  if (!written || !*written) {
    writer_log().warn(
        "VESK graph memory: failed to write fact",
        {{"agent_id", agent_id_},
         {"error", written ? written->error().text() : std::string("store lock timed out")}});
    return;
  }
  const auto id = base::to_string(**written);
  writer_log().debug("VESK graph memory: fact written",
                     {{"agent_id", agent_id_}, {"fact_id", id}, {"confidence", confidence}});
  GraphMemoryWriteProvenance provenance;
  provenance.node_ids = {id};
  provenance.node_kind = "semantic";
  provenance.reason = "fact_extracted";
  provenance.summary = "Fact: " + std::string(cut_at_byte_boundary(fact, 160));
  notify("fact", std::move(provenance));
}

bool AgentGraphMemoryWriter::record_pattern(const TurnPatternCandidate& pattern, bool auto_submit) {
  auto outcome = record_pattern_with_outcome(pattern.name, pattern.tool_sequence,
                                             pattern.confidence, trace_id_, project_id_);
  if (outcome && outcome->just_promoted) {
    if (held_proposals_) {
      held_proposals_->emplace_back(*outcome, auto_submit);
    } else {
      auto_submit_pattern_proposal_gate(*outcome, auto_submit);
    }
  }
  return outcome.has_value();
}

void AgentGraphMemoryWriter::hold_pattern_proposals() {
  if (!held_proposals_) held_proposals_.emplace();
}

void AgentGraphMemoryWriter::submit_held_pattern_proposals() {
  auto held = std::exchange(held_proposals_, std::nullopt);
  if (!held) return;
  for (const auto& [outcome, auto_submit] : *held) {
    auto_submit_pattern_proposal_gate(outcome, auto_submit);
  }
}

void AgentGraphMemoryWriter::auto_submit_pattern_proposal_gate(const PatternRecordOutcome& outcome,
                                                               bool auto_submit) const {
  static const base::Logger log("velmiros_runtime::graph_memory_learning");
  if (!auto_submit) {
    log.debug("auto-submit disabled by policy; skipping pattern_promote proposal",
              {{"agent_id", agent_id_}, {"pattern", outcome.pattern_name}});
    return;
  }
  auto_submit_learning_proposals(home_, agent_id_,
                                 {.label = outcome.pattern_name,
                                  .tool_sequence = outcome.tool_sequence,
                                  .observation_count = outcome.pattern_observation_count,
                                  .fitness = outcome.pattern_fitness});
}

std::optional<PatternRecordOutcome> AgentGraphMemoryWriter::record_pattern_with_outcome(
    const std::string& name, std::vector<std::string> tools, float fitness,
    std::optional<std::string> trace_id, const std::optional<std::string>& project_id) {
  const auto sequence_text = join(tools, " → ");
  const auto min_observations = pattern_promotion_min_observations();
  const auto floor = pattern_promotion_fitness_floor();
  const auto written =
      with_store([&](vm::GraphMemoryStore& store) -> vm::StoreResult<PatternRecordOutcome> {
        auto found = vm::find_procedural_by_tool_sequence(store, agent_id_, tools);
        if (!found) {
          writer_log().warn("find_procedural_by_tool_sequence failed; writing new pattern row",
                            {{"agent_id", agent_id_}, {"error", found.error().text()}});
        }
        const float observed = clamp_unit(fitness);
        vm::VeskMemoryNode node;
        bool was_eligible = false;
        if (found && *found) {
          node = std::move(**found);
          auto& procedure = std::get<vm::ProceduralNode>(node.node_type);
          procedure.pattern_observation_count = procedure.pattern_observation_count == UINT32_MAX
                                                    ? UINT32_MAX
                                                    : procedure.pattern_observation_count + 1;
          procedure.fitness =
              procedure.fitness
                  ? clamp_unit(0.7f * clamp_unit(*procedure.fitness) + 0.3f * observed)
                  : observed;
          procedure.confidence = observed;
          if (!name.empty()) procedure.pattern_name = name;
          if (trace_id) procedure.trace_id = trace_id;
          was_eligible = procedure.prompt_eligible;
        } else {
          node = vm::new_procedural_node(name, tools, observed);
          node.agent_id = agent_id_;
          auto& procedure = std::get<vm::ProceduralNode>(node.node_type);
          procedure.confidence = observed;
          procedure.fitness = observed;
          procedure.patch_version = 1;
          procedure.pattern_observation_count = 1;
          procedure.prompt_eligible = false;
          procedure.trace_id = trace_id;
        }
        auto& procedure = std::get<vm::ProceduralNode>(node.node_type);
        const float current = procedure.fitness.value_or(observed);
        if (procedure.pattern_observation_count >= min_observations && !std::isnan(current) &&
            current >= floor) {
          procedure.prompt_eligible = true;
        }
        if (auto project = trimmed_project(project_id)) node.project_id = project;
        if (auto stored = store.write_node(node); !stored) return std::unexpected(stored.error());
        return PatternRecordOutcome{
            .pattern_name = procedure.pattern_name,
            .tool_sequence = procedure.tool_sequence,
            .pattern_id = node.id,
            .pattern_observation_count = procedure.pattern_observation_count,
            .pattern_fitness = current,
            .prompt_eligible = procedure.prompt_eligible,
            .just_promoted = procedure.prompt_eligible && !was_eligible};
      });
  if (!written || !*written) {
    writer_log().warn(
        "VESK graph memory: failed to write procedural pattern",
        {{"agent_id", agent_id_},
         {"error", written ? written->error().text() : std::string("store lock timed out")}});
    return std::nullopt;
  }
  const auto& outcome = **written;
  const auto id = base::to_string(outcome.pattern_id);
  writer_log().debug("VESK graph memory: procedural pattern written",
                     {{"agent_id", agent_id_},
                      {"pattern_id", id},
                      {"pattern_name", outcome.pattern_name},
                      {"pattern_observation_count", outcome.pattern_observation_count},
                      {"pattern_fitness", outcome.pattern_fitness},
                      {"just_promoted", outcome.just_promoted}});
  GraphMemoryWriteProvenance provenance;
  provenance.node_ids = {id};
  provenance.node_kind = "procedural";
  provenance.reason = "pattern_persisted";
  provenance.summary = "Pattern “" + outcome.pattern_name + "”: " + sequence_text;
  provenance.trace_id = trace_id;
  notify("procedural", std::move(provenance));
  return outcome;
}

void AgentGraphMemoryWriter::record_trajectory(const TrajectoryRecord& record) {
  const auto episode_id = record.episode_id ? base::parse_uuid(*record.episode_id) : std::nullopt;
  if (!episode_id) return;
  std::vector<vm::TrajectoryStep> steps;
  const auto now_ms = base::now_unix_millis();
  for (std::size_t i = 0; i < record.steps.size(); ++i) {
    const auto& from = record.steps[i];
    vm::TrajectoryStep step;
    // The dispatcher's id, time and telemetry of the call; a step made from a tool name alone
    // gets its position and the time of the write.
    step.step_id = from.step_id.empty() ? fmt::format("step_{}", i) : from.step_id;
    step.timestamp_ms =
        from.timestamp_ms != 0 ? from.timestamp_ms : now_ms + static_cast<std::int64_t>(i);
    step.adapter = "builtin";
    step.operation = from.tool;
    step.duration_ms = from.duration_ms;
    step.success = from.success;
    step.error = from.error;
    if (from.tool_telemetry) step.tool_telemetry = document::from_json(*from.tool_telemetry);
    steps.push_back(std::move(step));
  }
  const auto step_count = steps.size();
  const auto written = with_store([&](vm::GraphMemoryStore& store) -> vm::StoreResult<base::Uuid> {
    const auto now = base::now_unix_seconds();
    vm::TrajectoryNode trajectory;
    trajectory.episode_id = *episode_id;
    trajectory.recorded_at = now;
    trajectory.session_id = record.session_id;
    trajectory.project_id = record.project_id;
    trajectory.vesk_source_hash = record.vesk_source_hash;
    trajectory.fitness_delta = record.fitness_delta;
    trajectory.outcome = outcome_of(record.outcome);
    trajectory.steps = std::move(steps);
    trajectory.duration_ms = record.duration_ms;
    if (record.frame_vars) trajectory.frame_vars = document::from_json(*record.frame_vars);
    auto node = owned_node(agent_id_, vm::MemoryCategory::Trajectory, std::move(trajectory),
                           record.project_id);
    if (auto stored = store.write_new_node(node); !stored) return std::unexpected(stored.error());
    if (auto edge = store.insert_graph_edge_from_written(node.id, *episode_id, "trajectory_of");
        !edge) {
      return std::unexpected(edge.error());
    }
    // The node is written (the store keeps copies of what it keeps): its steps and signals go
    // to the row as they are.
    auto& written = std::get<vm::TrajectoryNode>(node.node_type);
    vm::TrajectoryRow row{.id = base::new_uuid_v4(),
                          .episode_id = *episode_id,
                          .graph_trajectory_node_id = node.id,
                          .agent_id = agent_id_,
                          .session_id = record.session_id,
                          .project_id = record.project_id,
                          .recorded_at = now,
                          .outcome = written.outcome,
                          .vesk_source_hash = record.vesk_source_hash,
                          .duration_ms = record.duration_ms,
                          .steps = std::move(written.steps),
                          .frame_vars = std::move(written.frame_vars),
                          .fitness_delta = record.fitness_delta};
    if (auto stored = vm::write_trajectory_row(store, row); !stored) {
      return std::unexpected(stored.error());
    }
    return node.id;
  });
  if (!written || !*written) {
    writer_log().warn(
        "VESK graph memory: failed to write trajectory",
        {{"agent_id", agent_id_},
         {"error", written ? written->error().text() : std::string("store lock timed out")}});
    return;
  }
  const auto id = base::to_string(**written);
  const auto episode = base::to_string(*episode_id);
  if (writer_log().enabled(base::LogLevel::debug)) {
    writer_log().debug("VESK graph memory: trajectory written (graph + vesk_trajectories row)",
                       {{"agent_id", agent_id_}, {"trajectory_id", id}, {"episode_id", episode}});
  }
  GraphMemoryWriteProvenance provenance;
  provenance.node_ids = {id, episode};
  provenance.node_kind = "trajectory";
  provenance.reason = "turn_trajectory";
  provenance.summary =
      "Trajectory for episode " + episode + " (" + std::to_string(step_count) + " steps)";
  notify("trajectory", std::move(provenance));
}

void AgentGraphMemoryWriter::record_failure(std::string_view kind, std::string_view tool_name,
                                            std::string_view text) {
  const bool loop_guard = kind == "block" || kind == "circuit_break";
  record_failure_node(loop_guard ? FailureSource::LoopGuard : FailureSource::Precheck, kind,
                      std::string(tool_name), text, std::nullopt, std::nullopt);
}

void AgentGraphMemoryWriter::record_tool_error(std::string_view tool_name, std::string_view text) {
  if (is_language_mcp_tool(tool_name)) {
    record_tool_error(tool_name, text, std::string("vesk"), std::string(tool_name));
  } else {
    record_tool_error(tool_name, text, std::nullopt, std::nullopt);
  }
}

void AgentGraphMemoryWriter::record_hint_fact(std::string fact, float confidence,
                                              std::vector<std::string> tags) {
  record_fact_with(std::move(fact), confidence, base::new_uuid_v4(), tags, project_id_);
}

void AgentGraphMemoryWriter::missions_block(std::string_view message,
                                            const SessionToolUse& tool_use, std::string& prompt,
                                            bool mission_enabled, bool writes_allowed) {
  build_active_missions_block(*this, message, tool_use, prompt, mission_enabled, writes_allowed);
}

void AgentGraphMemoryWriter::count_goal_tool_calls(std::uint32_t tool_calls) {
  build_session_goal_line(*this, tool_calls);
}

void AgentGraphMemoryWriter::finalize_goal_turn(std::string_view message,
                                                std::uint32_t tool_calls) {
  finalize_session_goal_turn(*this, message, tool_calls);
}

void AgentGraphMemoryWriter::record_tool_error(std::string_view tool_name, std::string_view text,
                                               std::optional<std::string> source_namespace,
                                               std::optional<std::string> source_tool) {
  record_failure_node(FailureSource::ToolError, "error", std::string(tool_name), text,
                      std::move(source_namespace), std::move(source_tool));
}

void AgentGraphMemoryWriter::record_graph_validation_failure(std::string_view text) {
  record_failure_node(FailureSource::GraphValidation, "graph_validation", std::nullopt, text,
                      std::nullopt, std::nullopt);
}

void AgentGraphMemoryWriter::record_failure_node(FailureSource source, std::string_view kind,
                                                 std::optional<std::string> tool_name,
                                                 std::string_view text,
                                                 std::optional<std::string> source_namespace,
                                                 std::optional<std::string> source_tool) {
  auto& counts = failure_learning_counters();
  const auto prepared = tools::redact_bearer_tokens(text);
  if (!failure_learning_enabled(env_)) {
    counts.write_returned_none.fetch_add(1);
    return;
  }
  std::string source_text;
  std::string reason;
  // A tool or runtime failure keeps its first 200 bytes as the summary and 8,000 as the text.
  std::string summary(cut_at_byte_boundary(prepared, 200));
  std::string_view logged;
  std::string_view failed;
  std::string message(cut_at_byte_boundary(prepared, 8'000));
  switch (source) {
    case FailureSource::LoopGuard:
      source_text = "loop_guard:" + std::string(kind);
      reason = "loop_guard_" + std::string(kind);
      summary = "Loop guard " + std::string(kind) + ": " + summary;
      message = prepared;
      logged = "VESK graph memory: loop-guard failure written";
      failed = "VESK graph memory: failed to write loop-guard failure node";
      break;
    case FailureSource::Precheck:
      source_text = "agent_loop:" + std::string(kind);
      reason = source_text;
      logged = "VESK graph memory: agent-loop tool precheck failure written";
      failed = "VESK graph memory: failed to write agent-loop precheck failure node";
      break;
    case FailureSource::ToolError:
      source_text = "tool_runner:error";
      reason = source_text;
      logged = "VESK graph memory: tool execution failure written";
      failed = "VESK graph memory: failed to write tool execution failure node";
      break;
    case FailureSource::GraphValidation:
      source_text = "vesk_runtime:graph_validation";
      reason = source_text;
      logged = "VESK graph memory: vesk-runtime graph validation failure written";
      failed = "VESK graph memory: failed to write vesk-runtime graph validation failure node";
      break;
  }
  const auto written = with_store([&](vm::GraphMemoryStore& store) -> vm::StoreResult<base::Uuid> {
    vm::FailureNode failure{.recorded_at = base::now_unix_seconds(),
                            .source = source_text,
                            .tool_name = tool_name,
                            .source_namespace = source_namespace,
                            .source_tool = source_tool,
                            .message = message,
                            .session_id = session_id_};
    auto node = owned_node(agent_id_, vm::MemoryCategory::Failure, std::move(failure), project_id_);
    if (auto stored = store.write_new_node(node); !stored) return std::unexpected(stored.error());
    return node.id;
  });
  if (!written || !*written) {
    writer_log().warn(failed, {{"agent_id", agent_id_},
                               {"error", written ? written->error().text()
                                                 : std::string("store lock timed out")}});
    counts.write_returned_none.fetch_add(1);
    return;
  }
  const auto id = base::to_string(**written);
  if (source == FailureSource::LoopGuard) {
    writer_log().debug(logged, {{"agent_id", agent_id_}, {"failure_id", id}, {"verdict", kind}});
  } else if (source == FailureSource::Precheck) {
    writer_log().debug(logged, {{"agent_id", agent_id_},
                                {"failure_id", id},
                                {"tool", tool_name.value_or("")},
                                {"kind", kind}});
  } else if (source == FailureSource::GraphValidation) {
    writer_log().debug(logged, {{"agent_id", agent_id_}, {"failure_id", id}});
  } else {
    writer_log().debug(
        logged, {{"agent_id", agent_id_}, {"failure_id", id}, {"tool", tool_name.value_or("")}});
  }
  GraphMemoryWriteProvenance provenance;
  provenance.node_ids = {id};
  provenance.node_kind = "failure";
  provenance.reason = reason;
  provenance.summary = summary;
  provenance.tool_name = tool_name;
  notify("failure", std::move(provenance));
  counts.recorded_ok.fetch_add(1);
}

MemoryPromptContext AgentGraphMemoryWriter::recall(const GraphMemoryControls& controls,
                                                   std::string_view user_message,
                                                   bool failure_learning) {
  // What the last recall showed is counted before this one ranks the facts again.
  write_owed_fact_references();
  return build_graph_memory_context_block(*this, controls, std::string(user_message),
                                          failure_learning);
}

void AgentGraphMemoryWriter::begin_turn(std::optional<std::string> session_id,
                                        std::optional<std::string> project_id,
                                        std::optional<std::string> trace_id) {
  session_id_ = std::move(session_id);
  project_id_ = std::move(project_id);
  trace_id_ = std::move(trace_id);
  // What outside programs left in the agent's inbox joins the graph before the turn reads it.
  drain_agent_inbox(*this);
}

std::string_view cut_at_byte_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  return text.substr(0, text::floor_char_boundary(text, max_bytes));
}

namespace {

// The page cache of an export's kept connection (SQLite's `cache_size`, in KiB when negative).
constexpr std::string_view kExportCacheSize = "-256";

GraphMemoryResult<vm::GraphMemoryStore> open_for_export(const std::filesystem::path& home,
                                                        std::string_view agent_id) {
  const auto path = vm::graph_database_path(home, agent_id);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return std::unexpected(GraphMemoryError::not_found(
        "VESK graph memory DB not found at " + path.string() + " (expected per-agent SQLite)"));
  }
  auto store = vm::GraphMemoryStore::open(path);
  if (!store)
    return std::unexpected(GraphMemoryError::store("open graph memory: " + store.error().text()));
  return std::move(*store);
}

GraphMemoryResult<vm::GraphSnapshot> export_graph(const std::filesystem::path& home,
                                                  std::string_view agent_id) {
  auto store = open_for_export(home, agent_id);
  if (!store) return std::unexpected(store.error());
  auto snapshot = vm::export_agent_graph(*store, agent_id);
  if (!snapshot) return std::unexpected(GraphMemoryError::store(snapshot.error().text()));
  return std::move(*snapshot);
}

}  // namespace

GraphMemoryResult<nlohmann::json> export_graph_memory_snapshot(const std::filesystem::path& home,
                                                               std::string_view agent_id) {
  auto snapshot = export_graph(home, agent_id);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto parsed = nlohmann::json::parse(vm::graph_snapshot_to_json(*snapshot), nullptr, false);
  if (parsed.is_discarded())
    return std::unexpected(GraphMemoryError::store("export_graph json: unreadable"));
  return parsed;
}

KeptGraphExport::KeptGraphExport() : texts(vm::new_snapshot_texts()) {}
KeptGraphExport::~KeptGraphExport() = default;

GraphMemoryResult<void> write_graph_memory_snapshot(const std::filesystem::path& home,
                                                    std::string_view agent_id,
                                                    const std::function<std::ostream&()>& open,
                                                    KeptGraphExport* kept) {
  if (kept) {
    // The kept connection reads the file it was opened on: one removed or replaced since gets
    // the answer a fresh open gives.
    const auto path = vm::graph_database_path(home, agent_id);
    struct stat info {};
    const bool same = kept->store && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                      info.st_dev == kept->device && info.st_ino == kept->inode;
    if (same) {
      // What a fresh open waits for before it reads.
      (void)vm::wait_for_promised_writes(path);
    } else {
      kept->store.reset();
      auto store = open_for_export(home, agent_id);
      if (!store) return std::unexpected(store.error());
      kept->store.emplace(std::move(*store));
      // Every export reads the whole graph once, and the turns' commits in between drop what
      // it cached: a cache of SQLite's default 2 MiB would fill with a large graph's rows and
      // serve none of them to the next export. A small one keeps the tables' upper pages,
      // which the rows read again by their ids go through. Best effort: the default works
      // all the same.
      (void)kept->store->database().set_pragma("cache_size", kExportCacheSize);
      if (::stat(path.c_str(), &info) == 0) {
        kept->device = info.st_dev;
        kept->inode = info.st_ino;
      } else {
        kept->device = kept->inode = 0;
      }
    }
    auto written = vm::write_agent_graph_indented(*kept->store, agent_id, *kept->texts, open);
    if (!written || !kept->keep_store) kept->store.reset();
    if (!written) return std::unexpected(GraphMemoryError::store(written.error().text()));
    return {};
  }
  auto snapshot = export_graph(home, agent_id);
  if (!snapshot) return std::unexpected(snapshot.error());
  vm::write_graph_snapshot_indented(*snapshot, open());
  return {};
}

std::filesystem::path graph_memory_export_path(const std::filesystem::path& home,
                                               std::string_view agent_id, const EnvLookup& env) {
  if (auto folder = env("VESK_GRAPH_MEMORY_VELMIROS_EXPORT")) {
    auto trimmed = text::trim_white_space(*folder);
    if (!trimmed.empty()) {
      return std::filesystem::path(std::string(trimmed)) /
             (std::string(agent_id) + "_graph_export.json");
    }
  }
  return home / "agents" / std::string(agent_id) / "vesk_graph_memory_export.json";
}

}  // namespace velmiros::runtime
