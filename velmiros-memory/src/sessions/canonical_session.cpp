// Canonical sessions on `canonical_sessions`.
#include "velmiros/memory/sessions/canonical_session.hpp"

#include <array>
#include <atomic>

#include "db/row_writes.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/sqlite/sqlite.hpp"
#include "velmiros/memory/db/sql.hpp"
#include "velmiros/memory/db/stored_values.hpp"
#include "velmiros/memory/sessions/session_encoding.hpp"
#include "velmiros/memory/turn_writes/checkout.hpp"
#include "velmiros/memory/turn_writes/turn_writes.hpp"
#include "velmiros/types/messages/role_label.hpp"

namespace velmiros::memory {
namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_memory::session");
  return instance;
}

// Writes of canonical rows by this process, each counted when it begins and when it has ended
// (whether it changed anything or not), on the counts of its agent's stripe: while neither
// count of an agent's stripe has moved, and both are the same, no write of the agent's rows
// has come from this process since. Counted for every store, which keeps what it knows of the
// rows apart from the others. Agents sharing a stripe only make each other's appends compare
// with the database: with 100 agents busy at once, a third of them shared one of 256 stripes
// and read their rows again at nearly every turn; 4,096 leave it to about 1 in 40 (64 KiB,
// paged in as agents write).
constexpr std::size_t kCanonicalWriteStripes = 4'096;

RowWrites& canonical_row_writes(std::string_view agent) {
  static std::array<RowWrites, kCanonicalWriteStripes> stripes;
  return stripes[std::hash<std::string_view>{}(agent) % kCanonicalWriteStripes];
}

// Every write statement of the canonical tables goes through here, with the agent whose rows
// it writes.
MemoryResult<std::int64_t> write_canonical_rows(base::Database& db, std::string_view agent,
                                                std::string_view sql,
                                                std::initializer_list<SqlParam> params = {}) {
  return counted_write(canonical_row_writes(agent), db, sql, params);
}

// One agent's canonical row, written whole.
constexpr const char* kStoreCanonical =
    "INSERT INTO canonical_sessions (agent_id, messages, compaction_cursor, "
    "compacted_summary, updated_at)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "             ON CONFLICT(agent_id) DO UPDATE SET messages = ?2, compaction_cursor = ?3, "
    "compacted_summary = ?4, updated_at = ?5";

constexpr std::string_view kSelectTail =
    "SELECT seq, messages, message_count, updated_at FROM canonical_session_tail "
    "WHERE agent_id = ?1 ORDER BY seq";
constexpr std::string_view kTailState =
    "SELECT count(*), ifnull(max(seq), 0), ifnull(sum(message_count), 0), "
    "ifnull(sum(length(messages)), 0) FROM canonical_session_tail WHERE agent_id = ?1";
constexpr std::string_view kDeleteTail = "DELETE FROM canonical_session_tail WHERE agent_id = ?1";

// An agent's tail rows as they stand: how many, the last one's number, their messages and bytes.
struct TailState {
  std::int64_t rows = 0;
  std::int64_t last = 0;
  std::int64_t count = 0;
  std::int64_t bytes = 0;
};

// The tail rows themselves, in order: their elements joined, and the last row's time.
struct TailRows {
  TailState state;
  std::string elements;
  std::optional<std::string> updated_at;
};

MemoryResult<TailState> tail_state(base::Database& db, const std::string& agent) {
  VELMIROS_TRY(auto statement, prepare_bound(db, kTailState, {agent}));
  VELMIROS_TRY(bool found, next_row(statement));
  TailState state;
  if (!found) return state;
  RowReader cells(statement);
  state = TailState{cells.integer(0), cells.integer(1), cells.integer(2), cells.integer(3)};
  if (cells.error()) return std::unexpected(*cells.error());
  return state;
}

MemoryResult<TailRows> read_tail(base::Database& db, const std::string& agent) {
  VELMIROS_TRY(auto statement, prepare_bound(db, kSelectTail, {agent}));
  TailRows tail;
  while (true) {
    VELMIROS_TRY(bool found, next_row(statement));
    if (!found) break;
    RowReader cells(statement);
    const auto seq = cells.integer(0);
    const auto elements = cells.blob_view(1);
    const auto count = cells.integer(2);
    auto at = cells.text(3);
    if (cells.error()) return std::unexpected(*cells.error());
    if (count < 0 || tail.state.count + count > UINT32_MAX) {
      return std::unexpected(
          MemoryError::serialization("canonical_session_tail holds a bad message count"));
    }
    tail.elements.append(elements);
    tail.state.rows += 1;
    tail.state.last = seq;
    tail.state.count += count;
    tail.state.bytes += static_cast<std::int64_t>(elements.size());
    tail.updated_at = std::move(at);
  }
  return tail;
}

// The tail's messages.
MemoryResult<std::vector<types::Message>> tail_messages(const TailRows& tail) {
  auto decoded = decode_messages_blob(
      join_messages_blob(static_cast<std::uint32_t>(tail.state.count), tail.elements));
  if (!decoded) {
    return std::unexpected(MemoryError::serialization("canonical_session_tail decode failed: " +
                                                      decoded.error().message));
  }
  return std::move(*decoded);
}

// Whether the tail's elements are the last elements of `readable`, a blob known to read, and
// as many: the tail then reads as well (a message reads alike wherever its bytes are), and is
// not decoded to find it readable.
bool ends_readable_blob(std::string_view readable, const TailRows& tail) {
  const auto parts = split_messages_blob(readable);
  if (!parts || tail.elements.empty() || !parts->elements.ends_with(tail.elements)) return false;
  const auto count = elements_in_last_bytes(*parts, tail.elements.size());
  return count && std::int64_t{*count} == tail.state.count;
}

// Writes the whole record, which holds the tail rows' messages too: they are removed with it.
MemoryResult<void> save_on(base::Database& db, const CanonicalSession& session) {
  VELMIROS_TRY(auto blob, encode_messages_blob(session.messages));
  const std::string agent = base::to_string(session.agent_id);
  VELMIROS_TRY_STATUS(
      write_canonical_rows(db, agent, kStoreCanonical,
                           {agent, Blob{blob}, static_cast<std::int64_t>(session.compaction_cursor),
                            session.compacted_summary, session.updated_at}));
  VELMIROS_TRY_STATUS(write_canonical_rows(db, agent, kDeleteTail, {agent}));
  return {};
}

// Loads on a connection the caller holds (inside its transaction, when it has one), the row's
// messages followed by its tail rows'. A legacy blob is rewritten there at once; a failed
// rewrite is logged and tried again next time.
MemoryResult<CanonicalSession> load_on(base::Database& db, const base::Uuid& agent_id) {
  CanonicalSession session{.agent_id = agent_id};
  const std::string agent = base::to_string(agent_id);
  VELMIROS_TRY(auto statement,
               prepare_bound(db,
                             "SELECT messages, compaction_cursor, compacted_summary, updated_at "
                             "FROM canonical_sessions WHERE agent_id = ?1",
                             {agent}));
  VELMIROS_TRY(bool found, next_row(statement));
  if (!found) {
    session.updated_at = now_db_timestamp();
    return session;
  }
  RowReader cells(statement);
  auto blob = cells.blob(0);
  session.compaction_cursor = static_cast<std::uint64_t>(cells.integer(1));
  session.compacted_summary = cells.optional_text(2);
  session.updated_at = cells.text(3);
  if (cells.error()) return std::unexpected(*cells.error());
  statement.reset();
  VELMIROS_TRY(auto tail, read_tail(db, agent));
  std::vector<types::Message> tail_part;
  if (tail.state.rows > 0) {
    VELMIROS_TRY(auto decoded, tail_messages(tail));
    tail_part = std::move(decoded);
    session.updated_at = std::move(*tail.updated_at);
  }
  const auto add_tail = [&] {
    session.messages.insert(session.messages.end(), std::make_move_iterator(tail_part.begin()),
                            std::make_move_iterator(tail_part.end()));
  };

  if (auto messages = decode_messages_blob(blob)) {
    session.messages = std::move(*messages);
    add_tail();
    return session;
  }
  auto legacy = decode_legacy_messages_blob(blob);
  if (!legacy) {
    return std::unexpected(MemoryError::serialization(
        "canonical_sessions decode failed even with legacy fallback: " + legacy.error().message));
  }
  session.messages = std::move(*legacy);
  add_tail();
  logger().warn(
      "Recovered legacy positional canonical_sessions blob; rewriting in named format",
      {{"agent_id", base::to_string(agent_id)}, {"message_count", session.messages.size()}});
  if (auto rewritten = save_on(db, session); !rewritten) {
    logger().warn("Failed to rewrite recovered canonical_sessions row; will retry on next load",
                  {{"agent_id", base::to_string(agent_id)}, {"error", rewritten.error().text()}});
  }
  return session;
}

// Folds the messages before the last 50 into the summary once more than `limit` are held.
void fold(CanonicalSession& session, std::size_t limit) {
  const std::size_t n = session.messages.size();
  const std::size_t keep_from = n < kCanonicalKeptAfterFold ? 0 : n - kCanonicalKeptAfterFold;
  if (n <= limit || keep_from <= session.compaction_cursor) return;
  std::string summary;
  bool any_line = false;
  auto add_line = [&](std::string_view line) {
    if (any_line) summary += '\n';
    summary += line;
    any_line = true;
  };
  if (session.compacted_summary) add_line(*session.compacted_summary);
  for (std::size_t i = session.compaction_cursor; i < keep_from; ++i) {
    std::string text = message_plain_text(session.messages[i]);
    if (text.empty()) continue;
    if (text.size() > kSummaryLineBytes) {
      std::size_t cut = kSummaryLineBytes;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      text.resize(cut);
      text += "...";
    }
    add_line(std::string(types::role_label(session.messages[i].role)) + ": " + text);
  }
  if (summary.size() > kSummaryBytes) {
    std::size_t start = summary.size() - kSummaryBytes;
    while (start < summary.size() && (static_cast<unsigned char>(summary[start]) & 0xC0) == 0x80) {
      ++start;
    }
    summary.erase(0, start);
  }
  session.compacted_summary = std::move(summary);
  session.messages.erase(session.messages.begin(),
                         session.messages.begin() + static_cast<std::ptrdiff_t>(keep_from));
  session.compaction_cursor = 0;
}

// Runs `change` on the loaded record and stores it, all inside one IMMEDIATE transaction, so
// that another writer of the same row waits instead of overwriting.
template <class Change>
MemoryResult<CanonicalSession> read_modify_write(ConnectionPool& pool, const base::Uuid& agent_id,
                                                 Change&& change) {
  VELMIROS_TRY(auto connection, checkout(pool));
  auto transaction = base::Transaction::begin(connection.db());
  if (!transaction) return std::unexpected(sqlite_failure(transaction.error()));
  VELMIROS_TRY(auto session, load_on(connection.db(), agent_id));
  change(session);
  VELMIROS_TRY_STATUS(save_on(connection.db(), session));
  if (auto done = transaction->commit(); !done)
    return std::unexpected(sqlite_failure(done.error()));
  return session;
}

}  // namespace

std::string message_plain_text(const types::Message& message) {
  if (const auto* text = std::get_if<std::string>(&message.content)) return *text;
  std::string joined;
  for (const auto& block : std::get<std::vector<types::ContentBlock>>(message.content)) {
    if (const auto* text = std::get_if<types::ContentBlock::Text>(&block.value)) {
      joined += text->text;
    }
  }
  return joined;
}

MemoryResult<void> CanonicalSessionStore::save_canonical_session(
    const CanonicalSession& session) const {
  forget_written_row(session.agent_id);
  VELMIROS_TRY(auto connection, checkout(*pool_));
  auto transaction = base::Transaction::begin(connection.db());
  if (!transaction) return std::unexpected(sqlite_failure(transaction.error()));
  VELMIROS_TRY_STATUS(save_on(connection.db(), session));
  if (auto done = transaction->commit(); !done)
    return std::unexpected(sqlite_failure(done.error()));
  return {};
}

MemoryResult<CanonicalSession> CanonicalSessionStore::load_canonical_session(
    const base::Uuid& agent_id) const {
  VELMIROS_TRY(auto connection, checkout(*pool_));
  return load_on(connection.db(), agent_id);
}

MemoryResult<CanonicalSession> CanonicalSessionStore::append_canonical_session(
    const base::Uuid& agent_id, std::span<const types::Message> messages,
    std::optional<std::size_t> limit) const {
  forget_written_row(agent_id);
  return read_modify_write(*pool_, agent_id, [&](CanonicalSession& session) {
    session.messages.insert(session.messages.end(), messages.begin(), messages.end());
    fold(session, limit.value_or(kCanonicalMessageLimit));
    session.updated_at = now_db_timestamp();
  });
}

namespace {

constexpr std::string_view kSelectRow =
    "SELECT messages, compaction_cursor, compacted_summary, updated_at "
    "FROM canonical_sessions WHERE agent_id = ?1";
// The row without its blob's bytes: SQLite tells a blob's length and type from the record
// header, without reading its overflow pages.
constexpr std::string_view kSelectRowShape =
    "SELECT length(messages), typeof(messages) = 'blob', compaction_cursor, compacted_summary, "
    "updated_at FROM canonical_sessions WHERE agent_id = ?1";
// kStoreCanonical's update, only while the row holds ?6..?9 as read.
constexpr std::string_view kStoreOverRead =
    "UPDATE canonical_sessions SET messages = ?2, compaction_cursor = ?3, compacted_summary = ?4, "
    "updated_at = ?5 WHERE agent_id = ?1 AND messages = ?6 AND compaction_cursor = ?7 AND "
    "compacted_summary IS ?8 AND updated_at = ?9";
// kStoreOverRead in two steps, for a blob of another size: the row's blob emptied while the
// row holds ?2..?5 as read, then the row filled. SQLite's UPDATE builds a row's new overflow
// pages before it frees the old ones, and with secure delete each page it frees is zeroed and
// logged; emptied first (and the tail rows removed in between), the freed pages are there to be
// taken again by the new blob, each then one frame of the log. (A blob of the same size is
// overwritten in place, only its changed pages written: one statement.)
constexpr std::string_view kEmptyRowAsRead =
    "UPDATE canonical_sessions SET messages = X'' WHERE agent_id = ?1 AND messages = ?2 AND "
    "compaction_cursor = ?3 AND compacted_summary IS ?4 AND updated_at = ?5";
// The same two, while the row holds a blob of ?6 (?2) bytes and the rest as read: for a row
// taken as this store wrote it, its bytes unread (every writer of the row gives it a new time).
constexpr std::string_view kStoreOverShape =
    "UPDATE canonical_sessions SET messages = ?2, compaction_cursor = ?3, compacted_summary = ?4, "
    "updated_at = ?5 WHERE agent_id = ?1 AND typeof(messages) = 'blob' AND length(messages) = ?6 "
    "AND compaction_cursor = ?7 AND compacted_summary IS ?8 AND updated_at = ?9";
constexpr std::string_view kEmptyRowAsShape =
    "UPDATE canonical_sessions SET messages = X'' WHERE agent_id = ?1 AND typeof(messages) = "
    "'blob' AND length(messages) = ?2 AND compaction_cursor = ?3 AND compacted_summary IS ?4 AND "
    "updated_at = ?5";
constexpr std::string_view kFillEmptiedRow =
    "UPDATE canonical_sessions SET messages = ?2, compaction_cursor = ?3, compacted_summary = ?4, "
    "updated_at = ?5 WHERE agent_id = ?1";
// Whether the row holds ?2..?5 as read (?2 the blob's size: every writer of the row gives it a
// new time), with the agent's tail rows: how many, the last number, and the message count and
// bytes of row ?6 (NULL without one; at most one row has that number). One pass over the
// agent's tail rows answers all four, where a subquery each went down the table four times.
// (Checked apart from the insert: an insert selecting from its own table would go through a
// temporary table.)
constexpr std::string_view kRowAndTailAsRead =
    "SELECT EXISTS (SELECT 1 FROM canonical_sessions WHERE agent_id = ?1 AND "
    "typeof(messages) = 'blob' AND length(messages) = ?2 AND compaction_cursor = ?3 AND "
    "compacted_summary IS ?4 AND updated_at = ?5), count(*), ifnull(max(seq), 0), "
    "max(CASE WHEN seq = ?6 THEN message_count END), "
    "max(CASE WHEN seq = ?6 THEN length(messages) END) "
    "FROM canonical_session_tail WHERE agent_id = ?1";
constexpr std::string_view kInsertTail =
    "INSERT INTO canonical_session_tail (agent_id, seq, messages, message_count, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";

constexpr std::size_t kMaxKnownBlobs = 4'096;

// What a row is rewritten to.
struct RowValues {
  std::string_view blob;
  std::int64_t compaction_cursor = 0;
  SqlParam compacted_summary;  // a text or NULL
  std::string_view updated_at;
};

// Replaces the row, while it holds `read`, with `row`, and removes the agent's tail rows when
// `with_tail`; false when the row no longer holds what was read (nothing is written then).
// With `read_size`, the row was not read: it is compared by its blob's size and type instead
// of its bytes (`read.messages` being empty).
MemoryResult<bool> replace_row_as_read(base::Database& db, const std::string& id,
                                       const RowValues& row,
                                       const PreparedCanonicalAppend::Row& read, bool with_tail,
                                       std::optional<std::size_t> read_size = std::nullopt) {
  const SqlParam read_blob =
      read_size ? SqlParam(static_cast<std::int64_t>(*read_size)) : SqlParam(Blob{read.messages});
  if (row.blob.size() == read_size.value_or(read.messages.size())) {
    VELMIROS_TRY(
        auto replaced,
        write_canonical_rows(
            db, id, read_size ? kStoreOverShape : kStoreOverRead,
            {id, Blob{row.blob}, row.compaction_cursor, row.compacted_summary, row.updated_at,
             read_blob, read.compaction_cursor, read.compacted_summary, read.updated_at}));
    if (replaced != 1) return false;
    if (with_tail) VELMIROS_TRY_STATUS(write_canonical_rows(db, id, kDeleteTail, {id}));
    return true;
  }
  VELMIROS_TRY(auto emptied,
               write_canonical_rows(db, id, read_size ? kEmptyRowAsShape : kEmptyRowAsRead,
                                    {id, read_blob, read.compaction_cursor, read.compacted_summary,
                                     read.updated_at}));
  if (emptied != 1) return false;
  if (with_tail) VELMIROS_TRY_STATUS(write_canonical_rows(db, id, kDeleteTail, {id}));
  VELMIROS_TRY_STATUS(write_canonical_rows(
      db, id, kFillEmptiedRow,
      {id, Blob{row.blob}, row.compaction_cursor, row.compacted_summary, row.updated_at}));
  return true;
}

std::size_t blob_hash(std::string_view blob) {
  return std::hash<std::string_view>{}(blob);
}

// Whether appending to `n` messages in all folds some into the summary (see `fold`).
bool folds_at(std::size_t n, std::size_t limit, std::int64_t compaction_cursor) {
  const std::size_t keep_from = n < kCanonicalKeptAfterFold ? 0 : n - kCanonicalKeptAfterFold;
  return n > limit && keep_from > static_cast<std::uint64_t>(compaction_cursor);
}

}  // namespace

void CanonicalSessionStore::remember_blob(const std::string& agent, std::string_view blob) const {
  const auto parts = split_messages_blob(blob);
  if (!parts) return;
  remember_blob(agent, KnownBlob{blob.size(), blob_hash(blob), parts->count});
}

void CanonicalSessionStore::remember_blob(const std::string& agent, KnownBlob known) const {
  std::lock_guard lock(known_->mutex);
  if (known_->blobs.size() >= kMaxKnownBlobs && !known_->blobs.contains(agent)) {
    known_->blobs.clear();
  }
  known_->blobs.insert_or_assign(agent, known);
}

void CanonicalSessionStore::remember_tail(const std::string& agent, KnownTail tail) const {
  std::lock_guard lock(known_->mutex);
  if (known_->tails.size() >= kMaxKnownBlobs && !known_->tails.contains(agent)) {
    known_->tails.clear();
  }
  known_->tails.insert_or_assign(agent, std::move(tail));
}

std::optional<CanonicalSessionStore::KnownTail> CanonicalSessionStore::known_tail(
    const std::string& agent, const KnownTail& row) const {
  std::lock_guard lock(known_->mutex);
  auto found = known_->tails.find(agent);
  if (found == known_->tails.end()) return std::nullopt;
  const auto& kept = found->second;
  if (kept.row_size != row.row_size || kept.row_hash != row.row_hash ||
      kept.updated_at != row.updated_at) {
    return std::nullopt;
  }
  return kept;
}

std::optional<CanonicalSessionStore::KnownTail> CanonicalSessionStore::known_tail_by_shape(
    const std::string& agent, std::size_t row_size, const std::string& updated_at) const {
  std::lock_guard lock(known_->mutex);
  auto found = known_->tails.find(agent);
  if (found == known_->tails.end()) return std::nullopt;
  const auto& kept = found->second;
  if (kept.row_count < 0 || kept.row_size != row_size || kept.updated_at != updated_at) {
    return std::nullopt;
  }
  return kept;
}

std::optional<CanonicalSessionStore::KnownTail> CanonicalSessionStore::known_written_row(
    const std::string& agent) const {
  std::lock_guard lock(known_->mutex);
  auto found = known_->tails.find(agent);
  if (found == known_->tails.end() || found->second.row_cursor < 0 || found->second.row_count < 0) {
    return std::nullopt;
  }
  return found->second;
}

void CanonicalSessionStore::forget_written_row(const base::Uuid& agent_id) const {
  forget_written_row(base::to_string(agent_id));
}

void CanonicalSessionStore::forget_written_row(const std::string& agent) const {
  std::lock_guard lock(known_->mutex);
  auto found = known_->tails.find(agent);
  if (found == known_->tails.end()) return;
  found->second.row_cursor = -1;
  found->second.row_summary.reset();
  found->second.written_on = 0;
}

template <typename Same>
bool CanonicalSessionStore::kept_written_on(const std::string& agent, const base::Database& db,
                                            std::int64_t version, const Same& same) const {
  const auto writes = settled_writes(canonical_row_writes(agent));
  if (!writes) return false;
  std::lock_guard lock(known_->mutex);
  auto found = known_->tails.find(agent);
  if (found == known_->tails.end()) return false;
  const auto& kept = found->second;
  return kept.written_on != 0 && kept.written_on == db.serial() &&
         kept.written_version == version && kept.written_among == *writes && same(kept);
}

bool CanonicalSessionStore::written_as_kept(const std::string& agent,
                                            const PreparedCanonicalAppend& append,
                                            const base::Database& db, std::int64_t version) const {
  if (!append.read || !append.tail) return false;
  const auto& read = *append.read;
  return kept_written_on(agent, db, version, [&](const KnownTail& kept) {
    return kept.row_size == static_cast<std::size_t>(append.read_size) &&
           kept.row_hash == append.read_hash && kept.updated_at == read.updated_at &&
           kept.row_cursor == read.compaction_cursor &&
           kept.row_summary == read.compacted_summary && kept.rows == append.tail_rows &&
           kept.last == append.tail_last && kept.count == append.tail_count &&
           kept.bytes == append.tail_bytes && kept.last_count == append.tail_last_count &&
           kept.last_bytes == append.tail_last_bytes;
  });
}

bool CanonicalSessionStore::tail_written_as_kept(const std::string& agent,
                                                 const PreparedCanonicalCompaction& prepared,
                                                 const base::Database& db,
                                                 std::int64_t version) const {
  if (!prepared.read || prepared.tail_count < 0) return false;
  const auto& read = *prepared.read;
  return kept_written_on(agent, db, version, [&](const KnownTail& kept) {
    return kept.row_size == prepared.read_size && kept.row_hash == prepared.read_hash &&
           kept.updated_at == read.updated_at && kept.rows == prepared.tail_rows &&
           kept.last == prepared.tail_last && kept.count == prepared.tail_count &&
           kept.bytes == prepared.tail_bytes;
  });
}

void CanonicalSessionStore::remember_row_count(const std::string& agent, const KnownTail& row,
                                               std::int64_t count) const {
  std::lock_guard lock(known_->mutex);
  auto found = known_->tails.find(agent);
  if (found == known_->tails.end()) return;
  auto& kept = found->second;
  if (kept.row_size == row.row_size && kept.row_hash == row.row_hash &&
      kept.updated_at == row.updated_at) {
    kept.row_count = count;
  }
}

bool CanonicalSessionStore::tail_append_by_shape(PreparedCanonicalAppend& append,
                                                 const std::string& agent, std::size_t cap,
                                                 std::int64_t size, std::int64_t compaction_cursor,
                                                 std::optional<std::string> compacted_summary,
                                                 std::string updated_at) const {
  if (size < 0 || compaction_cursor < 0) return false;
  auto kept = known_tail_by_shape(agent, static_cast<std::size_t>(size), updated_at);
  if (!kept || kept->count < 0 || kept->rows >= kCanonicalTailRows) return false;
  const std::size_t n = static_cast<std::size_t>(kept->row_count) +
                        static_cast<std::size_t>(kept->count) + append.messages.size();
  if (n > UINT32_MAX || folds_at(n, cap, compaction_cursor)) return false;
  auto added = encode_messages_blob(append.messages);
  if (!added) return false;
  const auto added_parts = split_messages_blob(*added);
  if (!added_parts ||
      kept->bytes + static_cast<std::int64_t>(added_parts->elements.size()) > kCanonicalTailBytes) {
    return false;
  }
  append.tail_rows = kept->rows;
  append.tail_last = kept->last;
  append.tail_count = kept->count;
  append.tail_bytes = kept->bytes;
  append.tail_last_count = kept->last_count;
  append.tail_last_bytes = kept->last_bytes;
  append.read_hash = kept->row_hash;
  append.tail_ours = kept->tail_ours;
  append.read_size = size;
  append.read_count = kept->row_count;
  // The tail row's elements are the encoded blob without its array header, taken in place.
  const std::uint32_t added_count = added_parts->count;
  added->erase(0, added->size() - added_parts->elements.size());
  append.tail = PreparedCanonicalAppend::TailRow{std::move(*added), added_count};
  append.compaction_cursor = compaction_cursor;
  append.compacted_summary = compacted_summary;
  append.read = PreparedCanonicalAppend::Row{.messages = {},
                                             .compaction_cursor = compaction_cursor,
                                             .compacted_summary = std::move(compacted_summary),
                                             .updated_at = std::move(updated_at)};
  append.updated_at = now_db_timestamp();
  append.worked_out = true;
  return true;
}

bool CanonicalSessionStore::is_known(const std::string& agent, std::string_view blob,
                                     std::uint32_t count, std::optional<std::size_t> hash) const {
  KnownBlob known;
  {
    std::lock_guard lock(known_->mutex);
    auto found = known_->blobs.find(agent);
    if (found == known_->blobs.end()) return false;
    known = found->second;
  }
  // Hashed outside the lock, which every agent's append takes.
  return known.size == blob.size() && known.count == count &&
         known.hash == (hash ? *hash : blob_hash(blob));
}

std::optional<std::string> CanonicalSessionStore::appended_to_known(
    const std::string& agent, std::string_view blob, std::string_view tail_elements,
    std::int64_t tail_count, std::int64_t compaction_cursor,
    std::span<const types::Message> messages, std::size_t limit) const {
  const auto parts = split_messages_blob(blob);
  if (!parts || compaction_cursor < 0 || tail_count < 0) return std::nullopt;
  // Only an append that folds nothing keeps the row's messages as they are.
  const std::size_t n =
      std::size_t{parts->count} + static_cast<std::size_t>(tail_count) + messages.size();
  if (folds_at(n, limit, compaction_cursor)) return std::nullopt;
  if (n > UINT32_MAX) return std::nullopt;
  if (!is_known(agent, blob, parts->count)) return std::nullopt;
  auto added = encode_messages_blob(messages);
  if (!added) return std::nullopt;
  const auto added_parts = split_messages_blob(*added);
  if (!added_parts) return std::nullopt;
  // The tail rows hold this encoder's bytes of their messages too.
  std::string elements;
  elements.reserve(parts->elements.size() + tail_elements.size() + added_parts->elements.size());
  elements.append(parts->elements);
  elements.append(tail_elements);
  elements.append(added_parts->elements);
  return join_messages_blob(static_cast<std::uint32_t>(n), elements);
}

PreparedCanonicalAppend CanonicalSessionStore::prepare_append(
    const base::Uuid& agent_id, std::span<const types::Message> messages,
    std::optional<std::size_t> limit) const {
  PreparedCanonicalAppend append{.agent_id = agent_id, .messages = messages, .limit = limit};
  const std::string agent = base::to_string(agent_id);
  const std::size_t cap = limit.value_or(kCanonicalMessageLimit);
  // A row this store wrote itself takes its tail row from what the store kept of it, without
  // being read: the store compares that with the row and tail under the write lock, and an
  // append worked out from a row someone else changed since is appended afresh there.
  if (auto written = known_written_row(agent)) {
    if (tail_append_by_shape(append, agent, cap, static_cast<std::int64_t>(written->row_size),
                             written->row_cursor, std::move(written->row_summary),
                             std::move(written->updated_at))) {
      return append;
    }
  }
  auto connection = checkout_reader(*pool_);
  if (!connection) return append;
  // A row whose kept tail this store knows, by the row's size and time, takes a tail row
  // without its blob being read; anything else is read whole below.
  if (auto brief = prepare_bound(connection->db(), kSelectRowShape, {agent})) {
    auto found = next_row(*brief);
    if (found && *found) {
      RowReader cells(*brief);
      const auto size = cells.integer(0);
      const bool blob = cells.integer(1) == 1;
      const auto cursor = cells.integer(2);
      auto summary = cells.optional_text(3);
      auto at = cells.text(4);
      brief->reset();
      if (!cells.error() && blob) {
        if (tail_append_by_shape(append, agent, cap, size, cursor, std::move(summary),
                                 std::move(at))) {
          return append;
        }
      }
    }
  }
  auto statement = prepare_bound(connection->db(), kSelectRow, {agent});
  if (!statement) return append;
  auto found = next_row(*statement);
  if (!found) return append;
  CanonicalSession session{.agent_id = agent_id};
  if (*found) {
    RowReader cells(*statement);
    PreparedCanonicalAppend::Row row{cells.blob(0), cells.integer(1), cells.optional_text(2),
                                     cells.text(3)};
    if (cells.error()) return append;
    statement->reset();
    // The tail as this store last wrote or read it beside this row; read only when not known.
    // A tail changed since by another writer fails the check at store time, which then
    // appends afresh.
    KnownTail shape{.row_size = row.messages.size(),
                    .row_hash = blob_hash(row.messages),
                    .updated_at = row.updated_at};
    MemoryResult<TailState> state = std::unexpected(MemoryError::serialization("unread"));
    if (auto kept = known_tail(agent, shape)) {
      state = TailState{kept->rows, kept->last, kept->count, kept->bytes};
      append.tail_last_count = kept->last_count;
      append.tail_last_bytes = kept->last_bytes;
      append.tail_ours = kept->tail_ours;
    } else {
      state = tail_state(connection->db(), agent);
      if (state) {
        shape.rows = state->rows;
        shape.last = state->last;
        shape.bytes = state->bytes;
        shape.count = state->count;
        shape.tail_ours = state->rows == 0;
        append.tail_ours = shape.tail_ours;
        remember_tail(agent, shape);
      }
    }
    if (!state) return append;
    append.tail_rows = state->rows;
    append.tail_last = state->last;
    append.tail_count = state->count;
    append.tail_bytes = state->bytes;
    append.read_hash = shape.row_hash;
    append.read_size = static_cast<std::int64_t>(row.messages.size());
    const auto parts = split_messages_blob(row.messages);
    const std::size_t n =
        parts ? std::size_t{parts->count} +
                    static_cast<std::size_t>(std::max<std::int64_t>(0, state->count)) +
                    messages.size()
              : 0;
    if (parts && row.compaction_cursor >= 0 && state->count >= 0 && n <= UINT32_MAX &&
        !folds_at(n, cap, row.compaction_cursor) && state->rows < kCanonicalTailRows) {
      // An append that folds nothing, to a row in the named form: a tail row of its own.
      bool readable = is_known(agent, row.messages, parts->count, shape.row_hash);
      if (!readable) {
        if (auto decoded = decode_messages_blob(row.messages)) {
          readable = true;
          // Remembered only as this encoder's own bytes, which a later rewrite may keep as
          // they are; other bytes are decoded and encoded again then.
          if (auto again = encode_messages_blob(*decoded); again && *again == row.messages) {
            remember_blob(agent, row.messages);
          }
        }
      }
      std::optional<std::string> added;
      if (readable) {
        append.read_count = std::int64_t{parts->count};
        remember_row_count(agent, shape, append.read_count);
        if (auto encoded = encode_messages_blob(messages)) added = std::move(*encoded);
      }
      const auto added_parts = added ? split_messages_blob(*added) : std::nullopt;
      if (added_parts && state->bytes + static_cast<std::int64_t>(added_parts->elements.size()) <=
                             kCanonicalTailBytes) {
        append.tail = PreparedCanonicalAppend::TailRow{std::string(added_parts->elements),
                                                       added_parts->count};
        append.compaction_cursor = row.compaction_cursor;
        append.compacted_summary = row.compacted_summary;
        append.read = std::move(row);
        append.updated_at = now_db_timestamp();
        append.worked_out = true;
        return append;
      }
    }
    // The row is rewritten, with the tail rows' messages.
    TailRows tail;
    if (state->rows > 0) {
      auto rows = read_tail(connection->db(), agent);
      if (!rows) return append;
      tail = std::move(*rows);
      append.tail_rows = tail.state.rows;
      append.tail_last = tail.state.last;
    }
    if (auto blob = appended_to_known(agent, row.messages, tail.elements, tail.state.count,
                                      row.compaction_cursor, messages, cap)) {
      append.blob = std::move(*blob);
      append.compaction_cursor = row.compaction_cursor;
      append.compacted_summary = row.compacted_summary;
      append.read = std::move(row);
      append.updated_at = now_db_timestamp();
      append.worked_out = true;
      remember_blob(agent, append.blob);
      return append;
    }
    // Only the named form is worked out ahead; a legacy row is rewritten at store time.
    auto decoded = decode_messages_blob(row.messages);
    if (!decoded) return append;
    session.messages = std::move(*decoded);
    if (tail.state.rows > 0) {
      auto later = tail_messages(tail);
      if (!later) return append;
      session.messages.insert(session.messages.end(), std::make_move_iterator(later->begin()),
                              std::make_move_iterator(later->end()));
    }
    session.compaction_cursor = static_cast<std::uint64_t>(row.compaction_cursor);
    session.compacted_summary = row.compacted_summary;
    append.read = std::move(row);
  }
  statement->reset();
  session.messages.insert(session.messages.end(), messages.begin(), messages.end());
  fold(session, cap);
  auto blob = encode_messages_blob(session.messages);
  if (!blob) return append;
  append.blob = std::move(*blob);
  append.compaction_cursor = static_cast<std::int64_t>(session.compaction_cursor);
  append.compacted_summary = std::move(session.compacted_summary);
  append.updated_at = now_db_timestamp();
  append.worked_out = true;
  remember_blob(agent, append.blob);
  return append;
}

MemoryResult<void> CanonicalSessionStore::store_prepared(
    const PreparedCanonicalAppend& append) const {
  if (!append.worked_out) {
    forget_written_row(append.agent_id);
    auto appended = append_canonical_session(append.agent_id, append.messages, append.limit);
    if (!appended) return std::unexpected(appended.error());
    return {};
  }
  VELMIROS_TRY(auto connection, checkout(*pool_));
  auto& db = connection.db();
  const std::string id = base::to_string(append.agent_id);
  // Inside a turn's write transaction this thread holds the write lock. A tail row over the
  // row and tail this store wrote on this connection, with nothing written since, is compared
  // with what the store kept instead of the database; asked before that is forgotten below.
  TurnWrites* group =
      append.read && append.tail && db.in_transaction() ? TurnWrites::current(*pool_) : nullptr;
  std::int64_t version = 0;
  if (group) {
    // Without the data version neither compared nor kept.
    if (const auto read = group->data_version()) {
      version = *read;
    } else {
      group = nullptr;
    }
  }
  const bool as_kept = group && written_as_kept(id, append, db, version);
  forget_written_row(id);
  std::optional<base::Transaction> transaction;
  const auto begin = [&]() -> MemoryResult<void> {
    auto begun = base::Transaction::begin(db);
    if (!begun) return std::unexpected(sqlite_failure(begun.error()));
    transaction.emplace(std::move(*begun));
    return {};
  };
  // Inside the caller's transaction a tail row over the row and tail as read is the only write:
  // a failed insert takes back only itself, so it goes in without a savepoint of its own (the
  // way afresh below begins one). Alone, the check and the insert are one transaction.
  if (!(append.read && append.tail && db.in_transaction())) VELMIROS_TRY_STATUS(begin());
  const auto commit = [&]() -> MemoryResult<void> {
    if (!transaction) return {};
    if (auto done = transaction->commit(); !done) {
      return std::unexpected(sqlite_failure(done.error()));
    }
    return {};
  };
  if (append.read) {
    // The row and its tail as they were read take the worked-out record in one statement (the
    // tail row, or the row with the tail removed); anything else is appended to afresh below.
    const auto& read = *append.read;
    if (append.tail) {
      bool as_read = as_kept;
      if (!as_read) {
        VELMIROS_TRY(auto check,
                     prepare_bound(db, kRowAndTailAsRead,
                                   {id, append.read_size, read.compaction_cursor,
                                    read.compacted_summary, read.updated_at, append.tail_last}));
        VELMIROS_TRY(bool found, next_row(check));
        as_read = found && check.column_int64(0) == 1 &&
                  check.column_int64(1) == append.tail_rows &&
                  check.column_int64(2) == append.tail_last &&
                  (append.tail_last_count < 0 || (check.column_int64(3) == append.tail_last_count &&
                                                  check.column_int64(4) == append.tail_last_bytes));
      }
      if (as_read) {
        VELMIROS_TRY_STATUS(
            write_canonical_rows(db, id, kInsertTail,
                                 {id, append.tail_last + 1, Blob{append.tail->elements},
                                  std::int64_t{append.tail->count}, append.updated_at}));
        KnownTail kept{
            .row_size = static_cast<std::size_t>(append.read_size),
            .row_hash = append.read_hash,
            .updated_at = read.updated_at,
            .rows = append.tail_rows + 1,
            .last = append.tail_last + 1,
            .bytes = append.tail_bytes + static_cast<std::int64_t>(append.tail->elements.size()),
            .count = append.tail_count + append.tail->count,
            .last_count = append.tail->count,
            .last_bytes = static_cast<std::int64_t>(append.tail->elements.size()),
            .row_count = append.read_count,
            .row_cursor = read.compaction_cursor,
            .row_summary = read.compacted_summary,
            .tail_ours = append.tail_ours};
        if (group) {
          // Kept as written on this connection while the write lock is still held; taken back
          // with the turn's rows, the kept tail is a guess again, compared with the database.
          if (const auto writes = settled_writes(canonical_row_writes(id))) {
            kept.written_on = db.serial();
            kept.written_version = version;
            kept.written_among = *writes;
          }
          group->hold_until_end({}, [known = known_, id] {
            std::lock_guard lock(known->mutex);
            if (auto found = known->tails.find(id); found != known->tails.end()) {
              found->second.written_on = 0;
            }
          });
        }
        remember_tail(id, std::move(kept));
        return commit();
      }
    } else {
      VELMIROS_TRY(auto state, tail_state(db, id));
      if (state.rows == append.tail_rows && state.last == append.tail_last) {
        VELMIROS_TRY(auto replaced,
                     replace_row_as_read(db, id,
                                         RowValues{append.blob, append.compaction_cursor,
                                                   append.compacted_summary, append.updated_at},
                                         read, state.rows > 0));
        if (replaced) return commit();
      }
    }
  } else {
    VELMIROS_TRY(auto statement, prepare_bound(db, kSelectRow, {id}));
    VELMIROS_TRY(bool found, next_row(statement));
    statement.reset();
    if (!found) {
      // Still no row: the worked-out record is the whole history (a tail without a row is
      // nobody's and goes with it).
      VELMIROS_TRY_STATUS(write_canonical_rows(db, id, kStoreCanonical,
                                               {id, Blob{append.blob}, append.compaction_cursor,
                                                append.compacted_summary, append.updated_at}));
      VELMIROS_TRY_STATUS(write_canonical_rows(db, id, kDeleteTail, {id}));
      return commit();
    }
  }
  // Written by someone else since it was read: appended to what is there now.
  if (!transaction) VELMIROS_TRY_STATUS(begin());
  VELMIROS_TRY(auto session, load_on(db, append.agent_id));
  session.messages.insert(session.messages.end(), append.messages.begin(), append.messages.end());
  fold(session, append.limit.value_or(kCanonicalMessageLimit));
  session.updated_at = now_db_timestamp();
  VELMIROS_TRY_STATUS(save_on(db, session));
  return commit();
}

MemoryResult<CanonicalContext> CanonicalSessionStore::canonical_context(
    const base::Uuid& agent_id, std::optional<std::size_t> window) const {
  VELMIROS_TRY(auto session, load_canonical_session(agent_id));
  const std::size_t w = window.value_or(kCanonicalContextWindow);
  const std::size_t start = session.messages.size() < w ? 0 : session.messages.size() - w;
  CanonicalContext context{std::move(session.compacted_summary), {}};
  context.messages.assign(
      std::make_move_iterator(session.messages.begin() + static_cast<std::ptrdiff_t>(start)),
      std::make_move_iterator(session.messages.end()));
  return context;
}

// The summary changes only when the row is rewritten: tail rows never hold one.
MemoryResult<std::optional<std::string>> CanonicalSessionStore::canonical_summary(
    const base::Uuid& agent_id) const {
  VELMIROS_TRY(auto connection, checkout(*pool_));
  VELMIROS_TRY(auto statement,
               prepare_bound(connection.db(),
                             "SELECT compacted_summary FROM canonical_sessions WHERE agent_id = ?1",
                             {base::to_string(agent_id)}));
  VELMIROS_TRY(bool found, next_row(statement));
  if (!found) return std::optional<std::string>{};
  RowReader cells(statement);
  auto summary = cells.optional_text(0);
  if (cells.error()) return std::unexpected(*cells.error());
  return summary;
}

MemoryResult<void> CanonicalSessionStore::store_canonical_compaction(
    const base::Uuid& agent_id, std::string summary, std::vector<types::Message> messages) const {
  forget_written_row(agent_id);
  auto stored = read_modify_write(*pool_, agent_id, [&](CanonicalSession& session) {
    session.compacted_summary = std::move(summary);
    session.messages = std::move(messages);
    session.compaction_cursor = 0;
    session.updated_at = now_db_timestamp();
  });
  if (!stored) return std::unexpected(stored.error());
  return {};
}

PreparedCanonicalCompaction CanonicalSessionStore::prepare_compaction(
    const base::Uuid& agent_id, std::string summary, std::span<const types::Message> messages,
    std::string_view readable_blob, std::shared_ptr<const std::string> messages_blob) const {
  PreparedCanonicalCompaction prepared{
      .agent_id = agent_id, .summary = std::move(summary), .messages = messages};
  const std::string agent = base::to_string(agent_id);
  // A row this store wrote itself, with a tail that went in through it, is taken as the store
  // kept them, unread (as an append takes its tail row): the store compares the row's shape
  // and the tail with the database under the write lock, and stores the compaction afresh
  // when another writer changed them.
  if (auto written = known_written_row(agent); written && written->tail_ours &&
                                               written->rows >= 0 && written->count >= 0 &&
                                               written->bytes >= 0) {
    prepared.read =
        PreparedCanonicalAppend::Row{.messages = {},
                                     .compaction_cursor = written->row_cursor,
                                     .compacted_summary = std::move(written->row_summary),
                                     .updated_at = std::move(written->updated_at)};
    prepared.read_size = written->row_size;
    prepared.read_by_shape = true;
    prepared.tail_rows = written->rows;
    prepared.tail_last = written->last;
    prepared.tail_count = written->count;
    prepared.tail_bytes = written->bytes;
    prepared.read_hash = written->row_hash;
  } else if (!read_for_compaction(prepared, agent, readable_blob)) {
    return prepared;
  }
  if (!messages_blob) {
    auto blob = encode_messages_blob(messages);
    if (!blob) return prepared;
    messages_blob = std::make_shared<const std::string>(std::move(*blob));
  }
  const auto parts = split_messages_blob(*messages_blob);
  if (!parts) return prepared;
  prepared.blob_hash = blob_hash(*messages_blob);
  prepared.blob_count = parts->count;
  prepared.blob = std::move(messages_blob);
  prepared.worked_out = true;
  return prepared;
}

bool CanonicalSessionStore::read_for_compaction(PreparedCanonicalCompaction& prepared,
                                                const std::string& agent,
                                                std::string_view readable_blob) const {
  auto connection = checkout(*pool_);
  if (!connection) return false;
  auto& db = connection->db();
  auto statement = prepare_bound(db, kSelectRow, {agent});
  if (!statement) return false;
  auto found = next_row(*statement);
  if (!found) return false;
  if (!*found) return true;
  RowReader cells(*statement);
  PreparedCanonicalAppend::Row row{cells.blob(0), cells.integer(1), cells.optional_text(2),
                                   cells.text(3)};
  if (cells.error()) return false;
  statement->reset();
  // The store reads the whole history before replacing it and refuses one it cannot read;
  // the same reads here, so that only a row changed since is read again at store time.
  // Only the named form is checked ahead: a legacy row is rewritten at store time.
  const auto parts = split_messages_blob(row.messages);
  if (!parts) return false;
  const std::size_t hash = blob_hash(row.messages);
  if (!is_known(agent, row.messages, parts->count, hash) && !decode_messages_blob(row.messages)) {
    return false;
  }
  // A tail this store wrote beside the row reads: it is not read. The store compares its
  // rows, last number, messages and bytes with the database under the write lock, and
  // stores the compaction afresh (reading everything) when another writer changed them.
  const auto kept = known_tail(
      agent,
      KnownTail{.row_size = row.messages.size(), .row_hash = hash, .updated_at = row.updated_at});
  if (kept && kept->tail_ours && kept->rows >= 0 && kept->count >= 0 && kept->bytes >= 0) {
    prepared.tail_rows = kept->rows;
    prepared.tail_last = kept->last;
    prepared.tail_count = kept->count;
    prepared.tail_bytes = kept->bytes;
    prepared.read_hash = hash;
  } else {
    auto tail = read_tail(db, agent);
    if (!tail) return false;
    if (tail->state.rows > 0 && !ends_readable_blob(readable_blob, *tail) &&
        !tail_messages(*tail)) {
      return false;
    }
    prepared.tail_rows = tail->state.rows;
    prepared.tail_last = tail->state.last;
  }
  prepared.read_size = row.messages.size();
  prepared.read = std::move(row);
  return true;
}

MemoryResult<void> CanonicalSessionStore::store_prepared_compaction(
    const PreparedCanonicalCompaction& prepared, FailedSave failed) const {
  const auto afresh = [&] {
    return store_canonical_compaction(
        prepared.agent_id, prepared.summary,
        std::vector<types::Message>(prepared.messages.begin(), prepared.messages.end()));
  };
  if (!prepared.worked_out) {
    forget_written_row(prepared.agent_id);
    return afresh();
  }
  VELMIROS_TRY(auto connection, checkout(*pool_));
  auto& db = connection.db();
  const std::string id = base::to_string(prepared.agent_id);
  // Inside a turn's write transaction this thread holds the write lock: a tail the store wrote
  // on this connection, with nothing written since, is the one the compaction was worked out
  // from, and it is not counted again. Asked before that is forgotten below.
  bool tail_as_kept = false;
  TurnWrites* group = db.in_transaction() ? TurnWrites::current(*pool_) : nullptr;
  if (prepared.read && prepared.tail_count >= 0 && group) {
    if (const auto version = group->data_version()) {
      tail_as_kept = tail_written_as_kept(id, prepared, db, *version);
    }
  }
  forget_written_row(id);
  std::optional<base::Transaction> transaction;
  if (failed == FailedSave::TakesBackItself || !db.in_transaction()) {
    auto begun = base::Transaction::begin(db);
    if (!begun) return std::unexpected(sqlite_failure(begun.error()));
    transaction.emplace(std::move(*begun));
  }
  const std::string now = now_db_timestamp();
  bool stored = false;
  bool as_prepared = false;  // the row holds this encoder's blob of the messages, no tail rows
  if (prepared.read) {
    const auto& read = *prepared.read;
    TailState state{prepared.tail_rows, prepared.tail_last, prepared.tail_count,
                    prepared.tail_bytes};
    if (!tail_as_kept) {
      VELMIROS_TRY(state, tail_state(db, id));
    }
    if (state.rows == prepared.tail_rows && state.last == prepared.tail_last &&
        (prepared.tail_count < 0 ||
         (state.count == prepared.tail_count && state.bytes == prepared.tail_bytes))) {
      VELMIROS_TRY(auto replaced,
                   replace_row_as_read(db, id, RowValues{*prepared.blob, 0, prepared.summary, now},
                                       read, state.rows > 0,
                                       prepared.read_by_shape
                                           ? std::optional<std::size_t>(prepared.read_size)
                                           : std::nullopt));
      if (replaced) {
        stored = true;
        as_prepared = true;
      }
    }
  } else {
    VELMIROS_TRY(auto statement, prepare_bound(db, kSelectRow, {id}));
    VELMIROS_TRY(bool found, next_row(statement));
    statement.reset();
    if (!found) {
      // Still no row: the record is the whole history (a tail without a row goes with it).
      VELMIROS_TRY_STATUS(
          write_canonical_rows(db, id, kStoreCanonical,
                               {id, Blob{*prepared.blob}, std::int64_t{0}, prepared.summary, now}));
      VELMIROS_TRY_STATUS(write_canonical_rows(db, id, kDeleteTail, {id}));
      stored = true;
      as_prepared = true;
    }
  }
  if (!stored) {
    // Written by someone else since it was read: read again and replaced, in this transaction.
    VELMIROS_TRY(auto session, load_on(db, prepared.agent_id));
    session.compacted_summary = prepared.summary;
    session.messages.assign(prepared.messages.begin(), prepared.messages.end());
    session.compaction_cursor = 0;
    session.updated_at = now_db_timestamp();
    VELMIROS_TRY_STATUS(save_on(db, session));
  }
  if (transaction) {
    if (auto done = transaction->commit(); !done) {
      return std::unexpected(sqlite_failure(done.error()));
    }
  }
  if (as_prepared) {
    // The next turn's append takes a tail row by the row's size and time, without reading
    // the blob back and decoding it to see that it reads.
    remember_blob(id, KnownBlob{prepared.blob->size(), prepared.blob_hash, prepared.blob_count});
    remember_tail(id, KnownTail{.row_size = prepared.blob->size(),
                                .row_hash = prepared.blob_hash,
                                .updated_at = now,
                                .row_count = static_cast<std::int64_t>(prepared.messages.size()),
                                .row_cursor = 0,
                                .row_summary = prepared.summary,
                                .tail_ours = true});
  }
  return {};
}

MemoryResult<void> CanonicalSessionStore::delete_canonical_session(
    const base::Uuid& agent_id) const {
  forget_written_row(agent_id);
  VELMIROS_TRY(auto connection, checkout(*pool_));
  auto transaction = base::Transaction::begin(connection.db());
  if (!transaction) return std::unexpected(sqlite_failure(transaction.error()));
  const std::string agent = base::to_string(agent_id);
  VELMIROS_TRY_STATUS(write_canonical_rows(
      connection.db(), agent, "DELETE FROM canonical_sessions WHERE agent_id = ?1", {agent}));
  VELMIROS_TRY_STATUS(write_canonical_rows(connection.db(), agent, kDeleteTail, {agent}));
  if (auto done = transaction->commit(); !done)
    return std::unexpected(sqlite_failure(done.error()));
  return {};
}

MemoryResult<void> create_canonical_tails(base::Database& db) {
  if (auto made = db.exec(
          "CREATE TABLE IF NOT EXISTS canonical_session_tail ( agent_id TEXT NOT NULL, seq "
          "INTEGER NOT NULL, messages BLOB NOT NULL, message_count INTEGER NOT NULL, updated_at "
          "TEXT NOT NULL, PRIMARY KEY (agent_id, seq) ) WITHOUT ROWID");
      !made) {
    return std::unexpected(sqlite_failure(made.error()));
  }
  return {};
}

MemoryResult<std::size_t> fold_canonical_tails(base::Database& db) {
  auto transaction = base::Transaction::begin(db);
  if (!transaction) return std::unexpected(sqlite_failure(transaction.error()));
  std::vector<std::string> agents;
  {
    VELMIROS_TRY(auto statement,
                 prepare_bound(db, "SELECT DISTINCT agent_id FROM canonical_session_tail"));
    while (true) {
      VELMIROS_TRY(bool found, next_row(statement));
      if (!found) break;
      VELMIROS_TRY(auto agent, cell_text(statement, 0));
      agents.push_back(std::move(agent));
    }
  }
  std::size_t folded = 0;
  for (const auto& agent : agents) {
    VELMIROS_TRY(
        auto statement,
        prepare_bound(db, "SELECT 1 FROM canonical_sessions WHERE agent_id = ?1", {agent}));
    VELMIROS_TRY(bool has_row, next_row(statement));
    statement.reset();
    auto id = base::parse_uuid(agent);
    if (!has_row || !id) {
      logger().warn("Dropped canonical session messages kept for an agent without a history",
                    {{"agent_id", agent}});
      VELMIROS_TRY_STATUS(write_canonical_rows(db, agent, kDeleteTail, {agent}));
      continue;
    }
    auto session = load_on(db, *id);
    if (!session) {
      logger().warn("Kept canonical session messages of a history that cannot be read",
                    {{"agent_id", agent}, {"error", session.error().text()}});
      continue;
    }
    VELMIROS_TRY_STATUS(save_on(db, *session));
    ++folded;
  }
  if (auto done = transaction->commit(); !done)
    return std::unexpected(sqlite_failure(done.error()));
  return folded;
}

MemoryResult<std::size_t> fold_canonical_tails(ConnectionPool& pool) {
  VELMIROS_TRY(auto connection, checkout_writer(pool));
  return fold_canonical_tails(connection.db());
}

}  // namespace velmiros::memory
