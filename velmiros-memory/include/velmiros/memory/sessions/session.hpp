// Sessions: one conversation of an agent per row of `sessions`, with the state the agent loop
// keeps beside its messages. Saving merges with writes made since the record was loaded, so
// two turns saving the same session never drop each other's messages.
// A save that only appends messages to a long row puts them in a row of `session_tail` instead
// of rewriting the whole blob: the session's messages are its row's followed by its tail rows',
// and every reader here reads them together. A save that rewrites the messages, or the one that
// finds the tail at its bound, writes them all into the row and removes the tail rows.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/base/uuid.hpp"
#include "velmiros/memory/db/connection_pool.hpp"
#include "velmiros/memory/db/failed_save.hpp"
#include "velmiros/memory/memory_error.hpp"
#include "velmiros/types/messages/message.hpp"

namespace velmiros::base {
class Database;
}

namespace velmiros::memory {

// What resumes an agent's session on the native inference server; stored as one JSON object.
struct PersistedInferControlPlane {
  base::Uuid infer_session_id;
  std::uint64_t bundle_version = 0;
  std::string bundle_content_hash;
  std::optional<std::string> snapshot_content_hash;
  std::string static_fingerprint;
  std::string infer_base_url;
  std::optional<std::string> baseline_infer_request_json;
  bool operator==(const PersistedInferControlPlane&) const = default;
};

// The stored JSON: members in declared order, absent ones as null.
std::string encode_infer_control_plane(const PersistedInferControlPlane& plane);
// A stored JSON column: NULL, empty or white-space-only text is none; anything else must be one
// JSON document (a control plane for the first form), else a Serialization error.
MemoryResult<std::optional<PersistedInferControlPlane>> decode_infer_control_plane_column(
    const std::optional<std::string>& column);
MemoryResult<std::optional<nlohmann::json>> decode_session_json_column(
    const std::optional<std::string>& column);

// What the holder of a loaded session last saw of the row: the message bytes it holds and the
// bytes the row held. Each copy of a session holds its own: a copy saved later merges from what
// it saw, never from what another copy saved since. Never stored. The bytes are never changed
// once made, only replaced, so copies share them.
// A save's claim that the session's rows are still as it wrote them (see session.cpp).
struct SessionSaveMark;

struct SessionSyncState {
  SessionSyncState() = default;
  SessionSyncState(const SessionSyncState& other);
  SessionSyncState(SessionSyncState&& other) noexcept;
  SessionSyncState& operator=(const SessionSyncState& other);
  SessionSyncState& operator=(SessionSyncState&& other) noexcept;
  ~SessionSyncState() = default;

  // Saves of one record wait for each other here.
  mutable std::mutex mutex;
  // The session these bytes belong to; none until the first load or save. A copy of a session
  // given another id does not reuse them.
  std::optional<base::Uuid> session_id;
  // Whole blobs (array header and elements), both set whenever session_id is; often one.
  std::shared_ptr<const std::string> view_blob;
  std::shared_ptr<const std::string> stored_blob;
  // view_blob is this encoder's blob of the holder's messages as they were then (a save's own
  // blob, or known messages taken with theirs), not a row's bytes as read.
  bool view_encoded = false;
  // The pending_user_messages row holding the holder's last message, which its session row does
  // not hold yet (see SessionStore::encode_pending_message); the holder's next save of the
  // session removes it in the same transaction.
  std::optional<std::int64_t> pending_row;
  // When some of stored_blob's messages are in the session's tail rows (`tail_rows` of them, the
  // last numbered `tail_last`): the row's own blob is `row_header` (its array header, of
  // `row_count` messages) followed by stored_blob's first `row_elements` bytes of elements, so
  // its bytes need no copy of their own. With no tail rows the row holds stored_blob itself.
  std::string row_header;
  std::uint32_t row_count = 0;
  std::size_t row_elements = 0;
  std::int64_t tail_rows = 0;
  std::int64_t tail_last = 0;
  // The row's own blob itself, when a blob held here is it (the stored blob the first tail row
  // went after): an update of the row's other columns writes these bytes back instead of
  // having SQLite read the row's messages to rebuild it. None when not held.
  std::shared_ptr<const std::string> row_blob;
  // Set by a save written with a turn's rows: while it holds, the row and its tail rows are as
  // the fields above describe them without being read again. Cleared with every load or save.
  std::shared_ptr<const SessionSaveMark> save_mark;
  // The row's agent_id as last read, kept by the saves that update that row in place; none
  // after a save that may have made the row.
  std::optional<base::Uuid> row_agent;
};

// An item another task left for the session's coming turn; never stored.
struct SessionPendingItem {
  std::string kind;
  std::string text;
  nlohmann::json data;
};

// The session's pending items, shared by every copy of the record behind one lock. Each turn
// begins with the list empty.
struct SessionPendingItems {
  std::mutex mutex;
  std::vector<SessionPendingItem> items;
};

struct Session {
  base::Uuid id;
  base::Uuid agent_id;
  std::vector<types::Message> messages;
  std::uint64_t context_window_tokens = 0;
  std::optional<std::string> label;
  std::optional<PersistedInferControlPlane> infer_control_plane;
  // When the server lets the session of `infer_control_plane` expire, as its reply to the
  // session's creation (or last patch) wrote it. Kept in memory only (none after a load), set
  // and cleared with the control plane.
  std::optional<std::string> infer_session_expires_at;
  std::optional<nlohmann::json> sticky_workflow;
  std::optional<std::int64_t> last_tool_activity_unix_ms;
  // A new record (and so every load) starts with an empty list of its own; copies share it.
  std::shared_ptr<SessionPendingItems> pending_items = std::make_shared<SessionPendingItems>();
  // Filled by the loads and by every save (of this very record, hence mutable). A session made
  // in memory starts empty, and its first save writes its messages as they are.
  mutable SessionSyncState sync;
};

// Drops every pending item of the session (the list stays, empty, shared by its copies).
void clear_session_pending_items(const Session& session);

// What a save writes besides the row's plain columns, encoded from the session ahead of the
// write: the messages blob and the control-plane and sticky-workflow texts.
struct EncodedSession {
  std::shared_ptr<const std::string> blob;
  // The blob whose messages `blob` begins with, when it was made by adding the later messages'
  // bytes to it (as they were seen last): a save over a row holding that very blob knows its
  // messages come first without comparing their bytes.
  std::shared_ptr<const std::string> begins_with;
  std::optional<std::string> control_plane;
  std::optional<std::string> sticky;
  // Made by encode_pending_message instead of the above: the session's last message alone (its
  // bytes as an element of the blob), saved as a pending row; the session row is not written.
  std::optional<std::string> pending_message;
};

// Messages a holder already has for a session row, with the blob they are the encoding of:
// `blob` must be `encode_messages_blob(messages)`, the messages unchanged since.
struct KnownMessages {
  std::shared_ptr<const std::string> blob;
  std::vector<types::Message> messages;
  // The mark of the save that wrote `blob`, if any (SessionSyncState::save_mark): a load that
  // finds the rows as that save left them keeps it. While the mark holds (nothing written to
  // the session's rows since, by this process or any other connection), the load reads no rows.
  std::shared_ptr<const SessionSaveMark> save_mark;
};

// Writes every session's tail rows into its row and removes them, in one transaction, so that
// each session reads whole from its row (a copy of the file handed out keeps that form); returns
// how many sessions were folded. Tail rows of a row whose blob does not read stay.
MemoryResult<std::size_t> fold_session_tails(base::Database& db);

class SessionStore {
 public:
  explicit SessionStore(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}

  // Inserts or updates the session's row; `agent_id` and `created_at` of an existing row stay.
  // Messages other writers saved since this record was loaded (or last saved) are kept: when
  // this record only appended, its new messages go after theirs; when it rewrote its messages
  // (compaction, reset), their new messages go after its rewrite.
  MemoryResult<void> save_session(const Session& session) const;
  // The same save in two steps, so that the encoding can happen before the caller's write
  // transaction: `encoded` must be `encode_session` of this very session, unchanged since.
  static MemoryResult<EncodedSession> encode_session(const Session& session);
  // The same bytes, for a holder that knows its first `unchanged` messages are still the ones
  // the record's last load or save saw (none of them changed in place, none removed or put
  // before them): when that load or save left this encoder's blob of at most that many
  // messages, its bytes are kept and only the messages after them are encoded.
  static MemoryResult<EncodedSession> encode_session(const Session& session, std::size_t unchanged);
  // The same bytes again, from a holder that has its messages from `known.from` on encoded
  // already (the elements encode_messages_blob makes of them, as split_messages_blob gives
  // them): they go into the blob as they are when those are the messages to be encoded.
  struct KnownElements {
    std::size_t from = 0;
    std::uint32_t count = 0;
    std::string_view elements;
  };
  static MemoryResult<EncodedSession> encode_session(const Session& session, std::size_t unchanged,
                                                     const KnownElements& known);
  MemoryResult<void> save_session(const Session& session, EncodedSession encoded,
                                  FailedSave failed = FailedSave::TakesBackItself) const;
  // The save of a session whose row, as this holder last saw it, holds all of its messages but
  // the last one, and nothing else changed (`unchanged` as for encode_session): that message
  // alone, kept in a row of its own (pending_messages.hpp) until the holder's next save, which
  // writes the session and removes the row together. Nothing when the session is not such a
  // one (a new session, messages changed in place, a pending message already held): it is
  // then saved whole.
  static MemoryResult<std::optional<EncodedSession>> encode_pending_message(const Session& session,
                                                                            std::size_t unchanged);

  MemoryResult<std::optional<Session>> get_session(const base::Uuid& session_id) const;
  // The same, taking `known.messages` instead of decoding the row's blob when the row holds
  // `known.blob` byte for byte (the messages such a blob decodes to); else the row is decoded.
  MemoryResult<std::optional<Session>> get_session(const base::Uuid& session_id,
                                                   KnownMessages known) const;
  // The agent's first session with exactly this label.
  MemoryResult<std::optional<Session>> find_session_by_label(const base::Uuid& agent_id,
                                                             std::string_view label) const;
  // {created_at, label, message_count, session_id} per session of the agent, newest first.
  MemoryResult<std::vector<nlohmann::json>> list_agent_sessions(const base::Uuid& agent_id) const;
  // {session_id, agent_id, message_count, created_at, label} per session, newest first.
  MemoryResult<std::vector<nlohmann::json>> list_all_sessions() const;
  MemoryResult<void> set_session_label(const base::Uuid& session_id,
                                       const std::optional<std::string>& label) const;
  MemoryResult<void> delete_session(const base::Uuid& session_id) const;
  MemoryResult<void> delete_agent_sessions(const base::Uuid& agent_id) const;
  // The control planes stored in the agent's sessions, one per (base URL without trailing
  // slashes, inference session id), the first met of each.
  MemoryResult<std::vector<PersistedInferControlPlane>> load_infer_control_plane(
      const base::Uuid& agent_id) const;

 private:
  MemoryResult<std::optional<Session>> load_one(std::string_view sql, std::string_view first,
                                                std::optional<std::string_view> second, bool by_id,
                                                const base::Uuid& known_id,
                                                KnownMessages* known = nullptr) const;

  std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace velmiros::memory
