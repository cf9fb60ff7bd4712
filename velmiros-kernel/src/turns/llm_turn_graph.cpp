// The turn's graph writes after its reply: their journal entry goes into the turn's write
// transaction, and they are handed to the agent's lane once that transaction committed.
#include "llm_turn.hpp"

#include "velmiros/runtime/graph_memory/deferred_graph_turn.hpp"

namespace velmiros::kernel {

void LlmTurn::journal_graph_turn() {
  if (!graph_entry_) return;
  const auto pool = kernel_.memory_->pool();
  if (!pool) return;
  auto entry = std::move(*std::exchange(graph_entry_, std::nullopt));
  if (auto stored = memory::journal_graph_turn(*pool, entry); !stored) {
    // The writes still follow the reply; only a crash before they are done would lose them.
    llm_turn_steps::logger().warn(
        "Failed to journal the turn's graph memory writes: " + stored.error().text(),
        {{"agent_id", agent_text_}});
    return;
  }
  graph_journal_id_ = std::move(entry.id);
}

void LlmTurn::start_graph_turn(runtime::AgentLoopResult& result) {
  if (!result.graph_turn) return;
  std::weak_ptr<memory::ConnectionPool> pool = kernel_.memory_->pool();
  runtime::DeferredGraphTurn::start(std::move(result.graph_turn), std::move(graph_journal_id_),
                                    [pool](const std::string& id) {
                                      if (auto live = pool.lock()) {
                                        memory::note_graph_turn_done(*live, id);
                                      }
                                    });
}

}  // namespace velmiros::kernel
