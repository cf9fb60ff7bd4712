// The agent's memory graph as a turn writes to it: the handle over the agent's own
// `agents/<id>/vesk_memory.db`, shared with its clones behind one arrival-ordered lock, and
// every kind of node a turn records (episodes chained by "follows" edges, facts, patterns,
// trajectories, failures). Each committed write is announced to the kernel. No write fails a
// turn: failures are logged and counted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/base/concurrency/alarm.hpp"
#include "velmiros/base/concurrency/fifo_mutex.hpp"
#include "velmiros/runtime/agent_loop_seams.hpp"
#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_controls.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_error.hpp"
#include "velmiros/runtime/graph_memory/memory_block.hpp"
#include "velmiros/runtime/graph_memory/missions_block.hpp"
#include "velmiros/runtime/kernel_handle.hpp"
#include "vesk/memory/graph_store.hpp"

namespace velmiros::runtime {

// Called with the agent id, the node kind and the provenance of a committed write (none for a
// write that names no nodes of its own); it must not block and must not take a writer's lock.
using GraphMemoryNotify = std::function<void(const std::string& agent_id, const std::string& kind,
                                             std::optional<GraphMemoryWriteProvenance>&&)>;

// The notify callback that forwards writes to the kernel; a failed forward is logged.
GraphMemoryNotify kernel_graph_memory_notify(std::shared_ptr<KernelHandle> kernel);

// The episode of a tool that handed work to another agent, written into the memory graph of
// `agent_id` under `home`. The writer lives for this one write; a graph that does not open or a
// write that fails changes nothing for the caller (the writer logs its own failure).
void record_tool_delegation_episode(const std::filesystem::path& home, std::string agent_id,
                                    GraphMemoryNotify notify, std::vector<std::string> tools,
                                    std::string delegation_to,
                                    std::optional<nlohmann::json> trace_event,
                                    std::optional<std::string> project_id);

// Fills the tools' delegation-episode recorder (the tools stand below the graph memory) with
// record_tool_delegation_episode, its writes told to the kernel handle the tool was given. The
// kernel's boot calls it before any agent runs a tool.
void install_delegation_episode_recorder();

// What a room above the writer keeps per agent graph (the agent-language runtime over it) and
// lets go of with the agent: AgentGraphMemoryWriter::release calls every one added with the graph
// file, after the agent's last writes. A keeper adds its own once, when it first keeps something.
using AgentGraphRelease = std::function<void(const std::filesystem::path& graph_file)>;
void on_agent_graph_release(AgentGraphRelease release);

// How long a recording waits for the store before it gives up (and logs).
inline constexpr std::chrono::milliseconds kGraphStoreLockWait{std::chrono::seconds(30)};
// How long a store with turns' writes held for a later commit stays without a write before
// they are committed anyway, and how many turns' writes a batch holds before its commit is
// asked for. An agent whose turns' writes come less than kHeldWritesQuietMost apart has them
// wait twice the last gap instead (at least kHeldWritesQuiet, at most kHeldWritesQuietMost), so
// that a busy daemon's slower turns share commits too: a hundred agents on two cores come back
// every 70 to 110 ms, and with a wait of at most 100 ms half their batches held one turn. A
// batch with kHeldWritesTurns turns' writes is committed once the next turn has read the graph
// for its prompt, or with that turn's writes in it when it wrote without reading first.
inline constexpr std::chrono::milliseconds kHeldWritesQuiet{5};
inline constexpr std::chrono::milliseconds kHeldWritesQuietMost{250};
inline constexpr std::size_t kHeldWritesTurns = 8;
// How long a store stays without turns' writes after its quiet commit before its full-text index
// is merged: longer than the gaps of turns that come one after another, so that the merges fall
// between conversations, not between two turns.
inline constexpr std::chrono::milliseconds kIdleBeforeMerges{std::chrono::seconds(1)};
// How long a store stays without turns' writes before its connection lets go of the pages it
// keeps: the agent's conversation has paused, and the next turn reads the pages it needs again.
inline constexpr std::chrono::milliseconds kIdleBeforeCacheRelease{std::chrono::seconds(30)};

// The result of one pattern observation.
struct PatternRecordOutcome {
  std::string pattern_name;
  std::vector<std::string> tool_sequence;
  base::Uuid pattern_id;
  std::uint32_t pattern_observation_count = 0;
  float pattern_fitness = 0.0f;
  bool prompt_eligible = false;
  bool just_promoted = false;  // this observation promoted the pattern
};

class AgentGraphMemoryWriter final : public GraphMemoryWriter {
 public:
  // Creates the agent's folder when missing and opens (or creates and migrates) its store.
  // Errors: "create dir: ..." (Io) and "open graph memory: ..." (Store).
  static GraphMemoryResult<std::shared_ptr<AgentGraphMemoryWriter>> open(
      const std::filesystem::path& home, std::string agent_id, GraphMemoryNotify notify = {},
      EnvLookup env = process_env());

  // The writer of a graph file that is there (a regular file, links followed), as open gives it
  // with no callback; nullptr when there is none or it cannot be opened. Never creates the file.
  static std::shared_ptr<AgentGraphMemoryWriter> open_existing(const std::filesystem::path& home,
                                                               std::string agent_id);

  // The writer a turn's loop writes with, given `read`, the one its prompt's notes were just
  // read through (null when the graph was not there): the same open graph with `notify` while
  // no writes are owed to any graph, as open would find it then; otherwise what open gives.
  static GraphMemoryResult<std::shared_ptr<AgentGraphMemoryWriter>> open_after(
      std::shared_ptr<AgentGraphMemoryWriter> read, const std::filesystem::path& home,
      std::string agent_id, GraphMemoryNotify notify);

  // Lets go of the store kept open for the agent's later turns, once the writes held in it are
  // committed: its files are closed as soon as no writer of it is left (a turn still running
  // keeps its own until it ends). For an agent that is gone; the next open opens afresh. What
  // the process kept of the agent for its turns (its paths, its MCP notes) goes with it.
  static void release(const std::filesystem::path& home, const std::string& agent_id);

  // A writer over the same store, lock and callback.
  std::shared_ptr<AgentGraphMemoryWriter> clone() const;
  // Writes the reference counts still owed (below) before it goes.
  ~AgentGraphMemoryWriter() override;

  const std::string& agent_id() const { return agent_id_; }
  const std::filesystem::path& home() const { return home_; }
  // The graph file the store was opened at: the agent's graph database under `home`.
  const std::filesystem::path& graph_file() const { return shared_->file; }

  // Runs `work` with the store to itself; nullopt when the lock could not be had within
  // `wait`.
  template <class F>
  auto with_store(F&& work, std::chrono::milliseconds wait = kGraphStoreLockWait)
      -> std::optional<decltype(work(std::declval<vesk::memory::GraphMemoryStore&>()))> {
    // Inside write_together on this thread the store is this thread's already.
    if (held_on_this_thread() == shared_.get()) return work(shared_->store);
    auto guard = shared_->lock.lock(wait);
    if (!guard) return std::nullopt;
    // Turns' writes wait in the open transaction: `work` reads with them, and whatever it
    // changes is committed with them at its end.
    if (shared_->held) {
      const UseWhileHeld use(*shared_);
      return work(shared_->store);
    }
    return work(shared_->store);
  }

  // Runs `work` with the store to itself only when nobody holds it or waits for it now, for a
  // caller that must not wait; false (nothing run) otherwise. Uses of the store from `work` on
  // this thread share it.
  bool try_with_store(const std::function<void(vesk::memory::GraphMemoryStore&)>& work);

  // Runs `work` with the store to itself for a writer outside the agent's turns that answers
  // only once its writes are committed (the graph-memory API). It waits for the agent's other
  // writers (turns, passes, the inbox) in arrival order under the store's lock, where a
  // connection of its own would wait only SQLite's busy time-out, which their transactions one
  // after another can outlast; and the rows it changes pass the store's row hook, so that the
  // agent's graph index reads those rows again rather than the whole graph. Turns' writes held
  // in the open transaction are committed first (their turns told), so that `work`'s writes
  // commit as they run and answer their own failures. False (nothing run) when the store could
  // not be had within `wait`.
  bool write_now(const std::function<void(vesk::memory::GraphMemoryStore&)>& work,
                 std::chrono::milliseconds wait = kGraphStoreLockWait);

  // Announces a committed write; without a callback it does nothing.
  void notify(std::string_view kind, std::optional<GraphMemoryWriteProvenance>&& provenance) const;

  std::optional<std::string> record_episode(const EpisodeRecord& episode) override;
  std::expected<std::string, std::string> record_planner_step_episode(
      std::vector<std::string> tools, const nlohmann::json& trace_event) override;
  std::pair<std::vector<TurnFact>, std::optional<TurnPatternCandidate>> extract_turn_facts(
      const EpisodeRecord& episode) override;
  void record_fact(const TurnFact& fact, const std::vector<std::string>& tags,
                   const std::string& episode_id) override;
  // A pattern this write promotes goes to the proposal gate: a detached job proposes it and
  // stages its procedure draft, when `auto_submit` allows it.
  bool record_pattern(const TurnPatternCandidate& pattern, bool auto_submit) override;
  void hold_pattern_proposals() override;
  void submit_held_pattern_proposals() override;
  void record_trajectory(const TrajectoryRecord& trajectory) override;
  void record_failure(std::string_view kind, std::string_view tool_name,
                      std::string_view text) override;
  MemoryPromptContext recall(const GraphMemoryControls& controls, std::string_view user_message,
                             bool failure_learning) override;
  void begin_turn(std::optional<std::string> session_id, std::optional<std::string> project_id,
                  std::optional<std::string> trace_id) override;
  std::expected<SnapshotMemoryNodes, SnapshotNodesError> snapshot_nodes(
      const vesk::memory::MemorySnapshotLimits& limits, std::chrono::milliseconds wait) override;
  // Each node written is announced with its kind and the reason "plan_graph_write".
  NodeWritesOutcome write_nodes(const std::vector<vesk::memory::VeskMemoryNode>& nodes,
                                std::chrono::milliseconds wait) override;

  // A fact with its own confidence, source turn and project.
  void record_fact_with(std::string fact, float confidence, const base::Uuid& source_turn_id,
                        const std::vector<std::string>& tags,
                        const std::optional<std::string>& project_id);
  // One observation of a tool sequence: creates the pattern or moves its fitness, and promotes
  // it once it was seen often enough with a high enough fitness. None when the write failed.
  std::optional<PatternRecordOutcome> record_pattern_with_outcome(
      const std::string& name, std::vector<std::string> tools, float fitness,
      std::optional<std::string> trace_id, const std::optional<std::string>& project_id);
  // A tool that ran and answered with an error; a tool of the language MCP server
  // ("mcp_vesk_...") is recorded with the namespace "vesk" and its whole name as source tool.
  void record_tool_error(std::string_view tool_name, std::string_view text) override;
  void record_hint_fact(std::string fact, float confidence, std::vector<std::string> tags) override;
  void record_tool_error(std::string_view tool_name, std::string_view text,
                         std::optional<std::string> source_namespace,
                         std::optional<std::string> source_tool);
  // A runtime turn refused because the agent's graph failed its validation; redacted and cut
  // like a tool error, counted with the other failure records.
  void record_graph_validation_failure(std::string_view text);
  void missions_block(std::string_view message, const SessionToolUse& tool_use, std::string& prompt,
                      bool mission_enabled, bool writes_allowed) override;
  std::optional<std::string> persona_traits_line() override;
  // Where a recall made a read it keeps for a part of the turn's prompt after it; that part
  // takes what was read while recall_read_stands says it stands for a read of its own.
  struct RecallReadMark {
    std::int64_t total_changes = 0;  // the connection's, when it was read
    // For a read made inside a write transaction that was open already (turns' writes held in
    // it): the store's count of ended write transactions then. A rollback takes that
    // transaction's rows back without a change counted, so the read stands only while it is
    // still the open one.
    std::optional<std::uint64_t> open_transaction_ends;
  };
  // The persona nodes a recall read in its snapshot of the graph, for the persona line that
  // follows it in the turn.
  struct RecalledPersona {
    std::int64_t since = 0;
    RecallReadMark mark;
    std::vector<std::shared_ptr<const vesk::memory::VeskMemoryNode>> nodes;
  };
  void keep_recalled_persona(RecalledPersona read) { recalled_persona_ = std::move(read); }
  std::optional<RecalledPersona> take_recalled_persona() {
    return std::exchange(recalled_persona_, std::nullopt);
  }
  // The session goal a recall read in its snapshot of the graph, for the missions block that
  // follows it.
  struct RecalledGoal {
    RecallReadMark mark;
    std::optional<std::string> goal;
  };
  void keep_recalled_goal(RecalledGoal read) { recalled_goal_ = std::move(read); }
  std::optional<RecalledGoal> take_recalled_goal() {
    return std::exchange(recalled_goal_, std::nullopt);
  }
  void count_goal_tool_calls(std::uint32_t tool_calls) override;
  void finalize_goal_turn(std::string_view message, std::uint32_t tool_calls) override;
  // Starts the post-turn pass on a clone of the writer with the names of the turn's tools;
  // nobody waits for it.
  void start_post_turn_pass(bool streaming, std::vector<std::string> tools) override;
  // The store to this thread for all of `writes`, in one write transaction: a turn's episode,
  // facts, pattern and trajectory rewrite the same index and search pages once, not once each.
  // The reference counts owed by the writer's recall go first in it.
  void write_together(const std::function<void()>& writes) override;
  // The same; true when the writes were committed (together, or each on its own when the
  // transaction could not be begun), false when their commit failed and took them back.
  bool commit_together(const std::function<void()>& writes);
  // The same, with what `writes` announce (notify) on this thread held until their commit is
  // over: nobody hears of a write before the other connections can read it, nor of writes
  // whose commit failed and took them back.
  void write_together_then_announce(const std::function<void()>& writes);
  // The same writes, left in the transaction for the writes of the agent's next turns to join,
  // so that several turns share one commit: it commits (on the commits' executor: this returns
  // first) once `limit` turns' writes are in it and the next turn has read the graph for its
  // prompt (commit_full_batch) or has written its own writes into it, once the store has been
  // quiet for kHeldWritesQuiet (longer for turns that come further apart, see above), or as
  // soon as anyone else wants the graph (another connection's open or read, a use of this store
  // that changes it, a stop).
  // `end` gets, once, whether the writes were committed: at once when they could not be held.
  void hold_together(const std::function<void()>& writes, std::function<void(bool)> end,
                     std::size_t limit);
  // The turn's reads of the graph for its prompt are done: a batch that was full before them
  // is handed to the commits' executor now (committed here when the executor takes no more),
  // unless the store is in use (then the turn's writes or the quiet time hand it over).
  void commit_full_batch();
  // The facts recall showed at `now` (seconds) are owed one more reference each: counted at
  // once inside write_together on this thread, else by the writer's next write_together (the
  // turn's own writes after its answer), its next recall or its end, whichever comes first.
  // A fact gone by then is not written back.
  void owe_fact_references(const std::vector<base::Uuid>& facts, std::int64_t now);
  // Writes the reference counts owed now, in one transaction.
  void write_owed_fact_references();
  // The facts owed a reference now and the time they were shown.
  std::pair<std::vector<base::Uuid>, std::int64_t> owed_fact_references() const {
    return {owed_references_, owed_references_at_};
  }
  // The turn the writer records for: its session, project and trace (begin_turn).
  const std::optional<std::string>& session_id() const { return session_id_; }
  const std::optional<std::string>& project_id() const { return project_id_; }
  const std::optional<std::string>& trace_id() const { return trace_id_; }

  // The episode of a hand-off to another agent.
  std::optional<std::string> record_delegation_episode(std::vector<std::string> tools,
                                                       std::string delegation_to,
                                                       std::optional<nlohmann::json> trace_event,
                                                       std::optional<std::string> project_id);

  const EnvLookup& env() const { return env_; }

 private:
  struct Shared;
  // Device and inode of the file when it was looked at.
  using FileId = std::pair<std::uint64_t, std::uint64_t>;
  // Whether there were writes of the file to wait for.
  static bool wait_for_graph_writes(const std::filesystem::path& path, const std::string& agent_id);
  // The kept store of `path` while the file is still `file`, else one opened afresh.
  static GraphMemoryResult<std::shared_ptr<AgentGraphMemoryWriter>> open_at(
      const std::filesystem::path& path, const std::filesystem::path& home, std::string agent_id,
      GraphMemoryNotify notify, EnvLookup env, std::optional<FileId> file);
  // The store this thread holds inside write_together, if any.
  static const Shared*& held_on_this_thread() {
    thread_local const Shared* held = nullptr;
    return held;
  }
  // Marks the store as this thread's for its life, then gives the mark back.
  struct HeldHere;
  // The announcements held on this thread by write_together_then_announce, if any.
  struct HeldAnnouncements;
  static HeldAnnouncements*& announcements_on_this_thread() {
    thread_local HeldAnnouncements* held = nullptr;
    return held;
  }
  struct HeldWrites;
  // Inside writes held on this thread for a later commit: `start` runs once that batch has
  // ended (committed or not), and true; false (nothing kept) otherwise.
  bool after_held_writes(std::function<void()> start);
  struct Shared : std::enable_shared_from_this<Shared> {
    Shared(vesk::memory::GraphMemoryStore opened, std::filesystem::path path)
        : store(std::move(opened)), file(std::move(path)) {}
    base::FifoMutex lock;
    vesk::memory::GraphMemoryStore store;
    std::filesystem::path file;
    // Turns' writes waiting in the store's open transaction (hold_together); under `lock`.
    std::shared_ptr<HeldWrites> held;
    // When a turn's writes were last held; under `lock`.
    std::chrono::steady_clock::time_point last_turn_write{};
    // The agent whose commits' executor lane runs the index's merges (none: no merges).
    std::optional<base::Uuid> merges_key;
    // Set by each commit of held writes: the index's merges once the store has stayed idle;
    // under `lock`.
    std::unique_ptr<base::Alarm> idle_merges;
    // Set by the idle merges: the connection's pages let go of once the store has stayed idle
    // for kIdleBeforeCacheRelease; under `lock`.
    std::unique_ptr<base::Alarm> idle_release;
  };
  // A use of the store while turns' writes are held: it commits them when the use changed the
  // store (or ended the transaction).
  class UseWhileHeld {
   public:
    explicit UseWhileHeld(Shared& shared);
    ~UseWhileHeld();
    UseWhileHeld(const UseWhileHeld&) = delete;
    UseWhileHeld& operator=(const UseWhileHeld&) = delete;

   private:
    Shared& shared_;
    std::int64_t changes_;
    const Shared* previous_;
  };
  // Commits (or, with `commit` false, rolls back) the held writes and tells each its end; under
  // the store's lock. True when they were committed (or there were none).
  static bool end_held(Shared& shared, bool commit);
  // The same from a thread that does not hold the lock (the commit others ask for).
  static void commit_held(const std::shared_ptr<Shared>& shared);
  // The commit once the store is quiet, on a thread of the commits' executor.
  static void commit_when_quiet(const std::weak_ptr<Shared>& shared, std::string agent_id);
  // After a commit of held writes: the full-text index's merges once the store has stayed idle
  // for kIdleBeforeMerges, on a thread of the commits' executor. Under the store's lock.
  // An alarm at `at` that hands `act` to the store's lane, where it runs (under the store's lock,
  // its guard given) only if the store is free, holds nothing and had no turn's write for `idle`.
  // None without the lane's key.
  static std::unique_ptr<base::Alarm> when_idle(
      Shared& shared, std::chrono::steady_clock::time_point at, std::chrono::milliseconds idle,
      std::function<void(Shared&, base::FifoMutex::Guard&)> act);
  static void merge_when_idle(Shared& shared);
  // The merges a step at a time while nothing is held and nobody waits for the store, so that
  // the commits of the next busy turns find none to do. Under the store's lock.
  static void merge_while_quiet(Shared& shared);
  // After the idle merges: the store's page cache emptied (and the heap it held trimmed) once
  // the store has stayed idle for kIdleBeforeCacheRelease, on a thread of the commits'
  // executor. Under the store's lock.
  static void release_cache_when_idle(Shared& shared);
  // Hands the commit of the batch held now to the commits' executor; false when it took no
  // more jobs (the caller commits then). Under the store's lock.
  static bool commit_full(const std::shared_ptr<Shared>& shared, const std::string& agent_id);
  // Asks for the commit of the full batch held now (commit_full, or here when refused). Under
  // the store's lock.
  static void ask_full_commit(const std::shared_ptr<Shared>& shared, const std::string& agent_id);
  // How long held writes wait for the next turn's, `gap` after the turn before's were held.
  static std::chrono::steady_clock::duration quiet_after(std::chrono::steady_clock::duration gap);
  AgentGraphMemoryWriter(std::filesystem::path home, std::string agent_id,
                         std::shared_ptr<Shared> shared, GraphMemoryNotify notify, EnvLookup env)
      : home_(std::move(home)),
        agent_id_(std::move(agent_id)),
        shared_(std::move(shared)),
        notify_(std::move(notify)),
        env_(std::move(env)) {}

  struct EpisodeInput {
    std::vector<std::string> tools;
    std::optional<std::string> delegation_to;
    std::optional<std::string> vitals_gate;
    std::optional<std::string> vitals_phase;
    std::optional<float> vitals_trust;
    // The caller's trace event and tags, read during the call: a turn's trace event is a tree
    // of many nodes, copied for nothing.
    const nlohmann::json* trace_event = nullptr;
    const std::vector<std::string>* tags = nullptr;
    std::optional<std::string> project_id;
  };
  std::optional<std::string> write_episode(EpisodeInput input);
  enum class FailureSource { LoopGuard, Precheck, ToolError, GraphValidation };
  void record_failure_node(FailureSource source, std::string_view kind,
                           std::optional<std::string> tool_name, std::string_view text,
                           std::optional<std::string> source_namespace,
                           std::optional<std::string> source_tool);

  // Counts the facts owed a reference; the store must be this thread's.
  void count_owed_references();

  void auto_submit_pattern_proposal_gate(const PatternRecordOutcome& outcome,
                                         bool auto_submit) const;
  // Promoted patterns waiting for the gate, with their switch, while proposals are held.
  std::optional<std::vector<std::pair<PatternRecordOutcome, bool>>> held_proposals_;
  std::filesystem::path home_;
  std::string agent_id_;
  std::shared_ptr<Shared> shared_;
  // Facts owed a reference and the time they were shown (see owe_fact_references).
  std::vector<base::Uuid> owed_references_;
  std::int64_t owed_references_at_ = 0;
  GraphMemoryNotify notify_;
  EnvLookup env_;
  // The turn the writer records for.
  std::optional<std::string> session_id_;
  std::optional<std::string> project_id_;
  std::optional<std::string> trace_id_;
  std::optional<RecalledPersona> recalled_persona_;
  std::optional<RecalledGoal> recalled_goal_;
};

// The mark of a read made now through `store`; `in_open_transaction`: inside a write transaction
// the reader found open.
AgentGraphMemoryWriter::RecallReadMark recall_read_mark(vesk::memory::GraphMemoryStore& store,
                                                        bool in_open_transaction);
// Whether a read so marked stands for one made now: nothing changed on the connection since (any
// write counts, a rolled-back one too) and, for a read made inside a transaction found open, that
// transaction is still the open one.
bool recall_read_stands(const AgentGraphMemoryWriter::RecallReadMark& mark,
                        vesk::memory::GraphMemoryStore& store);

struct PostTurnCounters {
  std::atomic<std::uint64_t> started{0};
  std::atomic<std::uint64_t> succeeded{0};
  std::atomic<std::uint64_t> failed{0};
};
// persona_background_started / _succeeded / _failed.
PostTurnCounters& post_turn_counters();
struct PersonaTurnInput;
// Runs the graph extractor over the agent's graph (graph_extractor_step.hpp), folds duplicate
// facts of the agent and moves its persona axes by the turn's tools, in one commit; counts
// itself as succeeded or failed. The agent's lane asks for its export snapshot once its waiting
// passes are committed.
void post_turn_graph_pass(AgentGraphMemoryWriter& writer, const PersonaTurnInput& turn,
                          bool streaming);

// The longest prefix of at most `max_bytes` that ends on a character boundary.
std::string_view cut_at_byte_boundary(std::string_view text, std::size_t max_bytes);

// The agent's graph as its JSON export snapshot, from a connection of its own; a NotFound error
// when the agent has no database ("VESK graph memory DB not found at ...").
GraphMemoryResult<nlohmann::json> export_graph_memory_snapshot(const std::filesystem::path& home,
                                                               std::string_view agent_id);
// What one agent's exports keep between them: the item texts of the last export, and the
// connection it read the graph through while the file stays the same one (same device and
// inode). Used by one export at a time.
struct KeptGraphExport {
  KeptGraphExport();
  ~KeptGraphExport();
  KeptGraphExport(const KeptGraphExport&) = delete;
  KeptGraphExport& operator=(const KeptGraphExport&) = delete;

  std::shared_ptr<vesk::memory::SnapshotTexts> texts;
  std::optional<vesk::memory::GraphMemoryStore> store;
  std::uint64_t device = 0, inode = 0;
  // Whether the connection is kept after an export (else it is closed at its end).
  bool keep_store = true;
};
// The same snapshot written as indented JSON (that of `dump(2)`), a node at a time, to the
// stream `open` gives once the snapshot was read (a failed read opens nothing).
// With `kept`, the nodes and edges stored as they were at the agent's previous export with
// the same `kept` are written from their texts of then (the same bytes), and the graph is read
// through the connection of that export while the file is the same one.
GraphMemoryResult<void> write_graph_memory_snapshot(const std::filesystem::path& home,
                                                    std::string_view agent_id,
                                                    const std::function<std::ostream&()>& open,
                                                    KeptGraphExport* kept = nullptr);
// Where the export snapshot is written: `VESK_GRAPH_MEMORY_VELMIROS_EXPORT/<id>_graph_export.json`
// when that variable names a folder, else the agent's `vesk_graph_memory_export.json`.
std::filesystem::path graph_memory_export_path(const std::filesystem::path& home,
                                               std::string_view agent_id,
                                               const EnvLookup& env = process_env());

}  // namespace velmiros::runtime
