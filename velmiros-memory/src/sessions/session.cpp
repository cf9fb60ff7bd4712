// The session store on `sessions`.
#include "velmiros/memory/sessions/session.hpp"

#include <algorithm>
#include <set>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/row_writes.hpp"
#include "session_tail.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/document/msgpack.hpp"
#include "velmiros/document/record_reader.hpp"
#include "velmiros/memory/db/sql.hpp"
#include "velmiros/memory/db/stored_values.hpp"
#include "velmiros/memory/sessions/session_encoding.hpp"
#include "velmiros/memory/turn_writes/checkout.hpp"
#include "velmiros/memory/turn_writes/turn_writes.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::memory {

namespace wire {

struct PersistedInferControlPlane {
  std::string infer_session_id;
  std::uint64_t bundle_version = 0;
  std::string bundle_content_hash;
  std::optional<std::string> snapshot_content_hash;
  std::string static_fingerprint;
  std::string infer_base_url;
  std::optional<std::string> baseline_infer_request_json;
};
VELMIROS_RECORD(PersistedInferControlPlane, infer_session_id, bundle_version, bundle_content_hash,
                snapshot_content_hash, static_fingerprint, infer_base_url,
                baseline_infer_request_json)
inline document::RecordRules velmiros_record_rules(const PersistedInferControlPlane*) {
  return {.required = {"infer_session_id", "bundle_version", "bundle_content_hash",
                       "static_fingerprint", "infer_base_url"}};
}

}  // namespace wire

struct SessionSaveMark {
  std::uint64_t connection = 0;  // the connection's serial
  std::int64_t data_version = 0;
  std::uint64_t writes = 0;      // of the session's stripe, settled after the save's own
  std::uint64_t any_writes = 0;  // of any session's rows
  base::Uuid session;
  // What the save left: the stored blob and where its messages lie (SessionSyncState's fields).
  std::weak_ptr<const std::string> stored;
  std::string row_header;
  std::uint32_t row_count = 0;
  std::size_t row_elements = 0;
  std::int64_t tail_rows = 0;
  std::int64_t tail_last = 0;
  std::shared_ptr<const std::string> row_blob;
  // The row's other cells as the save wrote them; its agent_id when known (see
  // SessionSyncState::row_agent).
  std::optional<base::Uuid> agent;
  std::int64_t tokens = 0;
  std::optional<std::string> label;
  std::optional<std::string> control_plane;
  std::optional<std::string> sticky;
  std::optional<std::int64_t> tool_time;
  // Set when the transaction that wrote them takes the save's rows back.
  mutable std::atomic<bool> taken_back = false;
};

namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_memory::session");
  return instance;
}

// Writes of session rows by this process, each counted when it begins and when it has ended
// (whether it changed anything or not), on the counts of its session's stripe, or on those of
// every session for a write of many: while no count has moved, and each stripe's two are the
// same, no write of the session's rows has come from this process since. Sessions sharing a
// stripe only make each other's saves read their rows.
constexpr std::size_t kSessionWriteStripes = 4'096;

RowWrites& session_row_writes(std::string_view session_id) {
  static std::array<RowWrites, kSessionWriteStripes> stripes;
  return stripes[std::hash<std::string_view>{}(session_id) % kSessionWriteStripes];
}

RowWrites& any_session_row_writes() {
  static RowWrites writes;
  return writes;
}

// The cells of a session row a save writes besides its messages.
struct WrittenCells {
  std::int64_t tokens = 0;
  const std::optional<std::string>& label;
  const std::optional<std::string>& control_plane;
  const std::optional<std::string>& sticky;
  std::optional<std::int64_t> tool_time;
};

// The mark of a save on `db` inside `group`'s transaction, taken back with the save's rows;
// nothing when a count is under way or the data version cannot be read.
std::shared_ptr<const SessionSaveMark> save_mark(base::Database& db, TurnWrites& group,
                                                 const SessionSyncState& sync, const base::Uuid& id,
                                                 std::string_view session_id,
                                                 const WrittenCells& cells) {
  const auto writes = settled_writes(session_row_writes(session_id));
  const auto any_writes = settled_writes(any_session_row_writes());
  if (!writes || !any_writes) return nullptr;
  const auto version = group.data_version();
  if (!version) return nullptr;
  auto mark = std::make_shared<SessionSaveMark>();
  mark->connection = db.serial();
  mark->data_version = *version;
  mark->writes = *writes;
  mark->any_writes = *any_writes;
  mark->session = id;
  mark->stored = sync.stored_blob;
  mark->row_header = sync.row_header;
  mark->row_count = sync.row_count;
  mark->row_elements = sync.row_elements;
  mark->tail_rows = sync.tail_rows;
  mark->tail_last = sync.tail_last;
  mark->row_blob = sync.row_blob;
  mark->agent = sync.row_agent;
  mark->tokens = cells.tokens;
  mark->label = cells.label;
  mark->control_plane = cells.control_plane;
  mark->sticky = cells.sticky;
  mark->tool_time = cells.tool_time;
  group.hold_until_end({}, [mark] { mark->taken_back = true; });
  return mark;
}

// Whether the session's rows are those `sync` describes, as its mark tells: what the marked save
// left, on the same connection, with no other connection's commit and no write of this process
// since. Asked inside `group`'s write transaction only, where nobody else writes until it ends.
bool rows_as_marked(base::Database& db, TurnWrites& group, const SessionSyncState& sync,
                    std::string_view session_id) {
  const auto& mark = sync.save_mark;
  if (!mark || mark->taken_back || mark->connection != db.serial()) return false;
  if (!sync.stored_blob || mark->stored.lock() != sync.stored_blob ||
      mark->row_header != sync.row_header || mark->row_count != sync.row_count ||
      mark->row_elements != sync.row_elements || mark->tail_rows != sync.tail_rows ||
      mark->tail_last != sync.tail_last) {
    return false;
  }
  if (settled_writes(session_row_writes(session_id)) != mark->writes ||
      settled_writes(any_session_row_writes()) != mark->any_writes) {
    return false;
  }
  return group.data_version() == mark->data_version;
}

constexpr std::string_view kUnreadableBlob = "the encoded messages are not a MessagePack array";

// A save over the row as its holder saw it: one statement that writes only while the row still
// holds those messages (?9), and no tail rows.
constexpr std::string_view kReplaceSeenRow =
    "UPDATE sessions SET messages = ?1, context_window_tokens = ?2, label = ?3, "
    "infer_control_plane_json = ?4, sticky_workflow_json = ?5, last_tool_activity_unix_ms = ?6, "
    "updated_at = ?7 WHERE id = ?8 AND messages = ?9 AND NOT EXISTS (SELECT 1 FROM session_tail "
    "WHERE session_id = ?8)";
// The same in two steps, for messages of another size: the row emptied while it holds what
// was seen, then filled. SQLite's UPDATE builds a row's new overflow pages before it frees the
// old ones, and with secure delete each page it frees is zeroed and logged, so one statement
// would leave both chains in the commit. Emptied first, the old chain's pages are freed before
// the new chain is built, which takes them again: each page is one frame of the log. (A blob
// of the same size is overwritten in place, only its changed pages written: one statement.)
constexpr std::string_view kEmptySeenRow =
    "UPDATE sessions SET messages = X'' WHERE id = ?1 AND messages = ?2 AND NOT EXISTS (SELECT 1 "
    "FROM session_tail WHERE session_id = ?1)";
// The row written whole, messages and all; also over a row known to hold what was seen (its
// tail rows compared, or the last save's mark holding), the same bytes when only its other
// columns change.
constexpr std::string_view kFillEmptiedRow =
    "UPDATE sessions SET messages = ?1, context_window_tokens = ?2, label = ?3, "
    "infer_control_plane_json = ?4, sticky_workflow_json = ?5, last_tool_activity_unix_ms = ?6, "
    "updated_at = ?7 WHERE id = ?8";
// The row's other columns, its messages left as seen (?8) for a save whose new messages go into
// a tail row. Of the same size, the row is overwritten in place: only the page holding its last
// columns is written, not the messages' chain.
constexpr std::string_view kKeepSeenRow =
    "UPDATE sessions SET context_window_tokens = ?1, label = ?2, infer_control_plane_json = ?3, "
    "sticky_workflow_json = ?4, last_tool_activity_unix_ms = ?5, updated_at = ?6 WHERE id = ?7 "
    "AND messages = ?8 AND NOT EXISTS (SELECT 1 FROM session_tail WHERE session_id = ?7)";
// The same three over a row whose messages go on in tail rows. The row and its tail rows are
// compared with what was seen first (parts_as_stored, in the save's write transaction), so these
// write the row as it stands; its messages are replaced by kFillEmptiedRow.
constexpr std::string_view kEmptySeenPart = "UPDATE sessions SET messages = X'' WHERE id = ?1";
constexpr std::string_view kKeepSeenPart =
    "UPDATE sessions SET context_window_tokens = ?1, label = ?2, infer_control_plane_json = ?3, "
    "sticky_workflow_json = ?4, last_tool_activity_unix_ms = ?5, updated_at = ?6 WHERE id = ?7";
constexpr std::string_view kInsertTail =
    "INSERT INTO session_tail (session_id, seq, messages, message_count) VALUES (?1, ?2, ?3, ?4)";
// A session's tail rows as they stand: how many, the last one's number, their messages and
// bytes (the lengths read from the rows' headers, not their pages).
constexpr std::string_view kTailState =
    "SELECT count(*), ifnull(max(seq), 0), ifnull(sum(message_count), 0), "
    "ifnull(sum(length(messages)), 0) FROM session_tail WHERE session_id = ?1";
constexpr std::string_view kSelectTail =
    "SELECT seq, messages, message_count FROM session_tail WHERE session_id = ?1 ORDER BY seq";
// Below this many bytes the seen messages have no overflow pages to free first (a 4 KiB page
// holds up to 4,061 bytes of a row), and the save is one statement.
constexpr std::size_t kSpilledBlobBytes = 4'000;
// New messages go into a tail row only after a row of at least this many message bytes (three
// pages): a shorter row is rewritten in about the pages a tail row takes and later frees.
constexpr std::size_t kTailAfterBytes = 12'000;
// A save that would add a tail row past this many writes all the messages into the row.
constexpr std::int64_t kMostTailRows = 16;

constexpr std::string_view kSessionColumns =
    "messages, context_window_tokens, label, infer_control_plane_json, sticky_workflow_json, "
    "last_tool_activity_unix_ms FROM sessions";

void copy_sync_fields(SessionSyncState& to, const SessionSyncState& from) {
  to.session_id = from.session_id;
  to.view_blob = from.view_blob;
  to.stored_blob = from.stored_blob;
  to.view_encoded = from.view_encoded;
  to.pending_row = from.pending_row;
  to.row_header = from.row_header;
  to.row_count = from.row_count;
  to.row_elements = from.row_elements;
  to.tail_rows = from.tail_rows;
  to.tail_last = from.tail_last;
  to.row_blob = from.row_blob;
  to.save_mark = from.save_mark;
  to.row_agent = from.row_agent;
}

void move_sync_fields(SessionSyncState& to, SessionSyncState& from) {
  to.session_id = std::move(from.session_id);
  to.view_blob = std::move(from.view_blob);
  to.stored_blob = std::move(from.stored_blob);
  to.view_encoded = from.view_encoded;
  to.pending_row = std::exchange(from.pending_row, std::nullopt);
  to.row_header = std::move(from.row_header);
  to.row_count = from.row_count;
  to.row_elements = from.row_elements;
  to.tail_rows = from.tail_rows;
  to.tail_last = from.tail_last;
  to.row_blob = std::move(from.row_blob);
  to.save_mark = std::move(from.save_mark);
  to.row_agent = from.row_agent;
}

// Where a stored blob's messages lie: with tail rows (`rows` of them, the last numbered `last`),
// its first `row_count` ones in the row, whose blob is `row_header` followed by the stored
// blob's first `row_elements` element bytes; without, all in the row.
struct StoredLayout {
  std::string row_header;
  std::uint32_t row_count = 0;
  std::size_t row_elements = 0;
  std::int64_t rows = 0;
  std::int64_t last = 0;
  // The row's blob itself when held (SessionSyncState::row_blob).
  std::shared_ptr<const std::string> row_blob;
};

// The layout of a row holding `row` (its whole blob, split as `parts`) under tail rows.
StoredLayout row_layout(std::string_view row, const BlobParts& parts, std::int64_t rows,
                        std::int64_t last) {
  return StoredLayout{.row_header = std::string(row.substr(0, row.size() - parts.elements.size())),
                      .row_count = parts.count,
                      .row_elements = parts.elements.size(),
                      .rows = rows,
                      .last = last};
}

void remember_row(SessionSyncState& sync, const base::Uuid& id,
                  std::shared_ptr<const std::string> view,
                  std::shared_ptr<const std::string> stored, bool view_encoded,
                  const StoredLayout& layout = {}) {
  sync.session_id = id;
  sync.view_blob = std::move(view);
  sync.stored_blob = std::move(stored);
  sync.view_encoded = view_encoded;
  const bool parts = layout.rows > 0;
  sync.row_header.assign(parts ? std::string_view(layout.row_header) : std::string_view());
  sync.row_count = parts ? layout.row_count : 0;
  sync.row_elements = parts ? layout.row_elements : 0;
  sync.tail_rows = layout.rows;
  sync.tail_last = layout.last;
  sync.row_blob = parts ? layout.row_blob : nullptr;
  sync.save_mark.reset();
}

// The row's own blob as `sync` holds it (row_header followed by the stored blob's first
// row_elements bytes of elements), when it does.
std::optional<std::string_view> held_row_blob(const SessionSyncState& sync) {
  if (!sync.row_blob || sync.row_blob->size() != sync.row_header.size() + sync.row_elements ||
      !sync.row_blob->starts_with(sync.row_header)) {
    return std::nullopt;
  }
  return std::string_view(*sync.row_blob);
}

// Whether `blob` is the blob join_messages_blob(count, head, tail) makes, compared in place.
bool holds_joined(std::string_view blob, std::uint32_t count, std::string_view head,
                  std::string_view tail) {
  const document::MsgpackLengthHead header = document::msgpack_array_head(count);
  return blob.size() == header.size + head.size() + tail.size() &&
         blob.starts_with(header.view()) && blob.substr(header.size, head.size()) == head &&
         blob.ends_with(tail);
}

// The parts of a remembered blob; only blobs that split are remembered.
BlobParts parts_of(const std::shared_ptr<const std::string>& blob) {
  if (!blob) return {};
  return split_messages_blob(*blob).value_or(BlobParts{});
}

// The messages to store when the row holds `current` and this writer holds `ours`, having last
// seen the row as `sync` described it.
std::string merged_blob(const SessionSyncState& sync, const BlobParts& ours,
                        const BlobParts& current, const base::Uuid& session_id) {
  const BlobParts view = parts_of(sync.view_blob);
  const BlobParts stored = parts_of(sync.stored_blob);
  if (ours.elements.starts_with(view.elements)) {
    // This writer appended: its new messages go after whatever the row holds now.
    std::string elements(current.elements);
    elements.append(ours.elements.substr(view.elements.size()));
    return join_messages_blob(current.count + (ours.count - view.count), elements);
  }
  if (current.elements.starts_with(stored.elements)) {
    // This writer rewrote its messages; messages others appended meanwhile are kept after it.
    std::string elements(ours.elements);
    elements.append(current.elements.substr(stored.elements.size()));
    return join_messages_blob(ours.count + (current.count - stored.count), elements);
  }
  logger().warn("Session rewritten by two writers at once; keeping the later rewrite",
                {{"session_id", base::to_string(session_id)}});
  return join_messages_blob(ours.count, ours.elements);
}

// The holder's messages are the row's as it last stored or read it.
bool seen_as_stored(const SessionSyncState& sync) {
  if (!sync.view_blob || !sync.stored_blob) return false;
  return sync.view_blob == sync.stored_blob || *sync.view_blob == *sync.stored_blob;
}

// True when the row still holds what this writer stored and saw: merging would then give this
// writer's blob exactly, so it is written as it is.
bool row_unchanged(const SessionSyncState& sync, std::string_view current) {
  return seen_as_stored(sync) && current == *sync.stored_blob;
}

// Commits a save that wrote `written` and `cells` for the holder's `blob`, with the removal of
// the holder's pending message (which `written` holds), and remembers the row. Without a
// `transaction` of its own the save's changes are the caller's to commit. `in_place`: the save
// updated the row the holder saw, whose agent_id no statement here changes; otherwise the row
// may be one this save made, or another writer's kept under its agent_id.
MemoryResult<void> finish_save(base::Database& db, SessionSyncState& sync, const base::Uuid& id,
                               std::shared_ptr<const std::string> blob,
                               std::shared_ptr<const std::string> written,
                               std::optional<base::Transaction>& transaction, TurnWrites* group,
                               const WrittenCells& cells, bool in_place,
                               const StoredLayout& layout = {}) {
  const bool pending = sync.pending_row && sync.session_id == id;
  if (pending) {
    VELMIROS_TRY_STATUS(
        execute(db, "DELETE FROM pending_user_messages WHERE rowid = ?1", {*sync.pending_row}));
  }
  if (transaction) {
    if (auto done = transaction->commit(); !done) {
      return std::unexpected(sqlite_failure(done.error()));
    }
  }
  // Removed with this save; or, saved as another session, no longer this holder's to remove.
  sync.pending_row.reset();
  if (!split_messages_blob(*written)) {
    return std::unexpected(MemoryError::serialization(std::string(kUnreadableBlob)));
  }
  const std::optional<base::Uuid> agent =
      in_place && sync.session_id == id ? sync.row_agent : std::nullopt;
  remember_row(sync, id, std::move(blob), std::move(written), true, layout);
  sync.row_agent = agent;
  if (group) sync.save_mark = save_mark(db, *group, sync, id, base::UuidText(id), cells);
  return {};
}

// Whether the session's row and tail rows are those `sync` last stored (`seen`, the stored
// blob's parts): the row's blob byte for byte, compared in place; as many tail rows, the same
// last number, and as many messages and bytes as the stored ones after the row's. Tail rows are
// only ever added or removed whole, never changed in place. Read in the save's write
// transaction, so nothing changes them before its writes.
MemoryResult<bool> parts_as_stored(base::Database& db, std::string_view id,
                                   const SessionSyncState& sync, const BlobParts& seen) {
  if (sync.row_count > seen.count || sync.row_elements > seen.elements.size()) return false;
  {
    VELMIROS_TRY(auto statement, prepare_bound(db, kTailState, {id}));
    VELMIROS_TRY(bool found, next_row(statement));
    if (!found) return false;
    RowReader cells(statement);
    const auto rows = cells.integer(0);
    const auto last = cells.integer(1);
    const auto count = cells.integer(2);
    const auto bytes = cells.integer(3);
    if (cells.error()) return std::unexpected(*cells.error());
    if (rows != sync.tail_rows || last != sync.tail_last ||
        count != static_cast<std::int64_t>(seen.count - sync.row_count) ||
        bytes != static_cast<std::int64_t>(seen.elements.size() - sync.row_elements)) {
      return false;
    }
  }
  VELMIROS_TRY(auto row, prepare_bound(db, "SELECT messages FROM sessions WHERE id = ?1", {id}));
  VELMIROS_TRY(bool found, next_row(row));
  if (!found || row.column_type(0) != base::ColumnType::Blob) return false;
  const std::string_view blob = row.column_blob_view(0);
  const std::string_view header = sync.row_header;
  return blob.size() == header.size() + sync.row_elements && blob.starts_with(header) &&
         blob.substr(header.size()) == seen.elements.substr(0, sync.row_elements);
}

MemoryResult<base::Uuid> stored_uuid(const std::string& text) {
  auto uuid = parse_stored_uuid(text);
  if (!uuid) return std::unexpected(uuid.error());
  return *uuid;
}

std::optional<std::string_view> trimmed_column(const std::optional<std::string>& column) {
  if (!column) return std::nullopt;
  auto trimmed = text::trim_white_space(*column);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// A listing entry's message count: 0 when the blob does not decode.
std::uint64_t message_count_of(std::string_view blob) {
  auto messages = decode_messages_blob(blob);
  return messages ? messages->size() : 0;
}

// The listing entries of rows (id, agent_id, messages, created_at, label); a cell of the wrong
// kind fails the whole listing, a blob that does not decode counts 0 messages.
MemoryResult<std::vector<nlohmann::json>> listed_sessions(base::Database& db,
                                                          base::Statement& statement,
                                                          bool with_agent) {
  std::vector<nlohmann::json> sessions;
  while (true) {
    VELMIROS_TRY(bool found, next_row(statement));
    if (!found) break;
    RowReader cells(statement);
    auto id = cells.text(0);
    auto agent = cells.text(1);
    auto blob = cells.blob(2);
    auto created_at = cells.text(3);
    auto label = cells.optional_text(4);
    if (cells.error()) return std::unexpected(*cells.error());
    // The tail rows of the listing's own snapshot: its statement is still going.
    VELMIROS_TRY(auto tail, read_session_tail(db, id));
    std::uint64_t count = 0;
    if (tail.rows == 0) {
      count = message_count_of(blob);
    } else if (auto joined = blob_with_tail(blob, tail)) {
      count = message_count_of(*joined);
    }
    nlohmann::json entry{{"session_id", id},
                         {"message_count", count},
                         {"created_at", created_at},
                         {"label", label ? nlohmann::json(*label) : nlohmann::json(nullptr)}};
    if (with_agent) entry["agent_id"] = agent;
    sessions.push_back(std::move(entry));
  }
  return sessions;
}

// A row's cells as SessionStore::load_one reads them, its connection already given back.
struct StoredRow {
  std::string other_id;
  // The row's agent_id, when taken from a save's mark instead of other_id.
  std::optional<base::Uuid> agent;
  // The messages' bytes: the holder's known blob itself when the row holds those bytes.
  std::shared_ptr<const std::string> blob;
  std::int64_t tokens = 0;
  std::optional<std::string> label;
  std::optional<std::string> control_plane;
  std::optional<std::string> sticky;
  std::optional<std::int64_t> tool_time;
  StoredLayout layout;
};

// The row as the holder's known messages' save left it, when its mark still holds on `db`: the
// same connection, outside a transaction (so the marked one has ended, and was not taken back),
// no other connection's commit since (the data version, read now, is the one of the save), and
// no write of the session's rows by this process since. A full read would then find just those
// rows, so none are read.
std::optional<StoredRow> row_as_marked(base::Database& db, const base::Uuid& id,
                                       std::string_view id_text, const KnownMessages& known) {
  const auto& mark = known.save_mark;
  if (!mark || !known.blob || !mark->agent || mark->session != id ||
      mark->connection != db.serial() || db.in_transaction() || mark->taken_back ||
      mark->stored.lock() != known.blob) {
    return std::nullopt;
  }
  if (settled_writes(session_row_writes(id_text)) != mark->writes ||
      settled_writes(any_session_row_writes()) != mark->any_writes ||
      data_version_of(db) != mark->data_version) {
    return std::nullopt;
  }
  StoredRow row;
  row.agent = mark->agent;
  row.blob = known.blob;
  row.tokens = mark->tokens;
  row.label = mark->label;
  row.control_plane = mark->control_plane;
  row.sticky = mark->sticky;
  row.tool_time = mark->tool_time;
  if (mark->tail_rows > 0) {
    row.layout = StoredLayout{.row_header = mark->row_header,
                              .row_count = mark->row_count,
                              .row_elements = mark->row_elements,
                              .rows = mark->tail_rows,
                              .last = mark->tail_last,
                              .row_blob = mark->row_blob};
  }
  return row;
}

MemoryResult<std::optional<StoredRow>> read_row(ConnectionPool& pool, std::string_view sql,
                                                std::string_view first,
                                                std::optional<std::string_view> second, bool by_id,
                                                const base::Uuid& known_id,
                                                const KnownMessages* known) {
  // The writers' connection when it is idle: its page cache outlasts the saves' commits, which
  // drop every other connection's, so a session saved a moment ago (a turn's, mostly) is read
  // from memory rather than again from the log, page by page. The connection goes back before
  // the messages are decoded.
  VELMIROS_TRY(auto connection, checkout_reader(pool));
  if (by_id && known) {
    if (auto marked = row_as_marked(connection.db(), known_id, first, *known)) {
      return std::optional<StoredRow>(std::move(*marked));
    }
  }
  auto statement = second ? prepare_bound(connection.db(), sql, {first, *second})
                          : prepare_bound(connection.db(), sql, {first});
  if (!statement) return std::unexpected(statement.error());
  VELMIROS_TRY(bool found, next_row(*statement));
  if (!found) return std::optional<StoredRow>();

  RowReader cells(*statement);
  StoredRow row;
  row.other_id = cells.text(0);
  // Read in place, and copied only when the holder does not have these bytes already.
  const auto blob = cells.blob_view(1);
  row.tokens = cells.integer(2);
  if (cells.error()) return std::unexpected(*cells.error());
  row.label = lenient_text(*statement, 3);
  row.control_plane = lenient_text(*statement, 4);
  row.sticky = lenient_text(*statement, 5);
  row.tool_time = lenient_integer(*statement, 6);
  // With a holder's blob, the tail rows are compared as they are read with its elements after
  // as many bytes as the row's, and copied only when they differ (the row's own are compared
  // below).
  const auto row_parts = split_messages_blob(blob);
  const auto known_parts =
      row_parts && known && known->blob ? split_messages_blob(*known->blob) : std::nullopt;
  std::optional<std::string_view> expected;
  if (known_parts && known_parts->elements.size() >= row_parts->elements.size()) {
    expected = known_parts->elements.substr(row_parts->elements.size());
  }
  // Read while the row's statement is still going, so from the same snapshot of the database.
  VELMIROS_TRY(
      auto tail,
      read_session_tail(connection.db(), by_id ? first : std::string_view(row.other_id), expected));
  const auto parts = tail.rows > 0 ? row_parts : std::nullopt;
  if (parts && parts->count + tail.count <= UINT32_MAX) {
    // The stored messages are the row's followed by the tail's: joined only when the holder
    // does not have them already.
    const auto count = static_cast<std::uint32_t>(parts->count + tail.count);
    const std::string_view tail_elements = tail.as_expected ? *expected : tail.elements;
    row.layout = row_layout(blob, *parts, tail.rows, tail.last);
    if (known && known->blob && holds_joined(*known->blob, count, parts->elements, tail_elements)) {
      row.blob = known->blob;
      // The row's blob kept by the save that wrote the known one, when the row read is the one
      // it describes: the same header and as many of the known blob's element bytes.
      const auto& mark = known->save_mark;
      if (mark && mark->row_blob && mark->stored.lock() == known->blob &&
          mark->row_header == row.layout.row_header &&
          mark->row_elements == row.layout.row_elements) {
        row.layout.row_blob = mark->row_blob;
      }
    } else {
      row.blob = std::make_shared<const std::string>(
          join_messages_blob(count, parts->elements, tail_elements));
    }
  } else if (known && known->blob && *known->blob == blob) {
    row.blob = known->blob;
  } else {
    row.blob = std::make_shared<const std::string>(blob);
  }
  return std::optional<StoredRow>(std::move(row));
}

}  // namespace

MemoryResult<SessionTail> read_session_tail(base::Database& db, std::string_view session_id,
                                            std::optional<std::string_view> expected) {
  VELMIROS_TRY(auto statement, prepare_bound(db, kSelectTail, {session_id}));
  SessionTail tail;
  // How many of `expected`'s bytes the rows so far matched; none once they differ.
  std::optional<std::size_t> matched;
  if (expected) matched = 0;
  const auto differ = [&] {
    tail.elements.assign(expected->substr(0, *matched));
    matched.reset();
  };
  while (true) {
    VELMIROS_TRY(bool found, next_row(statement));
    if (!found) break;
    RowReader cells(statement);
    const auto seq = cells.integer(0);
    const auto elements = cells.blob_view(1);
    const auto count = cells.integer(2);
    if (cells.error()) return std::unexpected(*cells.error());
    if (count < 0 || tail.count + count > UINT32_MAX) {
      return std::unexpected(MemoryError::serialization("session_tail holds a bad message count"));
    }
    if (matched && expected->substr(*matched).starts_with(elements)) {
      *matched += elements.size();
    } else {
      if (matched) differ();
      tail.elements.append(elements);
    }
    tail.count += count;
    tail.rows += 1;
    tail.last = seq;
  }
  if (matched && *matched != expected->size()) differ();
  tail.as_expected = matched.has_value();
  return tail;
}

std::optional<std::string> blob_with_tail(std::string_view row_blob, const SessionTail& tail) {
  const auto parts = split_messages_blob(row_blob);
  if (!parts || parts->count + tail.count > UINT32_MAX) return std::nullopt;
  return join_messages_blob(static_cast<std::uint32_t>(parts->count + tail.count), parts->elements,
                            tail.elements);
}

MemoryResult<std::size_t> fold_session_tails(base::Database& db) {
  auto transaction = base::Transaction::begin(db);
  if (!transaction) return std::unexpected(sqlite_failure(transaction.error()));
  std::vector<std::string> ids;
  {
    VELMIROS_TRY(auto statement, prepare_bound(db, "SELECT DISTINCT session_id FROM session_tail"));
    while (true) {
      VELMIROS_TRY(bool found, next_row(statement));
      if (!found) break;
      VELMIROS_TRY(auto id, cell_text(statement, 0));
      ids.push_back(std::move(id));
    }
  }
  std::size_t folded = 0;
  for (const auto& id : ids) {
    std::optional<std::string> joined;
    bool has_row = false;
    {
      VELMIROS_TRY(auto row,
                   prepare_bound(db, "SELECT messages FROM sessions WHERE id = ?1", {id}));
      VELMIROS_TRY(has_row, next_row(row));
      if (has_row && row.column_type(0) == base::ColumnType::Blob) {
        VELMIROS_TRY(auto tail, read_session_tail(db, id));
        joined = blob_with_tail(row.column_blob_view(0), tail);
      }
    }
    if (has_row && !joined) continue;
    if (joined) {
      VELMIROS_TRY_STATUS(write_session_rows(
          db, id, "UPDATE sessions SET messages = ?1 WHERE id = ?2", {Blob{*joined}, id}));
      ++folded;
    }
    VELMIROS_TRY_STATUS(write_session_rows(db, id, kDeleteSessionTail, {id}));
  }
  if (auto done = transaction->commit(); !done)
    return std::unexpected(sqlite_failure(done.error()));
  return folded;
}

void clear_session_pending_items(const Session& session) {
  if (!session.pending_items) return;  // a moved-from record holds no list
  std::lock_guard lock(session.pending_items->mutex);
  session.pending_items->items.clear();
}

std::string encode_infer_control_plane(const PersistedInferControlPlane& plane) {
  nlohmann::ordered_json json;
  auto optional = [](const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  };
  json["infer_session_id"] = base::to_string(plane.infer_session_id);
  json["bundle_version"] = plane.bundle_version;
  json["bundle_content_hash"] = plane.bundle_content_hash;
  json["snapshot_content_hash"] = optional(plane.snapshot_content_hash);
  json["static_fingerprint"] = plane.static_fingerprint;
  json["infer_base_url"] = plane.infer_base_url;
  json["baseline_infer_request_json"] = optional(plane.baseline_infer_request_json);
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

MemoryResult<std::optional<PersistedInferControlPlane>> decode_infer_control_plane_column(
    const std::optional<std::string>& column) {
  auto text = trimmed_column(column);
  if (!text) return std::optional<PersistedInferControlPlane>();
  auto plane = document::read_json_text<wire::PersistedInferControlPlane>(*text);
  if (!plane) return std::unexpected(MemoryError::serialization(plane.error().json_text()));
  auto id = parse_stored_uuid(plane->infer_session_id);
  if (!id) return std::unexpected(MemoryError::serialization(id.error().message));
  return std::optional<PersistedInferControlPlane>(PersistedInferControlPlane{
      *id, plane->bundle_version, std::move(plane->bundle_content_hash),
      std::move(plane->snapshot_content_hash), std::move(plane->static_fingerprint),
      std::move(plane->infer_base_url), std::move(plane->baseline_infer_request_json)});
}

MemoryResult<std::optional<nlohmann::json>> decode_session_json_column(
    const std::optional<std::string>& column) {
  auto text = trimmed_column(column);
  if (!text) return std::optional<nlohmann::json>();
  auto value = parse_json_document(*text);
  if (!value) return std::unexpected(value.error());
  return std::optional<nlohmann::json>(std::move(*value));
}

SessionSyncState::SessionSyncState(const SessionSyncState& other) {
  std::lock_guard lock(other.mutex);
  copy_sync_fields(*this, other);
}

SessionSyncState::SessionSyncState(SessionSyncState&& other) noexcept {
  std::lock_guard lock(other.mutex);
  move_sync_fields(*this, other);
}

SessionSyncState& SessionSyncState::operator=(const SessionSyncState& other) {
  if (this == &other) return *this;
  std::scoped_lock lock(mutex, other.mutex);
  copy_sync_fields(*this, other);
  return *this;
}

SessionSyncState& SessionSyncState::operator=(SessionSyncState&& other) noexcept {
  if (this == &other) return *this;
  std::scoped_lock lock(mutex, other.mutex);
  move_sync_fields(*this, other);
  return *this;
}

MemoryResult<EncodedSession> SessionStore::encode_session(const Session& session) {
  return encode_session(session, 0);
}

namespace {

// SessionStore::encode_session; `known`, when given, holds some of the later messages' bytes.
MemoryResult<EncodedSession> encode_messages_of(const Session& session, std::size_t unchanged,
                                                const SessionStore::KnownElements* known) {
  EncodedSession encoded;
  std::shared_ptr<const std::string> view;
  if (unchanged > 0) {
    std::lock_guard lock(session.sync.mutex);
    if (session.sync.session_id == session.id && session.sync.view_encoded) {
      view = session.sync.view_blob;
    }
  }
  const auto seen = view ? split_messages_blob(*view) : std::nullopt;
  if (seen && seen->count <= unchanged && seen->count <= session.messages.size()) {
    // Elements delimit themselves: the earlier messages' bytes followed by the later ones'.
    const auto later = std::span<const types::Message>(session.messages).subspan(seen->count);
    std::string tail;
    std::string_view later_elements;
    if (known && known->from == seen->count && known->count == later.size()) {
      later_elements = known->elements;
    } else {
      VELMIROS_TRY(tail, encode_messages_blob(later));
      const auto tail_parts = split_messages_blob(tail);
      if (!tail_parts) {
        return std::unexpected(MemoryError::serialization(std::string(kUnreadableBlob)));
      }
      later_elements = tail_parts->elements;
    }
    encoded.blob = std::make_shared<const std::string>(join_messages_blob(
        static_cast<std::uint32_t>(session.messages.size()), seen->elements, later_elements));
    encoded.begins_with = std::move(view);
  } else {
    VELMIROS_TRY(auto blob, encode_messages_blob(session.messages));
    encoded.blob = std::make_shared<const std::string>(std::move(blob));
  }
  if (session.infer_control_plane) {
    encoded.control_plane = encode_infer_control_plane(*session.infer_control_plane);
  }
  if (session.sticky_workflow) {
    auto text = compact_json(*session.sticky_workflow);
    if (!text) return std::unexpected(text.error());
    encoded.sticky = std::move(*text);
  }
  return encoded;
}

}  // namespace

MemoryResult<EncodedSession> SessionStore::encode_session(const Session& session,
                                                          std::size_t unchanged) {
  return encode_messages_of(session, unchanged, nullptr);
}

MemoryResult<EncodedSession> SessionStore::encode_session(const Session& session,
                                                          std::size_t unchanged,
                                                          const KnownElements& known) {
  return encode_messages_of(session, unchanged, &known);
}

MemoryResult<void> SessionStore::save_session(const Session& session) const {
  VELMIROS_TRY(auto encoded, encode_session(session));
  return save_session(session, std::move(encoded));
}

MemoryResult<std::optional<EncodedSession>> SessionStore::encode_pending_message(
    const Session& session, std::size_t unchanged) {
  if (session.messages.empty()) return std::optional<EncodedSession>();
  const std::size_t before = session.messages.size() - 1;
  {
    std::lock_guard lock(session.sync.mutex);
    const auto& sync = session.sync;
    if (sync.session_id != session.id || sync.pending_row || !seen_as_stored(sync) ||
        unchanged < before) {
      return std::optional<EncodedSession>();
    }
    const auto seen = split_messages_blob(*sync.view_blob);
    if (!seen || seen->count != before) return std::optional<EncodedSession>();
  }
  VELMIROS_TRY(auto one, encode_messages_blob(
                             std::span<const types::Message>(session.messages).subspan(before)));
  const auto parts = split_messages_blob(one);
  if (!parts) return std::unexpected(MemoryError::serialization(std::string(kUnreadableBlob)));
  EncodedSession encoded;
  encoded.pending_message = std::string(parts->elements);
  return std::optional<EncodedSession>(std::move(encoded));
}

MemoryResult<void> SessionStore::save_session(const Session& session, EncodedSession encoded,
                                              FailedSave failed) const {
  if (encoded.pending_message) {
    VELMIROS_TRY(auto connection, checkout_writer(*pool_));
    std::lock_guard sync_lock(session.sync.mutex);
    VELMIROS_TRY_STATUS(execute(connection.db(),
                                "INSERT INTO pending_user_messages (session_id, agent_id, message, "
                                "created_at) VALUES (?1, ?2, ?3, ?4)",
                                {base::UuidText(session.id), base::UuidText(session.agent_id),
                                 Blob{*encoded.pending_message}, now_db_timestamp()}));
    session.sync.pending_row = connection.db().last_insert_rowid();
    return {};
  }
  const auto blob = std::move(encoded.blob);
  const auto ours = split_messages_blob(*blob);
  if (!ours) return std::unexpected(MemoryError::serialization(std::string(kUnreadableBlob)));
  const std::optional<std::string> control_plane = std::move(encoded.control_plane);
  const std::optional<std::string> sticky = std::move(encoded.sticky);
  const std::string now = now_db_timestamp();
  const base::UuidText id(session.id);

  VELMIROS_TRY(auto connection, checkout_writer(*pool_));
  SessionSyncState& sync = session.sync;
  // Writers of one record wait here; writers of separate loads meet at the write lock below.
  std::lock_guard sync_lock(sync.mutex);
  // Inside a turn's write transaction nobody else writes until it ends: what the holder's last
  // save there wrote is known without being read, and this save is marked for the next.
  TurnWrites* group = connection.db().in_transaction() ? TurnWrites::current(*pool_) : nullptr;
  std::optional<base::Transaction> transaction;
  if (failed == FailedSave::TakesBackItself || !connection.db().in_transaction()) {
    auto begun = base::Transaction::begin(connection.db());
    if (!begun) return std::unexpected(sqlite_failure(begun.error()));
    transaction.emplace(std::move(*begun));
  }

  std::shared_ptr<const std::string> to_write = blob;
  const auto tokens = static_cast<std::int64_t>(session.context_window_tokens);
  const WrittenCells cells{.tokens = tokens,
                           .label = session.label,
                           .control_plane = control_plane,
                           .sticky = sticky,
                           .tool_time = session.last_tool_activity_unix_ms};
  if (sync.session_id == session.id && seen_as_stored(sync)) {
    // The row as this holder last saw it gets this writer's messages, written only while the
    // row (and its tail rows) still hold what it saw.
    const std::string_view seen = *sync.stored_blob;
    // A stored blob always splits (finish_save and the loads remember no other).
    const BlobParts seen_parts = split_messages_blob(seen).value_or(BlobParts{});
    const bool in_parts = sync.tail_rows > 0;
    const bool marked = group && rows_as_marked(connection.db(), *group, sync, id);
    bool parts_seen = true;
    if (in_parts && !marked) {
      VELMIROS_TRY(parts_seen, parts_as_stored(connection.db(), id, sync, seen_parts));
    }
    // Rows known to be as seen (compared above, or as the mark says) are written over without
    // comparing them again; a row without tail rows otherwise only while it holds what was seen.
    const bool rows_known = in_parts || marked;
    // The size of the row's own messages as seen.
    const std::size_t row_seen =
        in_parts ? sync.row_header.size() + sync.row_elements : seen.size();
    // A blob joined onto the stored one begins with its elements as they are.
    const bool appends = ours->count > seen_parts.count &&
                         (encoded.begins_with == sync.stored_blob ||
                          ours->elements.starts_with(seen_parts.elements)) &&
                         row_seen >= kTailAfterBytes && sync.tail_rows < kMostTailRows;
    std::int64_t replaced = 0;
    bool tail_removed = false;
    if (!parts_seen) {
      // Another writer changed the row or its tail: merged below.
    } else if (appends) {
      // The row's own blob written back from a copy held here is what SQLite would otherwise
      // read from the row's overflow pages to rebuild it: the same bytes, one copy fewer.
      const std::optional<std::string_view> row_bytes =
          in_parts ? held_row_blob(sync)
                   : (marked ? std::optional<std::string_view>(seen) : std::nullopt);
      if (row_bytes) {
        VELMIROS_TRY(replaced,
                     write_session_rows(connection.db(), id, kFillEmptiedRow,
                                        {Blob{*row_bytes}, tokens, session.label, control_plane,
                                         sticky, session.last_tool_activity_unix_ms, now, id}));
      } else {
        VELMIROS_TRY(replaced,
                     in_parts ? write_session_rows(connection.db(), id, kKeepSeenPart,
                                                   {tokens, session.label, control_plane, sticky,
                                                    session.last_tool_activity_unix_ms, now, id})
                              : write_session_rows(
                                    connection.db(), id, kKeepSeenRow,
                                    {tokens, session.label, control_plane, sticky,
                                     session.last_tool_activity_unix_ms, now, id, Blob{seen}}));
      }
      if (replaced == 1) {
        const std::string_view added = ours->elements.substr(seen_parts.elements.size());
        VELMIROS_TRY_STATUS(
            write_session_rows(connection.db(), id, kInsertTail,
                               {id, sync.tail_last + 1, Blob{added},
                                static_cast<std::int64_t>(ours->count - seen_parts.count)}));
        // Without tail rows the row held the stored blob itself, which is kept as the row's
        // blob. The new stored blob starts with the seen one's elements, so with the row's.
        StoredLayout layout =
            in_parts ? StoredLayout{.row_header = sync.row_header,
                                    .row_count = sync.row_count,
                                    .row_elements = sync.row_elements,
                                    .rows = sync.tail_rows + 1,
                                    .last = sync.tail_last + 1,
                                    .row_blob = sync.row_blob}
                     : row_layout(seen, seen_parts, sync.tail_rows + 1, sync.tail_last + 1);
        if (!in_parts) layout.row_blob = sync.stored_blob;
        return finish_save(connection.db(), sync, session.id, blob, std::move(to_write),
                           transaction, group, cells, true, layout);
      }
    } else if (row_seen == blob->size() || row_seen < kSpilledBlobBytes) {
      VELMIROS_TRY(
          replaced,
          rows_known
              ? write_session_rows(connection.db(), id, kFillEmptiedRow,
                                   {Blob{*blob}, tokens, session.label, control_plane, sticky,
                                    session.last_tool_activity_unix_ms, now, id})
              : write_session_rows(connection.db(), id, kReplaceSeenRow,
                                   {Blob{*blob}, tokens, session.label, control_plane, sticky,
                                    session.last_tool_activity_unix_ms, now, id, Blob{seen}}));
    } else {
      VELMIROS_TRY(auto emptied,
                   rows_known
                       ? write_session_rows(connection.db(), id, kEmptySeenPart, {id})
                       : write_session_rows(connection.db(), id, kEmptySeenRow, {id, Blob{seen}}));
      if (emptied == 1) {
        // The tail's rows go before the new chain is built, which then takes their pages too.
        if (in_parts) {
          VELMIROS_TRY_STATUS(write_session_rows(connection.db(), id, kDeleteSessionTail, {id}));
        }
        tail_removed = true;
        VELMIROS_TRY(replaced,
                     write_session_rows(connection.db(), id, kFillEmptiedRow,
                                        {Blob{*blob}, tokens, session.label, control_plane, sticky,
                                         session.last_tool_activity_unix_ms, now, id}));
      }
    }
    if (replaced == 1) {
      if (in_parts && !tail_removed) {
        VELMIROS_TRY_STATUS(write_session_rows(connection.db(), id, kDeleteSessionTail, {id}));
      }
      return finish_save(connection.db(), sync, session.id, blob, std::move(to_write), transaction,
                         group, cells, true);
    }
  }
  if (sync.session_id == session.id) {
    VELMIROS_TRY(auto current, prepare_bound(connection.db(),
                                             "SELECT messages FROM sessions WHERE id = ?1", {id}));
    VELMIROS_TRY(bool found, next_row(current));
    if (found && current.column_type(0) == base::ColumnType::Blob) {
      VELMIROS_TRY(auto tail, read_session_tail(connection.db(), id));
      std::optional<std::string> joined;
      if (tail.rows > 0) joined = blob_with_tail(current.column_blob_view(0), tail);
      // A row whose blob is damaged is simply replaced by this writer's messages.
      const std::string_view current_blob = joined ? *joined : current.column_blob_view(0);
      if (!row_unchanged(sync, current_blob)) {
        if (auto parts = split_messages_blob(current_blob)) {
          to_write =
              std::make_shared<const std::string>(merged_blob(sync, *ours, *parts, session.id));
        }
      }
    }
  }
  // Whatever tail rows the session had, the row now holds every message.
  VELMIROS_TRY_STATUS(write_session_rows(connection.db(), id, kDeleteSessionTail, {id}));
  VELMIROS_TRY_STATUS(write_session_rows(
      connection.db(), id,
      "INSERT INTO sessions (id, agent_id, messages, context_window_tokens, label, "
      "infer_control_plane_json, sticky_workflow_json, last_tool_activity_unix_ms, created_at, "
      "updated_at)\n"
      "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)\n"
      "             ON CONFLICT(id) DO UPDATE SET messages = ?3, context_window_tokens = ?4, "
      "label = ?5, infer_control_plane_json = ?6, sticky_workflow_json = ?7, "
      "last_tool_activity_unix_ms = ?8, updated_at = ?10",
      {id, base::UuidText(session.agent_id), Blob{*to_write},
       static_cast<std::int64_t>(session.context_window_tokens), session.label, control_plane,
       sticky, session.last_tool_activity_unix_ms, now, now}));
  return finish_save(connection.db(), sync, session.id, blob, std::move(to_write), transaction,
                     group, cells, false);
}

MemoryResult<std::optional<Session>> SessionStore::load_one(std::string_view sql,
                                                            std::string_view first,
                                                            std::optional<std::string_view> second,
                                                            bool by_id, const base::Uuid& known_id,
                                                            KnownMessages* known) const {
  VELMIROS_TRY(auto row, read_row(*pool_, sql, first, second, by_id, known_id, known));
  if (!row) return std::optional<Session>();
  base::Uuid other;
  if (row->agent) {
    other = *row->agent;
  } else {
    VELMIROS_TRY(other, stored_uuid(row->other_id));
  }
  const bool reused = known && row->blob == known->blob;
  std::vector<types::Message> messages;
  if (reused) {
    messages = std::move(known->messages);
  } else {
    VELMIROS_TRY(auto decoded, decode_messages_blob(*row->blob));
    messages = std::move(decoded);
  }
  VELMIROS_TRY(auto control_plane, decode_infer_control_plane_column(row->control_plane));
  VELMIROS_TRY(auto sticky, decode_session_json_column(row->sticky));

  Session session;
  session.id = by_id ? known_id : other;
  session.agent_id = by_id ? other : known_id;
  session.messages = std::move(messages);
  session.context_window_tokens = static_cast<std::uint64_t>(row->tokens);
  session.label = std::move(row->label);
  session.infer_control_plane = std::move(control_plane);
  session.sticky_workflow = std::move(sticky);
  session.last_tool_activity_unix_ms = row->tool_time;
  if (split_messages_blob(*row->blob)) {
    remember_row(session.sync, session.id, row->blob, row->blob, reused, row->layout);
    session.sync.row_agent = session.agent_id;
    if (reused) session.sync.save_mark = std::move(known->save_mark);
  }
  return std::optional<Session>(std::move(session));
}

MemoryResult<std::optional<Session>> SessionStore::get_session(const base::Uuid& session_id) const {
  static const std::string sql = fmt::format("SELECT agent_id, {} WHERE id = ?1", kSessionColumns);
  return load_one(sql, base::UuidText(session_id), std::nullopt, true, session_id);
}

MemoryResult<std::optional<Session>> SessionStore::get_session(const base::Uuid& session_id,
                                                               KnownMessages known) const {
  static const std::string sql = fmt::format("SELECT agent_id, {} WHERE id = ?1", kSessionColumns);
  return load_one(sql, base::UuidText(session_id), std::nullopt, true, session_id, &known);
}

MemoryResult<std::optional<Session>> SessionStore::find_session_by_label(
    const base::Uuid& agent_id, std::string_view label) const {
  static const std::string sql =
      fmt::format("SELECT id, {} WHERE agent_id = ?1 AND label = ?2 LIMIT 1", kSessionColumns);
  return load_one(sql, base::UuidText(agent_id), label, false, agent_id);
}

MemoryResult<std::vector<nlohmann::json>> SessionStore::list_agent_sessions(
    const base::Uuid& agent_id) const {
  VELMIROS_TRY(auto connection, checkout(*pool_));
  VELMIROS_TRY(auto statement,
               prepare_bound(connection.db(),
                             "SELECT id, agent_id, messages, created_at, label FROM sessions "
                             "WHERE agent_id = ?1 ORDER BY created_at DESC",
                             {base::to_string(agent_id)}));
  return listed_sessions(connection.db(), statement, false);
}

MemoryResult<std::vector<nlohmann::json>> SessionStore::list_all_sessions() const {
  VELMIROS_TRY(auto connection, checkout(*pool_));
  VELMIROS_TRY(auto statement,
               prepare_bound(connection.db(),
                             "SELECT id, agent_id, messages, created_at, label FROM sessions "
                             "ORDER BY created_at DESC"));
  return listed_sessions(connection.db(), statement, true);
}

MemoryResult<void> SessionStore::set_session_label(const base::Uuid& session_id,
                                                   const std::optional<std::string>& label) const {
  VELMIROS_TRY(auto connection, checkout(*pool_));
  const std::string id = base::to_string(session_id);
  VELMIROS_TRY_STATUS(write_session_rows(
      connection.db(), id, "UPDATE sessions SET label = ?1, updated_at = ?2 WHERE id = ?3",
      {label, now_db_timestamp(), id}));
  return {};
}

MemoryResult<void> SessionStore::delete_session(const base::Uuid& session_id) const {
  VELMIROS_TRY(auto connection, checkout(*pool_));
  auto transaction = base::Transaction::begin(connection.db());
  if (!transaction) return std::unexpected(sqlite_failure(transaction.error()));
  const std::string id = base::to_string(session_id);
  VELMIROS_TRY_STATUS(write_session_rows(connection.db(), id, kDeleteSessionTail, {id}));
  VELMIROS_TRY_STATUS(
      write_session_rows(connection.db(), id, "DELETE FROM sessions WHERE id = ?1", {id}));
  if (auto done = transaction->commit(); !done)
    return std::unexpected(sqlite_failure(done.error()));
  return {};
}

MemoryResult<void> SessionStore::delete_agent_sessions(const base::Uuid& agent_id) const {
  VELMIROS_TRY(auto connection, checkout(*pool_));
  auto transaction = base::Transaction::begin(connection.db());
  if (!transaction) return std::unexpected(sqlite_failure(transaction.error()));
  const std::string agent = base::to_string(agent_id);
  VELMIROS_TRY_STATUS(write_any_session_rows(connection.db(),
                                             "DELETE FROM session_tail WHERE session_id IN (SELECT "
                                             "id FROM sessions WHERE agent_id = ?1)",
                                             {agent}));
  VELMIROS_TRY_STATUS(
      write_any_session_rows(connection.db(), "DELETE FROM sessions WHERE agent_id = ?1", {agent}));
  if (auto done = transaction->commit(); !done)
    return std::unexpected(sqlite_failure(done.error()));
  return {};
}

MemoryResult<std::vector<PersistedInferControlPlane>> SessionStore::load_infer_control_plane(
    const base::Uuid& agent_id) const {
  VELMIROS_TRY(auto connection, checkout(*pool_));
  VELMIROS_TRY(auto statement,
               prepare_bound(connection.db(),
                             "SELECT infer_control_plane_json FROM sessions WHERE agent_id = ?1 "
                             "AND infer_control_plane_json IS NOT NULL AND "
                             "TRIM(infer_control_plane_json) != ''",
                             {base::to_string(agent_id)}));
  std::vector<PersistedInferControlPlane> planes;
  std::set<std::string> seen;
  while (true) {
    VELMIROS_TRY(bool found, next_row(statement));
    if (!found) break;
    VELMIROS_TRY(auto text, cell_text(statement, 0));
    VELMIROS_TRY(auto plane, decode_infer_control_plane_column(text));
    if (!plane) continue;
    std::string url = plane->infer_base_url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (seen.insert(url + "|" + base::to_string(plane->infer_session_id)).second) {
      planes.push_back(std::move(*plane));
    }
  }
  return planes;
}

MemoryResult<std::int64_t> write_session_rows(base::Database& db, std::string_view session_id,
                                              std::string_view sql,
                                              std::initializer_list<SqlParam> params) {
  return counted_write(session_row_writes(session_id), db, sql, params);
}

MemoryResult<std::int64_t> write_any_session_rows(base::Database& db, std::string_view sql,
                                                  std::initializer_list<SqlParam> params) {
  return counted_write(any_session_row_writes(), db, sql, params);
}

}  // namespace velmiros::memory
