// A turn's graph writes done after its reply: the turn keeps what they need in its journal
// entry (committed with its other rows before the reply), hands them to the agent's lane, and
// the entry goes once the graph's commit holds them (several turns may share one). The next
// turn of the agent waits for them before it reads its graph; a daemon killed in between does
// them at its next start.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_writer.hpp"
#include "velmiros/runtime/graph_memory/graph_turn_writes.hpp"

namespace velmiros::runtime {

// What became of a journal entry done again: only `not_done` entries are still of use (their
// graph could not be opened or the writes did not commit, which may pass by the next start).
enum class GraphTurnRedo {
  done,        // written now, or the graph's mark says it held them already
  unreadable,  // the entry's payload is not a turn
  graph_gone,  // the agent's graph went with the agent
  not_done,
};

class DeferredGraphTurn {
 public:
  // Writes what was never started, on this thread (a turn that ended before its writes were
  // handed over still leaves them).
  ~DeferredGraphTurn();
  DeferredGraphTurn(const DeferredGraphTurn&) = delete;
  DeferredGraphTurn& operator=(const DeferredGraphTurn&) = delete;

  // The writes of `turn` through `writer` after the reply; none when the writer is not an
  // agent's graph (its writes are then done at once, as the caller does).
  static std::shared_ptr<DeferredGraphTurn> defer(const std::shared_ptr<GraphMemoryWriter>& writer,
                                                  GraphTurnWrites turn, EnvLookup env);
  // Whether `defer` defers the writes of `writer`, so that a caller can hand it the writes
  // without keeping a copy for the other case.
  static bool defers(const std::shared_ptr<GraphMemoryWriter>& writer);

  const std::string& agent_id() const { return writer_->agent_id(); }
  // The journal entry's payload: the writes and the writer's turn (its session, project and
  // trace, the reference counts its recall owes).
  std::string journal_payload() const;

  // Hands the writes to the agent's lane (in the order of its turns); from now until they are
  // made every open of the agent's graph waits for them. They may then wait, with the agent's
  // next turns' writes, for one commit (AgentGraphMemoryWriter::hold_together), which anyone
  // else who opens or reads the graph has made first. `done` gets `journal_id` once that
  // commit holds them (with the mark of the entry, in the same transaction); a commit that
  // fails or is rolled back tells nobody, and the entry stays for the next start.
  static void start(std::shared_ptr<DeferredGraphTurn> turn, std::optional<std::string> journal_id,
                    std::function<void(const std::string&)> done);

 private:
  friend GraphTurnRedo redo_graph_turn(const std::filesystem::path& home, std::string_view agent_id,
                                       std::string_view journal_id, std::string_view payload,
                                       GraphMemoryNotify notify);
  DeferredGraphTurn(std::shared_ptr<AgentGraphMemoryWriter> writer, GraphTurnWrites turn,
                    EnvLookup env)
      : writer_(std::move(writer)), turn_(std::move(turn)), env_(std::move(env)) {}
  // True when committed.
  bool write(const std::optional<std::string>& journal_id);
  // The same writes held for a commit shared with the agent's next turns' (see
  // AgentGraphMemoryWriter::hold_together); `end` gets, once, whether they were committed.
  void write_held(const std::optional<std::string>& journal_id, std::function<void(bool)> end);
  // The writes with the entry's mark; `marked` tells whether the mark was written.
  std::function<void()> writes(const std::optional<std::string>& journal_id, bool& marked);
  // Once the writes are committed: the turn's report that needs its episode written.
  void report_episode();

  std::shared_ptr<AgentGraphMemoryWriter> writer_;
  GraphTurnWrites turn_;
  EnvLookup env_;
  bool started_ = false;
  bool episode_written_ = false;
};

// A thread that makes a reply and can do the writes of the turns it ran once the reply is out:
// while one lives on the thread, the turns started there wait in it (promised, so the agent's
// graph is read with them) and are written in their order by run() or at its end, on this
// thread, instead of on the agent's lane. A thread without one hands them to the lane.
class AfterReply {
 public:
  AfterReply();
  // Runs what run() did not.
  ~AfterReply();
  AfterReply(const AfterReply&) = delete;
  AfterReply& operator=(const AfterReply&) = delete;

  // Writes the turns started since, here; later ones go to the lane.
  void run();

 private:
  friend class DeferredGraphTurn;
  AfterReply* previous_;
  std::vector<std::function<void()>> jobs_;
};

// The writes of a journal entry that a killed daemon left, done again through the agent's graph
// under `home`; nothing is written when the graph's mark says it holds them. Every outcome but
// `done` is logged.
GraphTurnRedo redo_graph_turn(const std::filesystem::path& home, std::string_view agent_id,
                              std::string_view journal_id, std::string_view payload,
                              GraphMemoryNotify notify = {});

// Waits until every deferred turn handed over has been written and committed (held writes are
// committed now), at most until `deadline`.
bool finish_deferred_graph_turns(std::chrono::steady_clock::time_point deadline);

}  // namespace velmiros::runtime
