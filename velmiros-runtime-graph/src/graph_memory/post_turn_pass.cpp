// The pass after a turn's graph writes: the graph extractor runs over the agent's graph,
// duplicate facts of the agent are folded into the one of highest confidence (at most once a
// minute per agent), the turn's tools move the agent's persona axes, and the export snapshot of
// the agent's graph is refreshed. It runs in the background on threads of its own, one agent's
// passes in turn order, whichever writes start it.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "velmiros/base/concurrency/keyed_executor.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/runtime/graph_memory/deferred_graph_turn.hpp"
#include "velmiros/runtime/graph_memory/graph_extractor_step.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_exports.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_learning.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_writer.hpp"
#include "velmiros/runtime/graph_memory/persona_evolution.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "vesk/memory/graph_maintenance.hpp"

namespace velmiros::runtime {

namespace vm = vesk::memory;

namespace {

// Never destroyed: passes and exports run on threads that are not joined, and one still
// running while the program exits may log.
const base::Logger& writer_log() {
  static const auto* logger = new base::Logger("velmiros_runtime::graph_memory_writer");
  return *logger;
}
const base::Logger& learning_log() {
  static const auto* logger = new base::Logger("velmiros_runtime::post_turn_learning");
  return *logger;
}
const base::Logger& loop_log() {
  static const auto* logger = new base::Logger("velmiros_runtime::agent_loop");
  return *logger;
}

// The duplicate facts removed, or 0 when the agent was consolidated within the last minute.
std::uint64_t consolidate_semantic_duplicates(AgentGraphMemoryWriter& writer) {
  static std::mutex mutex;
  static std::map<std::string, std::int64_t> last_by_agent;
  const auto now = base::now_unix_seconds();
  {
    std::lock_guard guard(mutex);
    auto it = last_by_agent.find(writer.agent_id());
    if (it != last_by_agent.end() && now - it->second <= 59) return 0;
    last_by_agent[writer.agent_id()] = now;
  }
  std::optional<std::uint64_t> deleted;
  // The duplicates go in one commit, not one each.
  writer.write_together([&] {
    deleted = writer.with_store([&](vm::GraphMemoryStore& store) -> std::uint64_t {
      auto nodes = store.query_nodes_by_type_since("semantic", now - 31'536'000, 500);
      if (!nodes) return 0;
      struct Candidate {
        std::string key;
        float confidence;
        std::string id;
      };
      std::vector<Candidate> candidates;
      for (const auto& node : *nodes) {
        const auto* fact = std::get_if<vm::SemanticNode>(&node.node_type);
        if (node.agent_id != writer.agent_id() || !fact) continue;
        candidates.push_back({text::to_ascii_lower(text::trim_white_space(fact->fact)),
                              fact->confidence, base::to_string(node.id)});
      }
      std::stable_sort(candidates.begin(), candidates.end(),
                       [](const auto& a, const auto& b) { return a.confidence > b.confidence; });
      std::set<std::string> seen;
      std::vector<std::string> duplicates;
      for (const auto& candidate : candidates) {
        if (candidate.key.empty() || seen.insert(candidate.key).second) continue;
        duplicates.push_back(candidate.id);
      }
      return vm::delete_graph_nodes(store, duplicates);
    });
  });
  const auto count = deleted.value_or(0);
  if (count > 0) {
    GraphMemoryWriteProvenance provenance;
    provenance.node_kind = "semantic";
    provenance.reason = "background_consolidation";
    provenance.summary =
        "Consolidation removed " + std::to_string(count) + " duplicate semantic row(s)";
    writer.notify("fact", std::move(provenance));
    writer_log().debug(
        "VESK graph memory: background consolidation removed duplicate semantic rows",
        {{"agent_id", writer.agent_id()}, {"deleted", count}});
  }
  return count;
}

const base::Logger& persona_log() {
  static const base::Logger logger("velmiros_runtime::persona_evolution");
  return logger;
}

// The turn's signals applied to the agent's stored axes, written back as its snapshot node.
GraphMemoryResult<void> evolve_persona_from_turn(AgentGraphMemoryWriter& writer,
                                                 const std::string& agent_id,
                                                 const PersonaTurnInput& turn) {
  if (!persona_evolution_enabled(writer.env())) return {};
  if (agent_id != writer.agent_id()) {
    return std::unexpected(GraphMemoryError::invalid_input(fmt::format(
        "persona evolution agent_id mismatch: arg={} writer={}", agent_id, writer.agent_id())));
  }
  // The stored persona rows are read for this debug line only, so only when it is written.
  if (persona_log().enabled(base::LogLevel::debug)) {
    const auto rows = writer
                          .with_store([&](vm::GraphMemoryStore& store) {
                            auto nodes = store.query_nodes_by_type_since(
                                "persona", base::now_unix_seconds() - 3'153'600'000, 500);
                            if (!nodes) return std::size_t{0};
                            return static_cast<std::size_t>(std::count_if(
                                nodes->begin(), nodes->end(),
                                [&](const auto& node) { return node.agent_id == agent_id; }));
                          })
                          .value_or(0);
    persona_log().debug("VESK persona turn evolution: loaded persona rows + turn signals",
                        {{"agent_id", agent_id},
                         {"persona_rows", rows},
                         {"tools", fmt::format("{}", fmt::join(turn.tools, ", "))},
                         {"delegation", turn.delegation_to.value_or("")}});
  }
  auto signals = turn_axis_signals(turn);
  auto engine = new_persona_engine(agent_id);
  std::optional<GraphMemoryResult<void>> written;
  // The node row and its search row in one commit, not one each.
  writer.write_together([&] {
    written = writer.with_store([&](vm::GraphMemoryStore& store) {
      return evolve_stored_axes(engine, store, std::move(signals));
    });
  });
  if (!written) return std::unexpected(GraphMemoryError::busy("graph memory store is busy"));
  if (!*written) return *written;
  GraphMemoryWriteProvenance provenance;
  provenance.node_kind = "persona";
  provenance.reason = "turn_axis_ingest";
  provenance.summary = turn.tools.empty()
                           ? std::string("Persona axis update from turn signals")
                           : fmt::format("Axis ingest from tools: {}", fmt::join(turn.tools, ", "));
  writer.notify("persona", std::move(provenance));
  return {};
}

void refresh_graph_memory_export(AgentGraphMemoryWriter& writer, KeptGraphExport* kept) {
  const auto path = graph_memory_export_path(writer.home(), writer.agent_id(), writer.env());
  // The folder is made only once there is a snapshot to write into it: an agent whose graph is
  // gone (its home removed since the turn) leaves nothing behind.
  std::error_code ec;
  // The snapshot is streamed into the file: a large graph is never held as one document. It is
  // written over the file's old bytes in blocks of 64 KiB rather than 8 (the buffer declared
  // before the stream, which may still flush into it), and the file cut to its length
  // afterwards: its pages are written again in place rather than freed by a truncation and
  // taken anew.
  std::vector<char> buffer;
  std::ofstream out;
  auto written = write_graph_memory_snapshot(
      writer.home(), writer.agent_id(),
      [&]() -> std::ostream& {
        buffer.resize(64 * 1024);
        out.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        out.open(path, std::ios::binary | std::ios::in | std::ios::out);
        if (out.is_open()) return out;
        // No file yet (or none to read back): made afresh, in a folder made first when there
        // is none. A file already there needs no look at its folder.
        out.clear();
        out.open(path, std::ios::binary | std::ios::trunc);
        if (out.is_open() || !path.has_parent_path()) return out;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return out;
        out.clear();
        out.open(path, std::ios::binary | std::ios::trunc);
        return out;
      },
      kept);
  if (out.is_open()) {
    const std::streamoff length = out.tellp();
    out.close();
    std::error_code size_error;
    if (out && length >= 0 &&
        std::filesystem::file_size(path, size_error) > static_cast<std::uintmax_t>(length) &&
        !size_error) {
      std::filesystem::resize_file(path, static_cast<std::uintmax_t>(length), size_error);
    }
    if (size_error) out.setstate(std::ios::failbit);
  }
  if (ec) {
    loop_log().warn("VESK graph memory: failed to create parent dir for VelmirOS graph export",
                    {{"agent_id", writer.agent_id()},
                     {"path", path.parent_path().string()},
                     {"error", ec.message()}});
    return;
  }
  if (!written) {
    loop_log().warn(
        "VESK graph memory: export failed while refreshing VESK_GRAPH_MEMORY_VELMIROS_EXPORT",
        {{"agent_id", writer.agent_id()}, {"error", written.error().text()}});
    return;
  }
  // The export read the whole graph; the heap it freed goes back to the system rather than
  // staying with the daemon as its graphs grow. At most every few seconds: a trim walks every
  // arena under its lock, which busy agents would otherwise meet after each pass.
  static std::atomic<std::int64_t> last_trim{0};
  const auto now = base::now_unix_seconds();
  if (auto last = last_trim.load();
      now - last >= 5 && last_trim.compare_exchange_strong(last, now)) {
    ::malloc_trim(0);
  }
  if (!out) {
    loop_log().warn("VESK graph memory: failed to write VESK_GRAPH_MEMORY_VELMIROS_EXPORT snapshot",
                    {{"agent_id", writer.agent_id()},
                     {"path", path.string()},
                     {"error", std::string("write failed")}});
  }
}

// The post-turn passes of each agent submitted and not yet started. A pass with a later one of
// its agent behind it leaves the export to that one: the snapshot is of the whole graph, and
// the later pass writes it newer, so writing it twice in a row would only cost.
class QueuedPasses {
 public:
  void add(const std::string& agent_id) {
    std::lock_guard lock(mutex_);
    ++queued_[agent_id];
    ++outstanding_;
  }
  // Whether another pass of the agent is still queued once this one starts.
  bool start_one(const std::string& agent_id) {
    std::lock_guard lock(mutex_);
    auto it = queued_.find(agent_id);
    if (it == queued_.end()) return false;
    if (--it->second > 0) return true;
    queued_.erase(it);
    return false;
  }
  void finish_one() {
    std::lock_guard lock(mutex_);
    if (outstanding_ > 0 && --outstanding_ == 0) done_.notify_all();
  }
  // Whether every pass added has ended by `deadline`.
  bool wait_all(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return done_.wait_until(lock, deadline, [&] { return outstanding_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::map<std::string, int> queued_;
  std::size_t outstanding_ = 0;
};

QueuedPasses& queued_passes() {
  static auto* passes = new QueuedPasses;
  return *passes;
}

// The exports asked for by the passes, written one at a time on a thread of their own. An agent
// has at most one export waiting: asked again before it ran, it writes the graph as it is then.
// A busy agent's export is written at most once per spacing (graph_memory_export_spacing: the
// snapshot is of the whole graph, so each write costs as much as the graph is large, however
// little a turn added); the first after a quiet spell is written at once. The last one asked
// for is always written, at the latest when the daemon stops.
class PendingExports {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kExportInterval = kGraphMemoryExportInterval;
  // The most connections the exports keep open between them (each holds two descriptors);
  // past it an export opens and closes one of its own, as when nothing is kept. At most a
  // thirty-second of the descriptor limit, so that they never crowd out the daemon's others
  // (32 under the usual limit of 1,024).
  static std::size_t kept_connection_cap() {
    static const std::size_t cap = [] {
      constexpr std::size_t kMost = 128;
      rlimit limit{};
      if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMost;
      return std::min(kMost, static_cast<std::size_t>(limit.rlim_cur) / 32);
    }();
    return cap;
  }

  void request(std::shared_ptr<AgentGraphMemoryWriter> writer) {
    std::lock_guard lock(mutex_);
    if (!thread_started_) {
      thread_started_ = true;
      // Never joined: an export still being written at exit holds nobody up.
      std::thread([this] { loop(); }).detach();
    }
    const auto now = Clock::now();
    forget_quiet_agents(now);
    auto& agent = agents_[writer->agent_id()];
    agent.writer = std::move(writer);
    if (agent.queued) return;
    agent.queued = true;
    agent.due = std::max(now, agent.last_start + agent.spacing);
    const auto queued = due_.emplace(agent.due, agent.writer->agent_id()).first;
    // The export thread waits for the earliest export (or for any): only an export that comes
    // first now changes what it waits for. One due later is taken after the earlier ones, as the
    // thread looks at the list again after each export.
    if (queued == due_.begin()) ready_.notify_all();
  }

  // The agent's entry gone, and with it what its exports keep (closed on this thread: no export
  // of it runs once the wait is over).
  void forget(const std::string& id, Clock::time_point deadline) {
    std::shared_ptr<KeptGraphExport> kept;
    std::shared_ptr<AgentGraphMemoryWriter> writer;
    {
      std::unique_lock lock(mutex_);
      // Past the deadline the entry is forgotten all the same, its pass still running or not.
      (void)idle_.wait_until(lock, deadline, [&] { return running_id_ != id; });
      auto it = agents_.find(id);
      if (it == agents_.end()) return;
      if (it->second.queued) due_.erase({it->second.due, id});
      kept = std::move(it->second.kept);
      writer = std::move(it->second.writer);
      agents_.erase(it);
      if (due_.empty() && !running_) idle_.notify_all();
    }
  }

  // Writes every waiting export now; true when none waits or runs by `deadline`.
  bool flush(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    ++flushing_;
    ready_.notify_all();
    const bool done = idle_.wait_until(lock, deadline, [&] { return due_.empty() && !running_; });
    --flushing_;
    return done;
  }

 private:
  struct Agent {
    std::shared_ptr<AgentGraphMemoryWriter> writer;
    // What the agent's exports keep between them, so that each writes out only what changed
    // and reads through the connection of the last.
    std::shared_ptr<KeptGraphExport> kept = std::make_shared<KeptGraphExport>();
    Clock::time_point due{};
    Clock::time_point last_start{};
    // How long after the start of its last export the next one is due at the soonest.
    Clock::duration spacing = kExportInterval;
    bool queued = false;
  };

  void loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      ready_.wait(lock, [&] { return !due_.empty(); });
      const auto [due, id] = *due_.begin();
      if (flushing_ == 0 && due > Clock::now()) {
        // Woken early by a request or a flush; the earliest export is looked at again.
        ready_.wait_until(lock, due);
        continue;
      }
      due_.erase(due_.begin());
      auto& agent = agents_[id];
      agent.queued = false;
      const auto start = Clock::now();
      agent.last_start = start;
      auto writer = std::move(agent.writer);
      // Kept by this export if the agent is forgotten meanwhile; one export at a time uses it.
      auto kept = agent.kept;
      kept->keep_store = kept->store || kept_connections() < kept_connection_cap();
      running_ = true;
      running_id_ = id;
      auto retired = std::exchange(retired_, {});
      lock.unlock();
      // Closed here rather than by the turn that forgot them.
      retired.clear();
      try {
        refresh_graph_memory_export(*writer, kept.get());
      } catch (const std::exception& error) {
        kept->store.reset();
        loop_log().warn(
            "VESK graph memory: export failed while refreshing VESK_GRAPH_MEMORY_VELMIROS_EXPORT",
            {{"agent_id", writer->agent_id()}, {"error", std::string(error.what())}});
      }
      const auto took = Clock::now() - start;
      writer.reset();
      kept.reset();
      lock.lock();
      // The agent may have been forgotten meanwhile: its entry is looked up again.
      if (auto it = agents_.find(id); it != agents_.end()) {
        it->second.spacing = graph_memory_export_spacing(took);
        // Asked for again while it ran: due no sooner than this export's cost allows.
        if (it->second.queued) requeue(it->second, id);
      }
      running_ = false;
      running_id_.clear();
      // Also wakes a forget waiting for this export to end.
      idle_.notify_all();
    }
  }

  // The agent's waiting export, due no sooner than its spacing after its last start (which grew
  // with the export that just ended).
  void requeue(Agent& agent, const std::string& id) {
    const auto due = agent.last_start + agent.spacing;
    if (due <= agent.due) return;
    due_.erase({agent.due, id});
    agent.due = due;
    due_.emplace(due, id);
  }

  // Agents whose last export is older than their spacing and kQuietForgotten and that wait for
  // none start afresh, so the table holds only agents exported lately. An agent whose turns come
  // a few seconds apart keeps its connection and its texts: forgotten a spacing after each
  // export, every export of it would open the file again and make every node's text anew.
  static constexpr std::chrono::seconds kQuietForgotten{30};
  void forget_quiet_agents(Clock::time_point now) {
    if (agents_.size() < 64 || now - last_sweep_ < kExportInterval) return;
    last_sweep_ = now;
    std::erase_if(agents_, [&](const auto& entry) {
      const bool quiet = !entry.second.queued &&
                         now - entry.second.last_start >=
                             std::max<Clock::duration>(entry.second.spacing, kQuietForgotten);
      // Its connection is closed by the export thread.
      if (quiet) retired_.push_back(entry.second.kept);
      return quiet;
    });
  }

  // The connections the agents' exports keep (the export thread alone opens and closes them).
  std::size_t kept_connections() const {
    std::size_t count = 0;
    for (const auto& [id, agent] : agents_) count += agent.kept->store ? 1 : 0;
    return count;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::map<std::string, Agent> agents_;
  std::set<std::pair<Clock::time_point, std::string>> due_;
  // What forgotten agents' exports kept, let go of by the export thread.
  std::vector<std::shared_ptr<KeptGraphExport>> retired_;
  Clock::time_point last_sweep_{};
  int flushing_ = 0;
  bool running_ = false;
  std::string running_id_;  // the agent whose export is being written
  bool thread_started_ = false;
};

PendingExports& pending_exports() {
  static auto* exports = new PendingExports;
  return *exports;
}

}  // namespace

std::chrono::steady_clock::duration graph_memory_export_spacing(
    std::chrono::steady_clock::duration took) {
  return std::max<std::chrono::steady_clock::duration>(kGraphMemoryExportInterval,
                                                       kGraphMemoryExportCostMultiple * took);
}

PostTurnCounters& post_turn_counters() {
  static PostTurnCounters counters;
  return counters;
}

void post_turn_graph_pass(AgentGraphMemoryWriter& writer, const PersonaTurnInput& turn,
                          bool streaming) {
  bool failed = false;
  // The pass's writes in one commit: the extractor's and the turn's axes both rewrite the
  // persona snapshot, whose search row is then made once, and the pages they share are written
  // once. What they announce is told once the commit is over, as when each committed its own.
  writer.write_together_then_announce([&] {
    failed = run_graph_extractor_step(writer, streaming).failed;
    const auto deleted = consolidate_semantic_duplicates(writer);
    if (learning_log().enabled(base::LogLevel::debug)) {
      learning_log().debug(
          "post-turn background memory consolidation completed",
          {{"agent_id", writer.agent_id()}, {"streaming", streaming}, {"deleted_rows", deleted}});
    }
    if (auto evolved = evolve_persona_from_turn(writer, writer.agent_id(), turn); !evolved) {
      failed = true;
      learning_log().warn("VESK persona turn evolution (VESK_PERSONA_EVOLUTION) failed; continuing",
                          {{"agent_id", writer.agent_id()},
                           {"streaming", streaming},
                           {"error", evolved.error().text()}});
    }
  });
  (failed ? post_turn_counters().failed : post_turn_counters().succeeded).fetch_add(1);
}

namespace {

// A turn's pass waiting for its agent's lane.
struct WaitingPass {
  std::shared_ptr<AgentGraphMemoryWriter> writer;
  PersonaTurnInput turn;
  bool streaming = false;
};

// The passes of each agent waiting for its lane, and the agents whose lane is asked for or runs.
// The passes of turns whose writes were committed together (a held batch of several turns) wait
// here together, and the lane runs all that wait in one commit: the persona snapshot each pass
// rewrites is written once, with its search row, instead of once a turn.
class WaitingPasses {
 public:
  // Queues `pass`; true when the caller is to start the agent's lane (none is asked for or runs).
  bool add(const std::string& agent_id, WaitingPass pass) {
    std::lock_guard lock(mutex_);
    waiting_[agent_id].push_back(std::move(pass));
    return running_.insert(agent_id).second;
  }
  // The agent's waiting passes in turn order, taken; none (and the agent's lane ended) when
  // none waits.
  std::vector<WaitingPass> take(const std::string& agent_id) {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(agent_id);
    if (it == waiting_.end() || it->second.empty()) {
      if (it != waiting_.end()) waiting_.erase(it);
      running_.erase(agent_id);
      return {};
    }
    auto passes = std::move(it->second);
    waiting_.erase(it);
    return passes;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<WaitingPass>> waiting_;
  std::set<std::string> running_;
};

WaitingPasses& waiting_passes() {
  static auto* passes = new WaitingPasses;
  return *passes;
}

// Runs `passes` (one agent's, in turn order) in one commit, and then asks for the agent's export
// when no later pass of the agent is queued: the export thread reads the graph through a
// connection of its own, which sees the passes' writes only once they are committed. The passes
// end (for those who wait for them all) only after that.
void run_passes_together(std::vector<WaitingPass>& passes) {
  auto& first = *passes.front().writer;
  struct Finish {
    std::size_t count;
    ~Finish() {
      for (std::size_t i = 0; i < count; ++i) queued_passes().finish_one();
    }
  } finish{passes.size()};
  bool later_queued = false;
  for (const auto& pass : passes) later_queued = queued_passes().start_one(pass.writer->agent_id());
  try {
    first.write_together_then_announce([&] {
      for (const auto& pass : passes) {
        post_turn_graph_pass(*pass.writer, pass.turn, pass.streaming);
      }
    });
  } catch (const std::exception& error) {
    // The passes' writes went back with their commit.
    post_turn_counters().failed.fetch_add(1);
    learning_log().warn("VESK post-turn graph pass failed; continuing",
                        {{"agent_id", first.agent_id()}, {"error", std::string(error.what())}});
    return;
  }
  if (!later_queued) pending_exports().request(passes.back().writer->clone());
}

// The agent's lane: the passes that wait, a commit's worth at a time, until none waits.
void run_waiting_passes(const std::string& agent_id) {
  while (true) {
    auto passes = waiting_passes().take(agent_id);
    if (passes.empty()) return;
    run_passes_together(passes);
  }
}

}  // namespace

void AgentGraphMemoryWriter::start_post_turn_pass(bool streaming, std::vector<std::string> tools) {
  post_turn_counters().started.fetch_add(1);
  queued_passes().add(agent_id_);
  // The pass runs apart from the turn's writes, even when they start it: the agent's next turn
  // is not held up by it. Started inside writes held for a later commit, it starts once that
  // commit is over: it reads the graph with them, it does not commit their batch early, and a
  // pass that fails takes none of their writes with it.
  auto pass = std::make_shared<WaitingPass>(
      WaitingPass{clone(), PersonaTurnInput{std::move(tools), std::nullopt}, streaming});
  // The lanes run on a few threads kept for them, one agent's passes in turn order; a thread of
  // its own only for a lane the executor cannot take. Never torn down: a pass still running at
  // exit holds nobody up.
  static auto* lanes =
      new base::KeyedExecutor(std::max(2u, std::thread::hardware_concurrency() / 2), 16);
  // A pass reports nothing its caller waits for: what it writes is logged where it fails.
  auto submit = [agent_id = agent_id_, pass] {
    if (!waiting_passes().add(agent_id, std::move(*pass))) return;
    auto run = [agent_id] { run_waiting_passes(agent_id); };
    const auto key = base::parse_uuid(agent_id);
    if (key && lanes->submit(*key, {[run](std::stop_token) { run(); },
                                    [run] { std::thread(run).detach(); }})) {
      return;
    }
    std::thread(run).detach();
  };
  if (!after_held_writes(submit)) submit();
}

void forget_graph_memory_export(const std::string& agent_id, std::chrono::milliseconds limit) {
  pending_exports().forget(agent_id, std::chrono::steady_clock::now() + limit);
}

bool finish_graph_memory_exports(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The turns' own writes first: each ends by queueing its pass.
  const bool turns_done = finish_deferred_graph_turns(deadline);
  const bool passes_done = queued_passes().wait_all(deadline);
  return pending_exports().flush(deadline) && passes_done && turns_done;
}

}  // namespace velmiros::runtime
