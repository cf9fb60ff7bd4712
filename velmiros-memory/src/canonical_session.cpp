// Canonical sessions on `canonical_sessions`.
#include "velmiros/memory/canonical_session.hpp"

#include "velmiros/base/log.hpp"
#include "velmiros/base/sqlite.hpp"
#include "velmiros/memory/session_encoding.hpp"
#include "velmiros/memory/sql.hpp"
#include "velmiros/memory/stored_values.hpp"
#include "velmiros/memory/substrate.hpp"
#include "velmiros/types/role_label.hpp"

namespace velmiros::memory {
namespace {

// Keeps one row per agent holding its encoded messages, a summary of older ones, a cursor and a
// timestamp. Plain changes go through `read_modify_write`, which loads, changes and saves the
// record inside one transaction. The other way to append has two steps: `prepare_append` works out
// the new row with no write transaction open, then `store_prepared` writes it if the row is still
// as it was read, and otherwise appends to what is there now. Both ways use `fold` to move old
// messages into the summary. The store also remembers a fingerprint of the blobs it prepared,
// shared by all callers under a mutex, so that a later append can extend such a blob without
// decoding it.
const base::Logger& logger() {
  static const base::Logger instance("velmiros_memory::session");
  return instance;
}

// One agent's canonical row, written whole.
constexpr const char* kStoreCanonical =
    "INSERT INTO canonical_sessions (agent_id, messages, compaction_cursor, "
    "compacted_summary, updated_at)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "             ON CONFLICT(agent_id) DO UPDATE SET messages = ?2, compaction_cursor = ?3, "
    "compacted_summary = ?4, updated_at = ?5";

// Encoding comes first, so messages that cannot be encoded leave the row untouched. The timestamp
// is written as the session carries it; a caller that changes the record sets it beforehand.
MemoryResult<void> save_on(base::Database& db, const CanonicalSession& session) {
  VELMIROS_TRY(auto blob, encode_messages_blob(session.messages));
  VELMIROS_TRY_STATUS(execute(
      db,
      kStoreCanonical,
      {base::to_string(session.agent_id), Blob{blob},
       static_cast<std::int64_t>(session.compaction_cursor), session.compacted_summary,
       session.updated_at}));
  return {};
}

// Loads on a connection the caller holds (inside its transaction, when it has one). A legacy
// blob is rewritten there at once; a failed rewrite is logged and tried again next time.
MemoryResult<CanonicalSession> load_on(base::Database& db, const base::Uuid& agent_id) {
  CanonicalSession session{.agent_id = agent_id};
  VELMIROS_TRY(auto statement,
               prepare_bound(db,
                             "SELECT messages, compaction_cursor, compacted_summary, updated_at "
                             "FROM canonical_sessions WHERE agent_id = ?1",
                             {base::to_string(agent_id)}));
  VELMIROS_TRY(bool found, next_row(statement));
  // A missing row is no error: the caller gets an empty session stamped with the current time, and
  // nothing is written for it here.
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
  // Ends the read before the same connection may rewrite this row below.
  statement.reset();

  // The named format is tried first, and the legacy decoder only sees blobs it rejects. If both
  // fail, the error reported is the legacy one.
  if (auto messages = decode_messages_blob(blob)) {
    session.messages = std::move(*messages);
    return session;
  }
  auto legacy = decode_legacy_messages_blob(blob);
  if (!legacy) {
    return std::unexpected(MemoryError::serialization(
        "canonical_sessions decode failed even with legacy fallback: " + legacy.error().message));
  }
  session.messages = std::move(*legacy);
  logger().warn(
      "Recovered legacy positional canonical_sessions blob; rewriting in named format",
      {{"agent_id", base::to_string(agent_id)}, {"message_count", session.messages.size()}});
  // The session still carries the `updated_at` read from the row, so the rewrite changes the
  // encoding and not the time of last update. The decoded messages are returned whether or not it
  // succeeds.
  if (auto rewritten = save_on(db, session); !rewritten) {
    logger().warn("Failed to rewrite recovered canonical_sessions row; will retry on next load",
                  {{"agent_id", base::to_string(agent_id)}, {"error", rewritten.error().text()}});
  }
  return session;
}

// Folds the messages before the last 50 into the summary once more than `limit` are held.
void fold(CanonicalSession& session, std::size_t limit) {
  const std::size_t n = session.messages.size();
  // The comparison keeps the unsigned subtraction from wrapping when there are fewer messages than
  // are kept. With 50 kept, 101 messages give 51 and 30 give 0.
  const std::size_t keep_from = n < kCanonicalKeptAfterFold ? 0 : n - kCanonicalKeptAfterFold;
  // Messages before the cursor are taken as already summarised, so there is work only if the kept
  // tail begins after it. With a limit of 100, 50 kept and the cursor at 0, the 101st message
  // causes 51 to be folded and 50 to stay.
  if (n <= limit || keep_from <= session.compaction_cursor) return;
  std::string summary;
  bool any_line = false;
  auto add_line = [&](std::string_view line) {
    if (any_line) summary += '\n';
    summary += line;
    any_line = true;
  };
  // The earlier summary goes first, so the text stays in time order and the trim further down
  // drops the oldest part.
  if (session.compacted_summary) add_line(*session.compacted_summary);
  for (std::size_t i = session.compaction_cursor; i < keep_from; ++i) {
    std::string text = message_plain_text(session.messages[i]);
    // A message without text, such as one made only of other block kinds, adds no line but is
    // still removed from the list below.
    if (text.empty()) continue;
    if (text.size() > kSummaryLineBytes) {
      // Steps back over UTF-8 continuation bytes so that the cut never splits a character. If a
      // three-byte character starts one byte before the limit, the cut moves to its first byte and
      // the whole character is dropped. The dots come on top of the limit.
      std::size_t cut = kSummaryLineBytes;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      text.resize(cut);
      text += "...";
    }
    add_line(std::string(types::role_label(session.messages[i].role)) + ": " + text);
  }
  if (summary.size() > kSummaryBytes) {
    // Keeps the end of the summary, the newest text. The start moves forward past continuation
    // bytes, so the result begins on a whole character and stays within `kSummaryBytes`.
    std::size_t start = summary.size() - kSummaryBytes;
    while (start < summary.size() && (static_cast<unsigned char>(summary[start]) & 0xC0) == 0x80) {
      ++start;
    }
    summary.erase(0, start);
  }
  session.compacted_summary = std::move(summary);
  // Everything before the kept tail goes, including messages the cursor had already passed. The
  // cursor counts from the start of the list, so it must return to 0 with this erase.
  session.messages.erase(session.messages.begin(),
                         session.messages.begin() + static_cast<std::ptrdiff_t>(keep_from));
  session.compaction_cursor = 0;
}

// Runs `change` on the loaded record and stores it, all inside one IMMEDIATE transaction, so
// that another writer of the same row waits instead of overwriting.
template <class Change>
MemoryResult<CanonicalSession> read_modify_write(ConnectionPool& pool, const base::Uuid& agent_id,
                                                 Change&& change) {
  // The connection is declared before the transaction and so outlives it on every return path. A
  // failed load or save returns before the commit.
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

// Joins the text blocks with nothing between them and skips the other kinds: "ab", a non-text
// block and "cd" give "abcd". The result is empty when there is no text, which `fold` relies on to
// skip the message.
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

// Replaces whatever the row holds, without comparing it with what the caller once loaded.
MemoryResult<void> CanonicalSessionStore::save_canonical_session(
    const CanonicalSession& session) const {
  VELMIROS_TRY(auto connection, checkout(*pool_));
  return save_on(connection.db(), session);
}

// This can write as well as read, because `load_on` rewrites a legacy blob when it finds one.
MemoryResult<CanonicalSession> CanonicalSessionStore::load_canonical_session(
    const base::Uuid& agent_id) const {
  VELMIROS_TRY(auto connection, checkout(*pool_));
  return load_on(connection.db(), agent_id);
}

MemoryResult<CanonicalSession> CanonicalSessionStore::append_canonical_session(
    const base::Uuid& agent_id, std::span<const types::Message> messages,
    std::optional<std::size_t> limit) const {
  return read_modify_write(*pool_, agent_id, [&](CanonicalSession& session) {
    session.messages.insert(session.messages.end(), messages.begin(), messages.end());
    // Folding follows the insert, so the new messages count towards the limit and the returned
    // record is the one that was stored.
    fold(session, limit.value_or(kCanonicalMessageLimit));
    session.updated_at = now_db_timestamp();
  });
}

namespace {

// The column order matters: the readers below pick cells by index, 0 to 3.
constexpr std::string_view kSelectRow =
    "SELECT messages, compaction_cursor, compacted_summary, updated_at "
    "FROM canonical_sessions WHERE agent_id = ?1";
// kStoreCanonical's update, only while the row holds ?6..?9 as read.
constexpr std::string_view kStoreOverRead =
    "UPDATE canonical_sessions SET messages = ?2, compaction_cursor = ?3, compacted_summary = ?4, "
    "updated_at = ?5 WHERE agent_id = ?1 AND messages = ?6 AND compaction_cursor = ?7 AND "
    "compacted_summary IS ?8 AND updated_at = ?9";


constexpr std::size_t kMaxKnownBlobs = 4'096;

// Used only for fingerprints held in memory. `std::hash` need not give the same value in another
// run of the program, so the result must not be stored.
std::size_t blob_hash(std::string_view blob) {
  return std::hash<std::string_view>{}(blob);
}

}  // namespace

// Called before the blob reaches the database. If the store then fails or another writer wins, the
// entry no longer matches the row, and the next append decodes the row in full.
void CanonicalSessionStore::remember_blob(const std::string& agent, std::string_view blob) const {
  const auto parts = split_messages_blob(blob);
  if (!parts) return;
  const KnownBlob known{blob.size(), blob_hash(blob), parts->count};
  std::lock_guard lock(known_->mutex);
  // An agent already in the map replaces its own entry and adds nothing to the size, so only a new
  // agent at the cap empties the map. The cost is one full decode for each forgotten agent's next
  // append.
  if (known_->blobs.size() >= kMaxKnownBlobs && !known_->blobs.contains(agent)) {
    known_->blobs.clear();
  }
  known_->blobs.insert_or_assign(agent, known);
}

// Builds the longer blob by joining encoded elements, without decoding the old messages. An empty
// result is not an error; it sends `prepare_append` down the full path of decoding, folding and
// encoding.
std::optional<std::string> CanonicalSessionStore::appended_to_known(
    const std::string& agent, std::string_view blob, std::int64_t compaction_cursor,
    std::span<const types::Message> messages, std::size_t limit) const {
  const auto parts = split_messages_blob(blob);
  if (!parts || compaction_cursor < 0) return std::nullopt;
  // Only an append that folds nothing (see `fold`) keeps the row's messages as they are.
  const std::size_t n = std::size_t{parts->count} + messages.size();
  const std::size_t keep_from = n < kCanonicalKeptAfterFold ? 0 : n - kCanonicalKeptAfterFold;
  // The exact opposite of the early return in `fold`, so the two must change together. With a
  // limit of 100, 50 kept and the cursor at 0, 98 stored and 2 new messages are joined, while 3
  // new ones are left to `fold`.
  if (n > limit && keep_from > static_cast<std::uint64_t>(compaction_cursor)) return std::nullopt;
  // The joined blob takes its count as 32 bits, so a larger total must not reach the cast below.
  if (n > UINT32_MAX) return std::nullopt;
  KnownBlob known;
  {
    std::lock_guard lock(known_->mutex);
    auto found = known_->blobs.find(agent);
    if (found == known_->blobs.end()) return std::nullopt;
    known = found->second;
  }
  // Hashed outside the lock, which every agent's append takes.
  if (known.size != blob.size() || known.count != parts->count || known.hash != blob_hash(blob)) {
    return std::nullopt;
  }
  // The new messages are encoded as a blob of their own, then split to get the bare elements. Its
  // count is dropped, and the total goes into the joined blob: 3 stored and 2 new give 5.
  auto added = encode_messages_blob(messages);
  if (!added) return std::nullopt;
  const auto added_parts = split_messages_blob(*added);
  if (!added_parts) return std::nullopt;
  std::string elements;
  elements.reserve(parts->elements.size() + added_parts->elements.size());
  elements.append(parts->elements);
  elements.append(added_parts->elements);
  return join_messages_blob(static_cast<std::uint32_t>(n), elements);
}

// Reports no errors itself. Any failure returns with `worked_out` still false, and
// `store_prepared` then does the whole append from the start and reports what goes wrong there.
PreparedCanonicalAppend CanonicalSessionStore::prepare_append(
    const base::Uuid& agent_id, std::span<const types::Message> messages,
    std::optional<std::size_t> limit) const {
  PreparedCanonicalAppend append{.agent_id = agent_id, .messages = messages, .limit = limit};
  auto connection = checkout(*pool_);
  if (!connection) return append;
  const std::string agent = base::to_string(agent_id);
  auto statement = prepare_bound(connection->db(), kSelectRow, {agent});
  if (!statement) return append;
  auto found = next_row(*statement);
  if (!found) return append;
  CanonicalSession session{.agent_id = agent_id};
  // Without a row the work goes on from an empty session and `read` stays empty, which tells
  // `store_prepared` that no row was seen.
  if (*found) {
    RowReader cells(*statement);
    PreparedCanonicalAppend::Row row{cells.blob(0), cells.integer(1), cells.optional_text(2),
                                     cells.text(3)};
    if (cells.error()) return append;
    statement->reset();
    if (auto blob = appended_to_known(agent, row.messages, row.compaction_cursor, messages,
                                      limit.value_or(kCanonicalMessageLimit))) {
      append.blob = std::move(*blob);
      append.compaction_cursor = row.compaction_cursor;
      append.compacted_summary = row.compacted_summary;
      // Moved only after the cursor and summary were taken from the row. It serves as the expected
      // old state when storing.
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
    session.compaction_cursor = static_cast<std::uint64_t>(row.compaction_cursor);
    session.compacted_summary = row.compacted_summary;
    append.read = std::move(row);
  }
  statement->reset();
  session.messages.insert(session.messages.end(), messages.begin(), messages.end());
  fold(session, limit.value_or(kCanonicalMessageLimit));
  auto blob = encode_messages_blob(session.messages);
  if (!blob) return append;
  append.blob = std::move(*blob);
  append.compaction_cursor = static_cast<std::int64_t>(session.compaction_cursor);
  append.compacted_summary = std::move(session.compacted_summary);
  append.updated_at = now_db_timestamp();
  // Set only once every step that can fail has succeeded, since `store_prepared` trusts the other
  // fields on this flag alone.
  append.worked_out = true;
  remember_blob(agent, append.blob);
  return append;
}

MemoryResult<void> CanonicalSessionStore::store_prepared(
    const PreparedCanonicalAppend& append) const {
  if (!append.worked_out) {
    auto appended = append_canonical_session(append.agent_id, append.messages, append.limit);
    if (!appended) return std::unexpected(appended.error());
    return {};
  }
  VELMIROS_TRY(auto connection, checkout(*pool_));
  auto& db = connection.db();
  auto transaction = base::Transaction::begin(db);
  if (!transaction) return std::unexpected(sqlite_failure(transaction.error()));
  const std::string id = base::to_string(append.agent_id);
  if (append.read) {
    // The row as it was read takes the worked-out record in one statement; any other row is
    // read again below.
    const auto& read = *append.read;
    // The comparison and the write are one statement. The summary is compared with `IS` because
    // `=` is never true for two NULLs, and a row without a summary would then never match.
    VELMIROS_TRY(auto replaced,
                 execute(db, kStoreOverRead,
                         {id, Blob{append.blob}, append.compaction_cursor,
                          append.compacted_summary, append.updated_at, Blob{read.messages},
                          read.compaction_cursor, read.compacted_summary, read.updated_at}));
    if (replaced == 1) {
      if (auto done = transaction->commit(); !done) {
        return std::unexpected(sqlite_failure(done.error()));
      }
      return {};
    }
  }
  VELMIROS_TRY(auto statement, prepare_bound(db, kSelectRow, {id}));
  VELMIROS_TRY(bool found, next_row(statement));
  // No row then and no row now counts as unchanged, which is how an agent's first append is
  // stored. A row that has appeared or vanished since does not match.
  bool unchanged = found == append.read.has_value();
  if (unchanged && found) {
    const auto& read = *append.read;
    RowReader cells(statement);
    // A cell that cannot be read counts as changed, so the row goes through `load_on`, which
    // reports the error.
    unchanged = cells.blob_view(0) == read.messages && cells.integer(1) == read.compaction_cursor &&
                cells.optional_text(2) == read.compacted_summary &&
                cells.text(3) == read.updated_at && !cells.error();
  }
  statement.reset();
  if (unchanged) {
    VELMIROS_TRY_STATUS(execute(
        db,
        kStoreCanonical,
        {id, Blob{append.blob}, append.compaction_cursor, append.compacted_summary,
         append.updated_at}));
  } else {
    // Written by someone else since it was read: appended to what is there now.
    VELMIROS_TRY(auto session, load_on(db, append.agent_id));
    session.messages.insert(session.messages.end(), append.messages.begin(),
                            append.messages.end());
    // The prepared blob is not used here. The row may hold a different number of messages now, so
    // folding is decided afresh.
    fold(session, append.limit.value_or(kCanonicalMessageLimit));
    session.updated_at = now_db_timestamp();
    VELMIROS_TRY_STATUS(save_on(db, session));
  }
  if (auto done = transaction->commit(); !done) return std::unexpected(sqlite_failure(done.error()));
  return {};
}

MemoryResult<CanonicalContext> CanonicalSessionStore::canonical_context(
    const base::Uuid& agent_id, std::optional<std::size_t> window) const {
  VELMIROS_TRY(auto session, load_canonical_session(agent_id));
  const std::size_t w = window.value_or(kCanonicalContextWindow);
  // A window larger than the list gives all of it, and a window of 0 gives no messages. With 120
  // messages and a window of 50, the context starts at index 70.
  const std::size_t start = session.messages.size() < w ? 0 : session.messages.size() - w;
  CanonicalContext context{std::move(session.compacted_summary), {}};
  context.messages.assign(
      std::make_move_iterator(session.messages.begin() + static_cast<std::ptrdiff_t>(start)),
      std::make_move_iterator(session.messages.end()));
  return context;
}

// Reads the one column without decoding the messages, so it works even on a row whose blob cannot
// be decoded. A missing row and a row without a summary both give an empty optional.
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

// Summary and messages are both replaced, but the old row is still loaded first, so one that
// cannot be decoded makes this fail instead of being overwritten. The cursor returns to 0 because
// it referred to the old list.
MemoryResult<void> CanonicalSessionStore::store_canonical_compaction(
    const base::Uuid& agent_id, std::string summary, std::vector<types::Message> messages) const {
  auto stored = read_modify_write(*pool_, agent_id, [&](CanonicalSession& session) {
    session.compacted_summary = std::move(summary);
    session.messages = std::move(messages);
    session.compaction_cursor = 0;
    session.updated_at = now_db_timestamp();
  });
  if (!stored) return std::unexpected(stored.error());
  return {};
}

// Deleting an absent row succeeds. The remembered fingerprint stays, which does no harm: it is
// only consulted for a row just read and must match that row's blob.
MemoryResult<void> CanonicalSessionStore::delete_canonical_session(
    const base::Uuid& agent_id) const {
  VELMIROS_TRY(auto connection, checkout(*pool_));
  VELMIROS_TRY_STATUS(execute(connection.db(), "DELETE FROM canonical_sessions WHERE agent_id = ?1",
                              {base::to_string(agent_id)}));
  return {};
}

}  // namespace velmiros::memory
