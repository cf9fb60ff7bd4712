// The compaction entry: load, summarise, store the summary, then the repaired session.
#include "velmiros/kernel/turns/session_compaction.hpp"

#include <fmt/format.h>

#include "velmiros/memory/turn_writes.hpp"
#include "velmiros/runtime/compaction/compaction.hpp"
#include "velmiros/runtime/compaction/session_repair.hpp"

namespace velmiros::kernel {

std::expected<std::string, std::string> compact_session(const CompactionHost& host,
                                                        const memory::MemorySubstrate& memory,
                                                        const base::Uuid& agent_id) {
  auto agent = host.agent_entry(agent_id);
  if (!agent) return std::unexpected(fmt::format("Agent not found: {}", base::to_string(agent_id)));

  auto loaded = memory.sessions().get_session(agent->session_id);
  if (!loaded) return std::unexpected(loaded.error().text());
  memory::Session session;
  if (*loaded) {
    session = std::move(**loaded);
  } else {
    session.id = agent->session_id;
    session.agent_id = agent_id;
  }

  const runtime::CompactionSettings settings;
  if (session.messages.size() <= settings.message_threshold) {
    return runtime::no_compaction_needed_text(session.messages.size(), settings);
  }
  auto driver = host.resolve_driver(agent_id);
  if (!driver) return std::unexpected(driver.error());

  runtime::CompactionOutcome outcome =
      runtime::compact_messages(**driver, agent->model, session.messages, settings);
  runtime::RepairedHistory repaired = runtime::repair_message_history(outcome.retained_messages);
  session.messages = std::move(repaired.messages);
  auto encoded = memory::SessionStore::encode_session(session);
  if (!encoded) return std::unexpected(encoded.error().text());

  // The summary, then the repaired session (each a savepoint of its own: a failed save keeps
  // the summary), written with the turns' rows: a writer of its own beside their groups would
  // take the write lock between two of them, and the next group would wait until this thread
  // has been woken, has written and has let go. The summary's record is read and encoded
  // before, so that the write lock is held only for its write.
  const auto canonical = memory.canonical_sessions().prepare_compaction(
      agent_id, outcome.summary, outcome.retained_messages);
  std::optional<std::string> failed;
  auto write = [&] {
    if (auto stored = memory.canonical_sessions().store_prepared_compaction(canonical);
        !stored) {
      failed = stored.error().text();
      return false;
    }
    if (auto saved = memory.sessions().save_session(session, std::move(*encoded)); !saved) {
      failed = saved.error().text();
    }
    return true;
  };
  memory::MemoryResult<void> written;
  if (!memory.pool() || memory::TurnWrites::current(*memory.pool())) {
    // In this thread's open transaction (or without a pool), as any other store call.
    (void)write();
  } else {
    written = memory::TurnWrites(memory.pool()).write_with_turns(write);
  }
  if (failed) return std::unexpected(std::move(*failed));
  if (!written) return std::unexpected(written.error().text());
  return runtime::compaction_report(outcome.summarized_count, outcome.summary.size(),
                                    session.messages.size(), repaired.stats);
}

}  // namespace velmiros::kernel
