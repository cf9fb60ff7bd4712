// The compaction entry: load, summarise, store the summary, then the repaired session.
#include "velmiros/kernel/turn_state/session_compaction.hpp"

#include <fmt/format.h>

#include "velmiros/kernel/turn_state/released_after_reply.hpp"
#include "velmiros/memory/turn_writes/turn_writes.hpp"
#include "velmiros/runtime/compaction/compaction.hpp"
#include "velmiros/runtime/compaction/session_repair.hpp"

namespace velmiros::kernel {
namespace {

CompactionError agent_not_found(const base::Uuid& agent_id) {
  return {CompactionErrorKind::AgentNotFound,
          fmt::format("Agent not found: {}", base::to_string(agent_id))};
}

// Compacts `session`, the agent's session as loaded, and stores it. On success `session` holds
// the repaired messages with the sync state of their save; on failure it is as it was given
// (its messages and its sync state), so a holder can go on with it as if nothing was tried.
std::expected<std::string, CompactionError> compact_loaded(const CompactionHost& host,
                                                           const memory::MemorySubstrate& memory,
                                                           const base::Uuid& agent_id,
                                                           const std::string& model,
                                                           memory::Session& session) {
  const runtime::CompactionSettings settings;
  if (session.messages.size() <= settings.message_threshold) {
    return runtime::no_compaction_needed_text(session.messages.size(), settings);
  }
  auto driver = host.resolve_driver(agent_id);
  if (!driver) {
    return std::unexpected(CompactionError{CompactionErrorKind::Driver, driver.error().text()});
  }

  runtime::CompactionSummary outcome =
      runtime::summarize_older_messages(**driver, model, session.messages, settings);
  const auto split = static_cast<std::size_t>(outcome.summarized_count);
  runtime::RepairedHistory repaired =
      runtime::repair_message_history(std::span(session.messages).subspan(split));
  // The repaired messages go into the session itself; the ones it had come back on failure.
  const memory::SessionSyncState sync_before = session.sync;
  std::vector<types::Message> before =
      std::exchange(session.messages, std::move(repaired.messages));
  // The retained messages as they were (the canonical record keeps them unrepaired), in the
  // list the session had until the end of this compaction.
  const auto retained = std::span<const types::Message>(before).subspan(split);
  const auto fail = [&](std::string error) -> std::expected<std::string, CompactionError> {
    session.messages = std::move(before);
    session.sync = sync_before;
    return std::unexpected(CompactionError{CompactionErrorKind::Store, std::move(error)});
  };
  auto encoded = memory::SessionStore::encode_session(session);
  if (!encoded) return fail(encoded.error().text());
  // A repair that changed nothing left copies of the retained messages, whose blob is the
  // session's.
  std::shared_ptr<const std::string> retained_blob =
      repaired.stats == runtime::RepairStats{} ? encoded->blob : nullptr;

  // The session's blob as loaded reads: canonical tail rows holding its last messages' bytes
  // need no decoding to be found readable.
  const std::shared_ptr<const std::string> loaded_blob =
      sync_before.session_id == session.id ? sync_before.view_blob : nullptr;

  // The summary, then the repaired session (a failed save keeps the summary), written with the
  // turns' rows: a writer of its own beside their groups would take the write lock between two
  // of them, and the next group would wait until this thread has been woken, has written and
  // has let go. The summary's record is read and encoded before, so that the write lock is held
  // only for its write. There a failed write takes back the compaction's rows whole, without
  // savepoints (whose journals copy every page a write changes), and a failed save is followed
  // by the summary alone; in a transaction of this thread's, whose caller goes on, each write
  // takes back only its own.
  const auto canonical = memory.canonical_sessions().prepare_compaction(
      agent_id, outcome.summary, retained,
      loaded_blob ? std::string_view(*loaded_blob) : std::string_view(), std::move(retained_blob));
  std::optional<std::string> failed;
  bool save_failed = false;
  auto write = [&](memory::FailedSave takes_back, bool with_session) {
    if (auto stored = memory.canonical_sessions().store_prepared_compaction(canonical, takes_back);
        !stored) {
      failed = stored.error().text();
      return false;
    }
    if (!with_session) return true;
    if (auto saved = memory.sessions().save_session(session, std::move(*encoded), takes_back);
        !saved) {
      failed = saved.error().text();
      save_failed = true;
      return takes_back == memory::FailedSave::TakesBackItself;
    }
    return true;
  };
  memory::MemoryResult<void> written;
  if (!memory.pool() || memory::TurnWrites::current(*memory.pool())) {
    // In this thread's open transaction (or without a pool), as any other store call.
    (void)write(memory::FailedSave::TakesBackItself, true);
  } else {
    written = memory::TurnWrites(memory.pool()).write_with_turns([&] {
      return write(memory::FailedSave::LeftToCaller, true);
    });
    if (written && save_failed) {
      // The failed save took the summary back with it: the summary goes in alone.
      const std::string save_error = std::move(*failed);
      failed.reset();
      written = memory::TurnWrites(memory.pool()).write_with_turns([&] {
        return write(memory::FailedSave::LeftToCaller, false);
      });
      if (!failed) failed = save_error;
    }
  }
  if (failed) return fail(std::move(*failed));
  if (!written) return fail(written.error().text());
  // The messages the session had (those summarised away and the originals of the retained
  // ones) go after the reply: freeing them with their host metadata takes a few hundred
  // microseconds, which a compaction before the model call would add to the turn's answer.
  release_after_reply(std::make_shared<const std::vector<types::Message>>(std::move(before)));
  return runtime::compaction_report(outcome.summarized_count, outcome.summary.size(),
                                    session.messages.size(), repaired.stats);
}

// Whether the session's row holds what its holder last saved of it, with no other writer's
// messages merged in: the holder's messages are then the row's.
bool saved_as_held(const memory::Session& session) {
  std::lock_guard lock(session.sync.mutex);
  return session.sync.session_id == session.id && session.sync.view_blob &&
         session.sync.view_blob == session.sync.stored_blob;
}

// The session as stored now, when there is one; else it stays as it is.
void read_again(const memory::MemorySubstrate& memory, memory::Session& session) {
  if (auto again = memory.sessions().get_session(session.id); again && *again) {
    session = std::move(**again);
  }
}

}  // namespace

std::expected<std::string, CompactionError> compact_session(const CompactionHost& host,
                                                            const memory::MemorySubstrate& memory,
                                                            const base::Uuid& agent_id) {
  auto agent = host.agent_entry(agent_id);
  if (!agent) return std::unexpected(agent_not_found(agent_id));

  auto loaded = memory.sessions().get_session(agent->session_id);
  if (!loaded) {
    return std::unexpected(CompactionError{CompactionErrorKind::Store, loaded.error().text()});
  }
  memory::Session session;
  if (*loaded) {
    session = std::move(**loaded);
  } else {
    session.id = agent->session_id;
    session.agent_id = agent_id;
  }
  return compact_loaded(host, memory, agent_id, agent->model, session);
}

std::expected<std::string, CompactionError> compact_held_session(
    const CompactionHost& host, const memory::MemorySubstrate& memory, const base::Uuid& agent_id,
    memory::Session& session) {
  auto agent = host.agent_entry(agent_id);
  if (!agent) return std::unexpected(agent_not_found(agent_id));
  if (agent->session_id != session.id) {
    // The agent has moved on to another session: that one is compacted, this one read again.
    auto report = compact_session(host, memory, agent_id);
    if (report) read_again(memory, session);
    return report;
  }
  auto report = compact_loaded(host, memory, agent_id, agent->model, session);
  // A save that merged another writer's messages left a row that holds more than the session.
  if (report && !saved_as_held(session)) read_again(memory, session);
  return report;
}

std::expected<std::string, CompactionError> compact_saved_session(
    const CompactionHost& host, const memory::MemorySubstrate& memory, const base::Uuid& agent_id,
    memory::Session& session) {
  if (!saved_as_held(session)) return compact_session(host, memory, agent_id);
  return compact_held_session(host, memory, agent_id, session);
}

}  // namespace velmiros::kernel
