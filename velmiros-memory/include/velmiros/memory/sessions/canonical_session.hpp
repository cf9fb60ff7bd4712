// Canonical sessions: one cross-channel history per agent in `canonical_sessions`, with a
// running summary of the messages folded out of it. Appends and compaction stores read and
// rewrite the row inside one write transaction, so concurrent appends never lose messages.
// A turn's append that folds nothing into the summary goes into a small row of
// `canonical_session_tail` instead of a rewrite of the whole row: the agent's history is the
// row's messages followed by its tail rows' (the last tail row's time being the record's), and
// every reader here reads them together. The next rewrite of the row (a fold into the summary,
// a compaction, a plain append or save, the tail grown past its bounds) takes the tail rows in
// and removes them in its transaction; so do the start and a clean stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velmiros/base/uuid.hpp"
#include "velmiros/memory/db/connection_pool.hpp"
#include "velmiros/memory/db/failed_save.hpp"
#include "velmiros/memory/memory_error.hpp"
#include "velmiros/types/messages/message.hpp"

namespace velmiros::base {
class Database;
}

namespace velmiros::memory {

struct CanonicalSession {
  base::Uuid agent_id;
  std::vector<types::Message> messages;
  std::uint64_t compaction_cursor = 0;  // messages before it count as summarised
  std::optional<std::string> compacted_summary;
  std::string updated_at;  // RFC 3339 text, stored as given
};

struct CanonicalContext {
  std::optional<std::string> summary;
  std::vector<types::Message> messages;  // the latest, oldest first
};

inline constexpr std::size_t kCanonicalMessageLimit = 100;
inline constexpr std::size_t kCanonicalKeptAfterFold = 50;
inline constexpr std::size_t kCanonicalContextWindow = 50;
inline constexpr std::size_t kSummaryLineBytes = 200;
inline constexpr std::size_t kSummaryBytes = 4000;
// At most this many tail rows per agent, of at most this many message bytes in all; an append
// past either rewrites the row.
inline constexpr std::int64_t kCanonicalTailRows = 32;
inline constexpr std::int64_t kCanonicalTailBytes = 256 * 1024;

// The plain text of a message: its text, or the texts of its text blocks joined without a
// separator.
std::string message_plain_text(const types::Message& message);

// An append worked out before the write lock is taken: the row as it was read, and the record
// and blob that replace it. See CanonicalSessionStore::prepare_append.
struct PreparedCanonicalAppend {
  base::Uuid agent_id;
  std::span<const types::Message> messages;  // the caller's, alive until the append is stored
  std::optional<std::size_t> limit;
  struct Row {
    std::string messages;
    std::int64_t compaction_cursor = 0;
    std::optional<std::string> compacted_summary;
    std::string updated_at;
  };
  bool worked_out = false;  // false: the whole append is done at store time
  std::optional<Row> read;  // the row it was worked out from; nullopt: there was none
  // The agent's tail rows as read with `read`: how many, and the last one's number.
  std::int64_t tail_rows = 0;
  std::int64_t tail_last = 0;
  // Their messages and message bytes, the last row's (-1: not to be checked at store time, the
  // tail having been read), and the hash of the row's blob as read.
  std::int64_t tail_count = 0;
  std::int64_t tail_bytes = 0;
  std::int64_t tail_last_count = -1;
  std::int64_t tail_last_bytes = -1;
  std::size_t read_hash = 0;
  // Whether every tail row as read went in through this store (see KnownTail::tail_ours).
  bool tail_ours = false;
  // The row's blob as read: its size, and its message count when it reads in the named form
  // (-1 when not known). An append worked out from the tail kept beside a row of that size
  // and time leaves `read->messages` empty: the row's bytes were not read.
  std::int64_t read_size = 0;
  std::int64_t read_count = -1;
  // Set when the append goes into a tail row of its own (numbered tail_last + 1): the new
  // messages' bytes as elements of a blob; the row stays as read and `blob` is empty.
  struct TailRow {
    std::string elements;
    std::uint32_t count = 0;
  };
  std::optional<TailRow> tail;
  std::int64_t compaction_cursor = 0;  // the record to store
  std::optional<std::string> compacted_summary;
  std::string updated_at;
  std::string blob;
};

// A compaction's record worked out before the write lock: the row it replaces as read (found
// readable then, as the compaction's store requires) and the blob of the retained messages.
// See CanonicalSessionStore::prepare_compaction.
struct PreparedCanonicalCompaction {
  base::Uuid agent_id;
  std::string summary;
  std::span<const types::Message> messages;  // the caller's, alive until it is stored
  bool worked_out = false;  // false: the whole compaction's store is done at store time
  std::optional<PreparedCanonicalAppend::Row> read;  // nullopt: there was no row
  // The size of the row's blob as read. A row this store wrote itself is taken as the store
  // kept it, its bytes unread (`read->messages` is then empty): the store compares the row's
  // shape (its blob's size and type, cursor, summary and time) with the database instead.
  std::size_t read_size = 0;
  bool read_by_shape = false;
  std::int64_t tail_rows = 0;  // the agent's tail rows as read: how many, the last number
  std::int64_t tail_last = 0;
  // Their messages and bytes, when the tail was taken as this store kept it instead of being
  // read (-1: read, not compared at store time).
  std::int64_t tail_count = -1;
  std::int64_t tail_bytes = -1;
  std::size_t read_hash = 0;                // of the row's blob as read
  std::shared_ptr<const std::string> blob;  // set when worked out
  // The blob's hash and message count, for what the store remembers of the row it writes:
  // worked out here, so that the write lock is not held while the blob is hashed.
  std::size_t blob_hash = 0;
  std::uint32_t blob_count = 0;
};

// The tail rows' table, made on open when missing; it changes no table of the schema, so the
// stored version stays.
MemoryResult<void> create_canonical_tails(base::Database& db);
// Every agent's tail rows taken into its row (the messages appended, the last tail row's time
// as the row's) and removed, in one transaction; tail rows without a row are dropped with a
// warning, those of a row that cannot be read are kept. Returns how many agents' rows were
// rewritten.
MemoryResult<std::size_t> fold_canonical_tails(base::Database& db);
MemoryResult<std::size_t> fold_canonical_tails(ConnectionPool& pool);

class CanonicalSessionStore {
 public:
  explicit CanonicalSessionStore(std::shared_ptr<ConnectionPool> pool)
      : pool_(std::move(pool)), known_(std::make_shared<KnownRows>()) {}

  // Inserts or replaces the agent's row with the record as given.
  MemoryResult<void> save_canonical_session(const CanonicalSession& session) const;
  // The agent's canonical session; a fresh empty one (not stored) when it has none. A row in
  // the older positional form is read through the legacy reader and rewritten in the named form.
  MemoryResult<CanonicalSession> load_canonical_session(const base::Uuid& agent_id) const;
  // Appends copies of the messages; beyond `limit` messages the oldest are folded into the
  // summary so that the last 50 remain. Returns the record as stored.
  MemoryResult<CanonicalSession> append_canonical_session(
      const base::Uuid& agent_id, std::span<const types::Message> messages,
      std::optional<std::size_t> limit = std::nullopt) const;
  // The same append in two steps, so that the reading, folding and encoding happen before the
  // caller's write transaction and only the write inside it: `prepare_append` reads the row
  // (outside any transaction of the caller) and works out what replaces it; `store_prepared`
  // writes that when the row is still as it was read, and else appends afresh as
  // `append_canonical_session` does. A row that cannot be worked out ahead (a legacy form, a
  // read that fails) is appended afresh too.
  PreparedCanonicalAppend prepare_append(const base::Uuid& agent_id,
                                         std::span<const types::Message> messages,
                                         std::optional<std::size_t> limit = std::nullopt) const;
  MemoryResult<void> store_prepared(const PreparedCanonicalAppend& append) const;
  // The summary and the last `window` messages.
  MemoryResult<CanonicalContext> canonical_context(
      const base::Uuid& agent_id, std::optional<std::size_t> window = std::nullopt) const;
  // The summary alone, read without the messages (none for an agent without a row).
  MemoryResult<std::optional<std::string>> canonical_summary(const base::Uuid& agent_id) const;
  // Replaces summary and messages after a compaction.
  MemoryResult<void> store_canonical_compaction(const base::Uuid& agent_id, std::string summary,
                                                std::vector<types::Message> messages) const;
  // The same in two steps, so that the reading, the check that the row can be read and the
  // encoding happen before the caller's write transaction: `prepare_compaction` reads the row
  // (outside any transaction of the caller); `store_prepared_compaction` writes the record
  // when the row and its tail rows are still as they were read, and else stores the
  // compaction afresh as `store_canonical_compaction` does (so does a row that could not be
  // worked out ahead: a legacy form, one that cannot be read, a read that fails).
  // `readable_blob`, when given, is a messages blob known to read (a session's as it was loaded
  // or saved): tail rows whose bytes are its last elements are found readable without decoding.
  // `messages_blob`, when given, is encode_messages_blob's blob of `messages`, taken (shared)
  // instead of encoding them again.
  PreparedCanonicalCompaction prepare_compaction(
      const base::Uuid& agent_id, std::string summary, std::span<const types::Message> messages,
      std::string_view readable_blob = {},
      std::shared_ptr<const std::string> messages_blob = nullptr) const;
  MemoryResult<void> store_prepared_compaction(
      const PreparedCanonicalCompaction& prepared,
      FailedSave failed = FailedSave::TakesBackItself) const;
  // Succeeds whether or not the agent had a row.
  MemoryResult<void> delete_canonical_session(const base::Uuid& agent_id) const;

 private:
  // The blobs `prepare_append` made lately, one per agent, known by their size, hash and message
  // count. A row whose blob is one of them holds this encoder's own bytes, which decode and
  // encode again to the same bytes: an append to it that folds nothing appends the new
  // messages' bytes to the row's, without decoding the row.
  struct KnownBlob {
    std::size_t size = 0;
    std::size_t hash = 0;
    std::uint32_t count = 0;
  };
  // An agent's tail rows as this store last read or wrote them, beside the row they follow
  // (its blob's size and hash, and its time): an append to that row is worked out from them
  // without reading the tail. `store_prepared` stores it only while the row, the number of
  // tail rows, the last one's number and that row's message count and bytes are still as
  // worked out from, so a tail row another writer added, or one taken back (whoever wrote
  // the row in its place), sends it to the fresh append.
  struct KnownTail {
    std::size_t row_size = 0;
    std::size_t row_hash = 0;
    std::string updated_at;
    std::int64_t rows = 0;
    std::int64_t last = 0;
    std::int64_t bytes = 0;
    std::int64_t count = 0;
    std::int64_t last_count = -1;  // the last row's, when this store wrote it
    std::int64_t last_bytes = -1;
    // The row's message count, once its blob was seen to read in the named form; -1 before.
    std::int64_t row_count = -1;
    // The rest of the row as this store wrote it (-1: not known), with which the next append
    // is worked out without reading the row; `store_prepared` compares it with the database.
    std::int64_t row_cursor = -1;
    std::optional<std::string> row_summary;
    // Whether every one of the tail rows went in through this store, as elements of its own
    // encoder's blobs, after the row was written: such a tail reads without being read.
    bool tail_ours = false;
    // Set when this tail row went in, inside a turn's write transaction, over a row and tail
    // the store had compared with the database there: the connection (its serial), SQLite's
    // data version on it and the count of this process's writes of the agent's rows then (0: not
    // set). Taken back with that transaction. While the connection's data version and the
    // count stay the same, nobody has written the rows since, and they are as kept.
    std::uint64_t written_on = 0;
    std::int64_t written_version = 0;
    std::uint64_t written_among = 0;
  };
  struct KnownRows {
    std::mutex mutex;
    std::unordered_map<std::string, KnownBlob> blobs;
    std::unordered_map<std::string, KnownTail> tails;
  };
  // `hash`, when given, is the blob's hash worked out already.
  bool is_known(const std::string& agent, std::string_view blob, std::uint32_t count,
                std::optional<std::size_t> hash = std::nullopt) const;
  // The blob of the row's messages, then the tail rows' (`tail_elements`, `tail_count` of
  // them), then `messages`, when the row holds a known blob and the append folds nothing.
  std::optional<std::string> appended_to_known(const std::string& agent, std::string_view blob,
                                               std::string_view tail_elements,
                                               std::int64_t tail_count,
                                               std::int64_t compaction_cursor,
                                               std::span<const types::Message> messages,
                                               std::size_t limit) const;
  void remember_blob(const std::string& agent, std::string_view blob) const;
  void remember_blob(const std::string& agent, KnownBlob known) const;
  void remember_tail(const std::string& agent, KnownTail tail) const;
  // The tail kept for the agent while its row is the one given (size, hash and time), if any.
  std::optional<KnownTail> known_tail(const std::string& agent, const KnownTail& row) const;
  // The same by the row's size and time alone, when its message count is known.
  std::optional<KnownTail> known_tail_by_shape(const std::string& agent, std::size_t row_size,
                                               const std::string& updated_at) const;
  // The kept tail of a row this store wrote itself, when it knows the whole row.
  std::optional<KnownTail> known_written_row(const std::string& agent) const;
  // Before any write of the agent's row: what the store kept of the row is its own again only
  // once a write that remembers it has gone in, so that a row written otherwise is read again.
  void forget_written_row(const base::Uuid& agent_id) const;
  // The same by the id text the caller has already made.
  void forget_written_row(const std::string& agent) const;
  // Whether the agent's kept tail is the database's on `db`, and the one `append` was worked
  // out from: set as above, on this connection, with nothing written since. Asked only under
  // the write lock, inside the transaction that writes the append.
  bool written_as_kept(const std::string& agent, const PreparedCanonicalAppend& append,
                       const base::Database& db, std::int64_t version) const;
  // prepare_compaction's read of the row and its tail, into `prepared`: false when the
  // compaction cannot be worked out ahead (nothing read into it then is to be used).
  bool read_for_compaction(PreparedCanonicalCompaction& prepared, const std::string& agent,
                           std::string_view readable_blob) const;
  // The same for the tail a compaction was worked out from (taken as kept, not read).
  bool tail_written_as_kept(const std::string& agent, const PreparedCanonicalCompaction& prepared,
                            const base::Database& db, std::int64_t version) const;
  // What both ask: the agent's kept tail was set on `db` at `version`, with no other canonical
  // write of the agent since, and `same` holds of it (called under the kept rows' lock).
  template <typename Same>
  bool kept_written_on(const std::string& agent, const base::Database& db, std::int64_t version,
                       const Same& same) const;
  // Notes the count of the row the agent's kept tail follows (size, hash and time as given).
  void remember_row_count(const std::string& agent, const KnownTail& row, std::int64_t count) const;
  // Makes `append` an append that folds nothing into a tail row of its own, worked out from the
  // kept tail of a row read without its blob; false, with `append` as it was, when it cannot be
  // (the row is read whole then).
  bool tail_append_by_shape(PreparedCanonicalAppend& append, const std::string& agent,
                            std::size_t cap, std::int64_t size, std::int64_t compaction_cursor,
                            std::optional<std::string> compacted_summary,
                            std::string updated_at) const;

  std::shared_ptr<ConnectionPool> pool_;
  std::shared_ptr<KnownRows> known_;
};

}  // namespace velmiros::memory
