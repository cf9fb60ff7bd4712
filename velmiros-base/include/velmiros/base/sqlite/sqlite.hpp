// A thin RAII layer over SQLite: a connection, prepared statements and a transaction guard.
// SQL text is always fixed by the program; values from outside go in through bindings only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace velmiros::base {

struct SqliteError {
  int code = 0;         // SQLite's extended result code
  std::string message;  // SQLite's own text, e.g. "UNIQUE constraint failed: agents.name"

  int primary_code() const { return code & 0xFF; }
  bool is_constraint() const { return primary_code() == 19; }
  bool is_busy() const { return primary_code() == 5 || primary_code() == 6; }
  std::string text() const { return message; }
};

template <class T>
using SqliteResult = std::expected<T, SqliteError>;

// The storage class of one cell of a result row.
enum class ColumnType { Integer, Float, Text, Blob, Null };

// "Integer", "Real", "Text", "Blob", "Null": how column type mismatches name the class.
std::string_view column_type_name(ColumnType type);

struct OpenOptions {
  bool read_only = false;
  bool create = true;  // create the file when missing (ignored when read_only)
};

class Statement;
// The writers of one database file in this process (see Database::wait_for_writers).
class WriteLockSignal;
std::shared_ptr<WriteLockSignal> make_write_lock_signal();
// The log's growth, in frames, at which the writers sharing a signal checkpoint it: four times
// SQLite's own auto-checkpoint. A checkpoint copies each page once however often the commits
// since wrote it, and syncs both files; many agents' turns write the same leaves of the same
// tables over and over, so a checkpoint of a longer stretch copies fewer pages a commit, with a
// quarter of the syncs.
inline constexpr int kLogFramesPerCheckpoint = 4000;
// Makes a thread of the caller checkpoint for the writers sharing `signal`: a commit that
// leaves a log of kLogFramesPerCheckpoint frames (and each commit that finds it as many frames
// longer than at the last ask) then asks for a checkpoint instead of running one itself.
// Blocks until one is asked for (true) or `stop` is requested (false); a request made while a
// checkpoint runs is kept for the next call.
bool wait_for_checkpoint_request(WriteLockSignal& signal, std::stop_token stop);
// How many connections sharing `signal` wait for their turn to write now.
std::size_t waiting_writers(WriteLockSignal& signal);
// The write-ahead log's length in frames at the last commit of a connection sharing `signal`.
int committed_log_frames(WriteLockSignal& signal);
// The compiled statements a connection keeps for reuse (see Database::prepare), and those it
// keeps of one text.
struct StatementCache;
struct StatementCacheEntry;

// A consistent copy of the database file `source` (read-only, its write-ahead log included) in
// a new file `target`, taken with SQLite's online backup while other connections keep writing;
// a busy source is retried for up to `busy_timeout_ms`. An existing target is replaced.
SqliteResult<void> backup_database(const std::filesystem::path& source,
                                   const std::filesystem::path& target, int busy_timeout_ms = 5000);

class Database {
 public:
  // Opens a database file, or an in-memory one for ":memory:". File names are never read as
  // URIs.
  static SqliteResult<Database> open(const std::filesystem::path& path, OpenOptions options = {});

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs SQL text written in the program (schema, migrations); may hold several statements.
  SqliteResult<void> exec(std::string_view fixed_sql);
  // PRAGMA name = value. Both must be plain words or numbers ("journal_mode", "WAL", "5000").
  SqliteResult<void> set_pragma(std::string_view name, std::string_view value);
  // The first column of the first row of PRAGMA name, as text.
  SqliteResult<std::string> pragma_value(std::string_view name);
  // busy_timeout, foreign_keys=ON and, for files, journal_mode=WAL with synchronous=NORMAL, as
  // every store sets them.
  SqliteResult<void> apply_standard_pragmas(int busy_timeout_ms = 5000);
  // BEGIN IMMEDIATE of a connection whose busy time-out is `limit`: the connections sharing
  // `signal` take turns for the write lock in the order they asked, each transaction's end
  // handing the turn to the next (one waiter woken, no retries), instead of sleeping in
  // SQLite's steps of up to 100 ms; writers outside the turns (other processes, statements
  // outside a transaction) are waited for by trying again every few ms. The whole wait gives up
  // after `limit` as SQLite's busy time-out does. A committed write-ahead log is checkpointed at
  // 1,000 pages, as SQLite's default does, and again each time it has grown by 1,000 pages
  // since. Other statements keep SQLite's own busy time-out.
  void wait_for_writers(std::shared_ptr<WriteLockSignal> signal, std::chrono::milliseconds limit);
  // BEGIN IMMEDIATE, with the wait above when it was set up.
  SqliteResult<void> begin_immediate();
  // Takes this connection's turn among the writers now (waiting as begin_immediate does, the
  // same error when the limit passes) and keeps it past the end of its transactions until
  // release_write_turn: for a holder that lets go of locks of its own after the commit, so that
  // the next writer is let in only then. Nothing without wait_for_writers.
  SqliteResult<void> hold_write_turn();
  // Lets the turn go, at once or when the transaction in progress ends.
  void release_write_turn();
  // A passive checkpoint of the write-ahead log: what no reader still needs is copied into
  // the database file. Gives the log's length in frames (0 without a log).
  SqliteResult<int> checkpoint();
  // The checkpoint a thread of its own runs for the writers sharing this connection's signal
  // (see wait_for_writers). SQLite begins the log again from its start only for a write
  // transaction that began once the log was wholly copied, and writers that come one after the
  // other commit during every checkpoint, so the log would grow for as long as they go on. A
  // log found `restart_frames` long or longer is copied a second time with the writers held
  // back (hold_write_turn), so that the next one begins it again; not when the first copy left
  // nothing behind and nobody committed since, as the next writer begins it again anyway.
  enum class LogCheckpoint { Copied, CopiedWithTheWritersHeld };
  SqliteResult<LogCheckpoint> checkpoint_for_writers(int restart_frames);
  // Room at the end of the write-ahead log for what the writers sharing this connection's
  // signal (see wait_for_writers) commit next: zeros past the log file's end, until it holds
  // `frames` frames more than the log their last commit left. Appended to the file a piece at a
  // time, without taking the writers' turn or any lock of the database, so that no writer waits
  // for its turn behind the room: a piece lands past every byte written before it, and the
  // frames written after it go where the log's frames end, into the room. A piece begins only
  // while no writer holds or waits for its turn: one that finds it taken looks again a little
  // later, for up to 50 ms in all, then ends the room with what was made so far. A commit into
  // that room writes over pages the system already holds instead of growing the file, which
  // costs the committer new pages and their blocks while it holds the write lock; SQLite reads
  // a log only up to its last valid frame, and zeros are never one. Nothing for a connection
  // without a log or without wait_for_writers.
  SqliteResult<void> make_log_room(int frames);
  // Inside a transaction (BEGIN ... not yet committed or rolled back).
  bool in_transaction() const;

  // A statement of one SQL text. A connection keeps the statements it compiled: the next prepare
  // of the same text reuses one that is not in use, reset and without bindings.
  SqliteResult<Statement> prepare(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  sqlite3* handle() const { return db_; }
  // A number no other connection opened by this process has: tells this connection from one
  // opened later at the same address.
  std::uint64_t serial() const { return serial_; }

 private:
  explicit Database(sqlite3* db);
  void close();
  // Lets the next writer in once this connection's transaction has ended and nobody keeps it.
  void end_write_turn_if_done();
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
  std::shared_ptr<struct BusyWait> busy_;
  std::uint64_t serial_ = 0;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // The highest parameter index of the statement (?1 ... ?N).
  int parameter_count() const;

  // Parameter indexes start at 1; names include their prefix (":name", "@name", "$name").
  SqliteResult<void> bind_int64(int index, std::int64_t value);
  SqliteResult<void> bind_double(int index, double value);
  SqliteResult<void> bind_text(int index, std::string_view value);
  SqliteResult<void> bind_blob(int index, std::string_view bytes);
  SqliteResult<void> bind_null(int index);
  // A blob or a text bound without a copy: the bytes must stay valid and unchanged for as long
  // as the statement holds the binding (until it is bound again, its bindings cleared, or it is
  // gone).
  SqliteResult<void> bind_blob_borrowed(int index, std::string_view bytes);
  SqliteResult<void> bind_text_borrowed(int index, std::string_view value);
  SqliteResult<void> bind_int64(std::string_view name, std::int64_t value);
  SqliteResult<void> bind_double(std::string_view name, double value);
  SqliteResult<void> bind_text(std::string_view name, std::string_view value);
  SqliteResult<void> bind_blob(std::string_view name, std::string_view bytes);
  SqliteResult<void> bind_null(std::string_view name);

  // true: a row is ready for the column getters; false: the statement has finished.
  SqliteResult<bool> step();
  // Steps until the statement finishes, for statements whose rows are not wanted.
  SqliteResult<void> run();
  // Makes the statement ready to run again; bindings are kept until clear_bindings.
  void reset();
  void clear_bindings();

  // Column indexes start at 0.
  int column_count() const;
  std::string column_name(int index) const;
  bool column_is_null(int index) const;
  ColumnType column_type(int index) const;
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  std::string column_text(int index) const;
  std::string column_blob(int index) const;
  // The bytes of a cell without a copy, valid until the next step or reset of the statement.
  std::string_view column_blob_view(int index) const;
  // A text cell as UTF-8 without a copy (converted in place in a UTF-16 database), valid as long
  // as column_blob_view's bytes.
  std::string_view column_text_view(int index) const;
  std::optional<std::string> column_optional_text(int index) const;
  std::optional<std::int64_t> column_optional_int64(int index) const;

 private:
  friend class Database;
  Statement(sqlite3_stmt* stmt, sqlite3* db, std::weak_ptr<StatementCache> cache,
            StatementCacheEntry* entry)
      : stmt_(stmt), db_(db), cache_(std::move(cache)), entry_(entry) {}
  SqliteResult<int> index_of(std::string_view name) const;
  SqliteResult<void> check(int rc) const;
  // Back to the connection's cache, or finalized when the connection is gone or keeps enough.
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  std::weak_ptr<StatementCache> cache_;
  // The cache's entry of this statement's text, when known: it goes back there without the
  // text being looked up again. Null: found by its text.
  StatementCacheEntry* entry_ = nullptr;
};

// BEGIN IMMEDIATE on creation; ROLLBACK on destruction unless commit() succeeded. On a
// connection already inside a transaction it is a savepoint of that one: its commit releases
// the savepoint (the outer transaction commits it), its rollback undoes only its own changes.
class Transaction {
 public:
  static SqliteResult<Transaction> begin(Database& db);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  SqliteResult<void> commit();
  SqliteResult<void> rollback();

 private:
  Transaction(Database& db, bool nested) : db_(&db), nested_(nested) {}
  Database* db_;
  bool nested_ = false;
  bool open_ = true;
};

}  // namespace velmiros::base
