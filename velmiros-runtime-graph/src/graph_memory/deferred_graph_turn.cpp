// A turn's graph writes run after its reply on the agent's lane, kept in its journal entry until
// the graph's commit holds them.
#include "velmiros/runtime/graph_memory/deferred_graph_turn.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "velmiros/base/concurrency/blocking_pool.hpp"
#include "velmiros/base/concurrency/keyed_executor.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/uuid.hpp"
#include "vesk/memory/applied_turns.hpp"
#include "vesk/memory/promised_writes.hpp"
#include "vesk/runtime/persona/agent_graph_index.hpp"

namespace velmiros::runtime {

namespace vm = vesk::memory;

namespace {

const base::Logger& journal_log() {
  static const auto* logger = new base::Logger("velmiros_runtime::graph_memory_writer");
  return *logger;
}

// Deferred turns handed over and not yet written, for the daemon's stop.
struct InFlight {
  std::mutex mutex;
  std::condition_variable done;
  std::size_t count = 0;
};

InFlight& in_flight() {
  static auto* all = new InFlight;  // never destroyed: a lane may still write at exit
  return *all;
}

// One more piece of work the wait for the turns' writes waits for, and one done.
void count_in_flight() {
  std::lock_guard lock(in_flight().mutex);
  ++in_flight().count;
}
void count_done() {
  auto& all = in_flight();
  {
    std::lock_guard lock(all.mutex);
    --all.count;
  }
  all.done.notify_all();
}

// One lane per agent, so that its turns are written in their order; a few threads for all.
// Never torn down: a write still running at exit holds nobody up.
base::KeyedExecutor& lanes() {
  static auto* executor =
      new base::KeyedExecutor(std::max(2u, std::thread::hardware_concurrency() / 2), 64);
  return *executor;
}

thread_local AfterReply* tl_after_reply = nullptr;

std::optional<std::string> text_of(const nlohmann::json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::shared_ptr<DeferredGraphTurn> DeferredGraphTurn::defer(
    const std::shared_ptr<GraphMemoryWriter>& writer, GraphTurnWrites turn, EnvLookup env) {
  auto agent = std::dynamic_pointer_cast<AgentGraphMemoryWriter>(writer);
  if (!agent) return nullptr;
  return std::shared_ptr<DeferredGraphTurn>(
      new DeferredGraphTurn(std::move(agent), std::move(turn), std::move(env)));
}

bool DeferredGraphTurn::defers(const std::shared_ptr<GraphMemoryWriter>& writer) {
  return std::dynamic_pointer_cast<AgentGraphMemoryWriter>(writer) != nullptr;
}

DeferredGraphTurn::~DeferredGraphTurn() {
  if (started_) return;
  try {
    // A destructor has nobody to answer; a commit that fails is logged by the writer.
    (void)write(std::nullopt);
  } catch (...) {
    // A write that throws was logged by nobody; the turn itself is over.
    journal_log().warn("VESK graph memory: the turn's writes failed",
                       {{"agent_id", writer_->agent_id()}});
  }
}

std::string DeferredGraphTurn::journal_payload() const {
  auto [owed, owed_at] = writer_->owed_fact_references();
  return graph_turn_journal_text(turn_, GraphTurnWriterState{.session_id = writer_->session_id(),
                                                             .project_id = writer_->project_id(),
                                                             .trace_id = writer_->trace_id(),
                                                             .owed_references = owed,
                                                             .owed_references_at = owed_at});
}

std::function<void()> DeferredGraphTurn::writes(const std::optional<std::string>& journal_id,
                                                bool& marked) {
  return [this, &journal_id, &marked] {
    auto& writer = *writer_;
    episode_written_ = write_graph_turn(writer, turn_, env_);
    if (!journal_id) return;
    auto mark = writer.with_store([&](vm::GraphMemoryStore& store) {
      return vm::mark_turn_writes_applied(store, *journal_id);
    });
    marked = mark && *mark;
    if (!marked) {
      journal_log().warn(
          "VESK graph memory: the turn's journal mark could not be written",
          {{"agent_id", writer.agent_id()},
           {"error", mark ? mark->error().text() : std::string("store lock timed out")}});
    }
  };
}

bool DeferredGraphTurn::write(const std::optional<std::string>& journal_id) {
  started_ = true;
  bool marked = !journal_id;
  const bool committed = writer_->commit_together(writes(journal_id, marked));
  if (committed) report_episode();
  return committed && marked;
}

void DeferredGraphTurn::write_held(const std::optional<std::string>& journal_id,
                                   std::function<void(bool)> end) {
  started_ = true;
  auto marked = std::make_shared<bool>(!journal_id);
  auto turn_writes = writes(journal_id, *marked);
  writer_->hold_together(
      [&] {
        turn_writes();
        // The rows just written are read into the agent's graph index here, after the reply,
        // in the transaction the next turn's prompt reads in: its memory block then finds them
        // read already.
        (void)writer_->with_store([&](vm::GraphMemoryStore& store) {
          return vesk::runtime::agent_graph_index(store, writer_->agent_id())
              .sync(store)
              .has_value();
        });
      },
      [marked, end = std::move(end)](bool committed) { end(committed && *marked); },
      kHeldWritesTurns);
}

void DeferredGraphTurn::report_episode() {
  if (!episode_written_ || !turn_.after_episode) return;
  // Made on a thread of its own: the commit that calls here may hold the graph's lock, and the
  // report opens the graph itself. Waited for like the writes (finish_deferred_graph_turns).
  count_in_flight();
  auto report = [report = std::exchange(turn_.after_episode, nullptr)] {
    try {
      report();
    } catch (...) {
      journal_log().warn("VESK graph memory: the turn's report after its episode failed");
    }
    count_done();
  };
  try {
    base::BlockingPool::shared().run(report);
  } catch (const std::system_error&) {
    report();  // no thread to be had: made here, after the commit all the same
  }
}

void DeferredGraphTurn::start(std::shared_ptr<DeferredGraphTurn> turn,
                              std::optional<std::string> journal_id,
                              std::function<void(const std::string&)> done) {
  if (!turn || turn->started_) return;
  turn->started_ = true;
  // The writer's own file, whose path it keeps: the one its writes go to.
  auto promise = std::make_shared<const vm::WritesPromise>(turn->writer_->graph_file());
  count_in_flight();
  // Told once whether the writes were committed, at their commit (which other turns' writes
  // may share, and which may come later than the writes); never told means not written.
  struct End {
    std::optional<std::string> journal_id;
    std::function<void(const std::string&)> done;
    bool told = false;
    void operator()(bool written) {
      if (std::exchange(told, true)) return;
      if (written && journal_id && done) done(*journal_id);
      count_done();
    }
    ~End() {
      try {
        (*this)(false);
      } catch (...) {
        // Only the count is owed here, and it was taken.
      }
    }
  };
  auto end = std::make_shared<End>();
  end->journal_id = std::move(journal_id);
  end->done = std::move(done);
  auto job = std::make_shared<std::function<void()>>(
      [turn, promise = std::move(promise), end = std::move(end)]() mutable {
        {
          vm::KeepingPromise keeping(promise->file());
          try {
            turn->write_held(end->journal_id, [turn, end](bool written) {
              if (written) turn->report_episode();
              (*end)(written);
            });
          } catch (...) {
            journal_log().warn("VESK graph memory: the turn's writes failed",
                               {{"agent_id", turn->agent_id()}});
          }
        }
        // The writes are in the graph, or held where every other reader has them committed
        // first.
        promise.reset();
        end.reset();
      });
  if (auto* after = tl_after_reply) {
    after->jobs_.push_back([job] { (*job)(); });
    return;
  }
  // A lane that is full (or stopped) has the writes done here, at once.
  const auto key = base::parse_uuid(turn->agent_id());
  if (key && lanes().submit(*key, {[job](std::stop_token) { (*job)(); }, [job] { (*job)(); }})) {
    return;
  }
  (*job)();
}

AfterReply::AfterReply() : previous_(tl_after_reply) {
  tl_after_reply = this;
}

AfterReply::~AfterReply() {
  run();
}

void AfterReply::run() {
  if (tl_after_reply == this) tl_after_reply = previous_;
  auto jobs = std::move(jobs_);
  jobs_.clear();
  for (auto& job : jobs) job();
}

GraphTurnRedo redo_graph_turn(const std::filesystem::path& home, std::string_view agent_id,
                              std::string_view journal_id, std::string_view payload,
                              GraphMemoryNotify notify) {
  auto json = base::parse_json_or_discarded(payload);
  std::optional<GraphTurnWrites> turn;
  if (!json.is_discarded() && json.is_object()) turn = graph_turn_from_json(json);
  if (!turn) {
    journal_log().warn(
        "VESK graph memory: a journalled turn could not be read; its writes are "
        "not done again",
        {{"agent_id", std::string(agent_id)}, {"journal_id", std::string(journal_id)}});
    return GraphTurnRedo::unreadable;
  }
  // The turn's writer had opened the graph: a file gone since went with its agent.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(vm::graph_database_path(home, agent_id), ec)) {
    journal_log().info("VESK graph memory: a journalled turn's graph is gone; nothing to redo",
                       {{"agent_id", std::string(agent_id)}});
    return GraphTurnRedo::graph_gone;
  }
  auto opened = AgentGraphMemoryWriter::open(home, std::string(agent_id), std::move(notify));
  if (!opened) {
    journal_log().warn("VESK graph memory: a journalled turn's graph could not be opened",
                       {{"agent_id", std::string(agent_id)}, {"error", opened.error().text()}});
    return GraphTurnRedo::not_done;
  }
  auto& writer = **opened;
  const std::string id(journal_id);
  auto applied = writer.with_store(
      [&](vm::GraphMemoryStore& store) { return vm::turn_writes_applied(store, id); });
  if (applied && *applied && **applied) return GraphTurnRedo::done;
  const auto& w = json.contains("writer") && json["writer"].is_object() ? json["writer"]
                                                                        : nlohmann::json::object();
  writer.begin_turn(text_of(w, "session_id"), text_of(w, "project_id"), text_of(w, "trace_id"));
  std::vector<base::Uuid> owed;
  if (auto it = w.find("owed_references"); it != w.end() && it->is_array()) {
    for (const auto& item : *it) {
      if (!item.is_string()) continue;
      if (auto parsed = base::parse_uuid(item.get<std::string>())) owed.push_back(*parsed);
    }
  }
  std::int64_t owed_at = 0;
  if (auto it = w.find("owed_references_at"); it != w.end() && it->is_number_integer()) {
    owed_at = it->get<std::int64_t>();
  }
  writer.owe_fact_references(owed, owed_at);
  std::shared_ptr<DeferredGraphTurn> again(
      new DeferredGraphTurn(*opened, std::move(*turn), writer.env()));
  if (again->write(id)) return GraphTurnRedo::done;
  journal_log().warn(
      "VESK graph memory: a journalled turn's writes did not commit; kept for the "
      "next start",
      {{"agent_id", std::string(agent_id)}, {"journal_id", id}});
  return GraphTurnRedo::not_done;
}

bool finish_deferred_graph_turns(std::chrono::steady_clock::time_point deadline) {
  auto& all = in_flight();
  while (true) {
    // Writes held for a later commit are committed now; writes still being made may hold
    // theirs after this, so it is done again until none is left.
    vm::commit_all_held_writes();
    const auto step = std::min(deadline, std::chrono::steady_clock::now() + kHeldWritesQuiet);
    std::unique_lock lock(all.mutex);
    if (all.done.wait_until(lock, step, [&] { return all.count == 0; })) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace velmiros::runtime
