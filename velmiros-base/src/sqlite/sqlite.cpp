// The SQLite wrapper; every failure carries SQLite's own message and extended code.
#include "velmiros/base/sqlite/sqlite.hpp"

#include <sqlite3.h>

#include "sqlite_log_writes.hpp"
#include "velmiros/base/concurrency/fifo_mutex.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace velmiros::base {
namespace {

// SQLite counts every allocation of every connection under one process-wide mutex unless told
// not to; with many agents' turns on as many threads that mutex is where they queue. Nothing
// here reads those counts. The setting must come before SQLite's first use, hence at load time
// (later it is refused and changes nothing).
[[maybe_unused]] const bool kAllocationCountsOff = [] {
  return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
}();

// A savepoint keeps the old content of the pages it changes in a statement journal. SQLite's own
// holds it in memory in pieces of about 1 KiB (some five allocations per journalled page, freed
// at each commit) and, given a positive size, moves it to a temporary file once it outgrows that
// size, which SQLite (3.40) answered with "database or disk is full" for any size from 256 KiB
// up. A size of 0 has SQLite open every statement journal through the file layer from the start,
// never moving one, and the layer holds it in memory in large pieces that are used again
// (sqlite_statement_journal.cpp). The setting must come before SQLite's first use, as the one
// above.
constexpr int kStatementJournalThroughFileLayer = 0;
[[maybe_unused]] const bool kStatementJournalsKept = [] {
  return sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kStatementJournalThroughFileLayer) ==
         SQLITE_OK;
}();

SqliteError error_of(sqlite3* db, int rc) {
  if (db != nullptr && sqlite3_errcode(db) != SQLITE_OK) {
    return SqliteError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
  }
  return SqliteError{rc, sqlite3_errstr(rc)};
}

bool is_pragma_word(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

}  // namespace

class WriteLockSignal {
 public:
  // The writers of this process take their turn here, in the order they came, before they ask
  // SQLite for the write lock: each commit lets exactly the next one in, instead of every
  // waiter waking and trying again.
  FifoMutex turns;

  void committed() {
    {
      std::lock_guard lock(mutex_);
      ++generation_;
    }
    changed_.notify_all();
  }
  // Until a commit after `seen`, or `most` has passed.
  void wait(std::uint64_t seen, std::chrono::steady_clock::duration most) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, most, [&] { return generation_ != seen; });
  }
  std::uint64_t generation() {
    std::lock_guard lock(mutex_);
    return generation_;
  }

  // The log's size in frames at the last commit.
  int log_frames() const { return last_pages_.load(std::memory_order_relaxed); }

  // false: nobody checkpoints for the writers, the committer does it itself.
  bool ask_for_checkpoint() {
    {
      std::lock_guard lock(mutex_);
      if (!checkpointer_) return false;
      checkpoint_asked_ = true;
    }
    checkpoint_wanted_.notify_one();
    return true;
  }
  // Whether a commit that leaves a log of `pages` frames asks for a checkpoint: once the log
  // holds `at_least` frames, and again each time it has grown by as many since the last ask
  // (or was begun again from its start). Asked at every commit instead, a checkpoint runs
  // after another while writers keep the log from being begun again, copying the pages
  // written over and over (the last leaves of tables and indexes) each time, with two syncs.
  bool checkpoint_due(int pages, int at_least) {
    const int before = last_pages_.exchange(pages, std::memory_order_relaxed);
    if (pages < before) asked_at_.store(0, std::memory_order_relaxed);
    if (pages < at_least) return false;
    int asked = asked_at_.load(std::memory_order_relaxed);
    while (asked == 0 || pages - asked >= at_least) {
      if (asked_at_.compare_exchange_weak(asked, pages, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  bool wait_for_checkpoint_request(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    checkpointer_ = true;
    if (!checkpoint_wanted_.wait(lock, stop, [&] { return checkpoint_asked_; })) {
      checkpointer_ = false;
      return false;
    }
    checkpoint_asked_ = false;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;
  std::condition_variable_any checkpoint_wanted_;
  bool checkpointer_ = false;
  bool checkpoint_asked_ = false;
  // The log's size at the last commit, and at the last ask for a checkpoint (0: none since the
  // log was begun).
  std::atomic<int> last_pages_ = 0;
  std::atomic<int> asked_at_ = 0;
};

bool wait_for_checkpoint_request(WriteLockSignal& signal, std::stop_token stop) {
  return signal.wait_for_checkpoint_request(std::move(stop));
}

std::size_t waiting_writers(WriteLockSignal& signal) {
  return signal.turns.queued();
}

int committed_log_frames(WriteLockSignal& signal) {
  return signal.log_frames();
}

std::shared_ptr<WriteLockSignal> make_write_lock_signal() {
  return std::make_shared<WriteLockSignal>();
}

struct BusyWait {
  std::shared_ptr<WriteLockSignal> signal;
  std::chrono::milliseconds limit;
  std::chrono::steady_clock::time_point since;
  std::uint64_t seen = 0;
  // This connection's turn among the writers, from BEGIN IMMEDIATE until its transaction has
  // ended (and no one keeps it longer).
  std::optional<FifoMutex::Guard> turn;
  bool kept = false;
};

namespace {

int wait_while_busy(void* data, int count) {
  auto& wait = *static_cast<BusyWait*>(data);
  const auto now = std::chrono::steady_clock::now();
  // The wait began with the writers' turn (see Database::begin_immediate).
  if (count == 0) wait.seen = wait.signal->generation();
  const auto deadline = wait.since + wait.limit;
  if (now >= deadline) return 0;
  // A commit in this process wakes the wait at once; anything else (another process, a
  // rollback) is seen by the next try.
  const std::chrono::steady_clock::duration poll =
      count < 20 ? std::chrono::milliseconds(1) : std::chrono::milliseconds(5);
  wait.signal->wait(wait.seen, std::min(poll, deadline - now));
  wait.seen = wait.signal->generation();
  return 1;
}

int after_commit(void* data, sqlite3* db, const char* name, int pages) {
  // Called once the commit is done and its write lock released.
  auto& signal = *static_cast<BusyWait*>(data)->signal;
  signal.committed();
  // A checkpoint syncs the files: a thread of its own does it, one at a time, when the log has
  // grown enough (see WriteLockSignal::checkpoint_due).
  if (signal.checkpoint_due(pages, kLogFramesPerCheckpoint) && !signal.ask_for_checkpoint()) {
    // A checkpoint refused now (a reader in the way) is asked for again by a later commit.
    (void)sqlite3_wal_checkpoint(db, name);
  }
  return SQLITE_OK;
}

}  // namespace

// Idle compiled statements by their SQL text. Bounded: a connection that meets many texts
// finalizes what does not fit.
struct StatementCacheEntry {
  std::vector<sqlite3_stmt*> statements;
};

// An entry, once made, stays until the cache is gone (finalize_all empties it): a statement
// taken from the cache holds its entry while the cache lives.
struct StatementCache {
  using Idle = std::map<std::string, StatementCacheEntry, std::less<>>;
  static constexpr std::size_t kMaxIdle = 128;
  // Where a text was found last: a statement's text is mostly a constant of the program, asked
  // for from the same address each time (and SQLite keeps one copy per statement), so the entry
  // found there before is tried, with one comparison of the texts, before the map is searched.
  // The comparison keeps the answer right for an address that held another text before (a
  // string built anew).
  static constexpr std::size_t kPlaces = 256;
  struct Place {
    const char* text = nullptr;
    Idle::iterator entry;
  };

  ~StatementCache() { finalize_all(); }
  std::mutex mutex;
  Idle idle;
  std::size_t count = 0;
  std::array<Place, kPlaces> places{};

  static Place& place_of(std::array<Place, kPlaces>& places, const char* text) {
    const auto address = reinterpret_cast<std::uintptr_t>(text);
    return places[((address >> 4) ^ (address >> 12)) % kPlaces];
  }
  // The entry of `sql`, or idle.end().
  Idle::iterator find(std::string_view sql) {
    Place& place = place_of(places, sql.data());
    if (place.text != nullptr && place.text == sql.data() && place.entry->first == sql) {
      return place.entry;
    }
    auto it = idle.find(sql);
    if (it != idle.end()) place = Place{sql.data(), it};
    return it;
  }
  // The same for a text that ends with a zero (a statement's own).
  Idle::iterator find(const char* sql) {
    Place& place = place_of(places, sql);
    if (place.text != nullptr && place.text == sql) {
      const std::string& key = place.entry->first;
      // Compared up to the first zero of either text, so nothing past a shorter one is read.
      if (std::strncmp(key.c_str(), sql, key.size()) == 0 && sql[key.size()] == '\0') {
        return place.entry;
      }
    }
    auto it = idle.find(std::string_view(sql));
    if (it != idle.end()) place = Place{sql, it};
    return it;
  }

  // The entry of `sql` (null when the text has none yet) and a kept statement of it, if any.
  struct Taken {
    StatementCacheEntry* entry = nullptr;
    sqlite3_stmt* stmt = nullptr;
  };
  Taken take(std::string_view sql) {
    std::lock_guard lock(mutex);
    auto it = find(sql);
    if (it == idle.end()) return {};
    StatementCacheEntry& entry = it->second;
    if (entry.statements.empty()) return {&entry, nullptr};
    sqlite3_stmt* stmt = entry.statements.back();
    entry.statements.pop_back();
    --count;
    return {&entry, stmt};
  }
  // `entry`: the statement's own (its text the key), or null to find it by the text.
  // false: not kept, the caller finalizes.
  bool give(sqlite3_stmt* stmt, StatementCacheEntry* entry) {
    std::lock_guard lock(mutex);
    if (count >= kMaxIdle) return false;
    if (entry == nullptr) {
      const char* sql = sqlite3_sql(stmt);
      if (sql == nullptr) return false;
      // Found by the text in place: a key is made only for a text not seen before.
      auto it = find(sql);
      if (it == idle.end()) {
        it = idle.emplace(sql, StatementCacheEntry()).first;
        place_of(places, sql) = Place{sql, it};
      }
      entry = &it->second;
    }
    entry->statements.push_back(stmt);
    ++count;
    return true;
  }
  void finalize_all() {
    std::lock_guard lock(mutex);
    for (auto& [sql, entry] : idle) {
      for (sqlite3_stmt* stmt : entry.statements) sqlite3_finalize(stmt);
      entry.statements.clear();
    }
    count = 0;
  }
};

std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer:
      return "Integer";
    case ColumnType::Float:
      return "Real";
    case ColumnType::Text:
      return "Text";
    case ColumnType::Blob:
      return "Blob";
    case ColumnType::Null:
      return "Null";
  }
  return "Null";
}

SqliteResult<Database> Database::open(const std::filesystem::path& path, OpenOptions options) {
  const int access = options.read_only
                         ? SQLITE_OPEN_READONLY
                         : SQLITE_OPEN_READWRITE | (options.create ? SQLITE_OPEN_CREATE : 0);
  // Without SQLite's own lock around each call of the connection (about 1,900 lock pairs a
  // turn): every connection here is used by one thread at a time. The pool hands each to one
  // caller, the stores that keep one serialise their calls under a lock of their own, and the
  // checkpoint threads open connections of their own. sqlite3_interrupt stays safe from any
  // thread.
  const int flags = access | SQLITE_OPEN_NOMUTEX;
  // SQLite may be built to read "file:" names as URIs (with options such as mode=); a relative
  // name of that shape is made to look like the plain path it is.
  std::string name = path.string();
  if (name.starts_with("file:")) name = "./" + name;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, sqlite_detail::gathered_log_vfs());
  if (rc != SQLITE_OK) {
    SqliteError error = db != nullptr
                            ? SqliteError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)}
                            : SqliteError{rc, sqlite3_errstr(rc)};
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  // A REAL read as text keeps the 15 significant digits it always had ("0.899999976158142"):
  // SQLite 3.52 began to write 17, which would change stored texts and API answers.
  (void)sqlite3_db_config(db, SQLITE_DBCONFIG_FP_DIGITS, 15, nullptr);
  return Database(db);
}

SqliteResult<void> backup_database(const std::filesystem::path& source,
                                   const std::filesystem::path& target, int busy_timeout_ms) {
  auto from = Database::open(source, {.read_only = true});
  if (!from) return std::unexpected(from.error());
  std::error_code ec;
  std::filesystem::remove(target, ec);
  auto to = Database::open(target, {.read_only = false, .create = true});
  if (!to) return std::unexpected(to.error());
  sqlite3_busy_timeout(from->handle(), busy_timeout_ms);
  sqlite3_backup* backup = sqlite3_backup_init(to->handle(), "main", from->handle(), "main");
  if (backup == nullptr) {
    return std::unexpected(
        SqliteError{sqlite3_extended_errcode(to->handle()), sqlite3_errmsg(to->handle())});
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
  int rc = SQLITE_OK;
  while (true) {
    rc = sqlite3_backup_step(backup, 256);
    if (rc == SQLITE_DONE) break;
    if (rc == SQLITE_OK) continue;
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && std::chrono::steady_clock::now() < deadline) {
      sqlite3_sleep(25);
      continue;
    }
    break;
  }
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return std::unexpected(SqliteError{rc, sqlite3_errstr(rc)});
  return {};
}

Database::Database(sqlite3* db) : db_(db), cache_(std::make_shared<StatementCache>()) {
  static std::atomic<std::uint64_t> opened = 0;
  serial_ = ++opened;
}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      busy_(std::move(other.busy_)),
      serial_(std::exchange(other.serial_, 0)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    busy_ = std::move(other.busy_);
    serial_ = std::exchange(other.serial_, 0);
  }
  return *this;
}

Database::~Database() {
  close();
}

void Database::close() {
  // Statements still in use are finalized by their owners; the connection closes after them.
  if (cache_) cache_->finalize_all();
  cache_.reset();
  if (busy_ && db_ != nullptr) {
    // The hook's state goes with this object; a connection kept open by a statement still in
    // use must not call into it.
    sqlite3_wal_hook(db_, nullptr, nullptr);
  }
  busy_.reset();
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

namespace {

// The transaction statements every store runs, several times a turn and some while holding the
// write lock (the savepoint of each turn's rows in a group among them): compiled once per
// connection and kept with its other statements.
bool is_transaction_control(std::string_view sql) {
  static constexpr std::string_view kTexts[] = {"BEGIN IMMEDIATE",
                                                "BEGIN DEFERRED",
                                                "BEGIN",
                                                "COMMIT",
                                                "ROLLBACK",
                                                "SAVEPOINT velmiros_nested",
                                                "RELEASE velmiros_nested",
                                                "SAVEPOINT turn_rows",
                                                "RELEASE turn_rows"};
  return std::ranges::find(kTexts, sql) != std::end(kTexts);
}

}  // namespace

SqliteResult<void> Database::exec(std::string_view fixed_sql) {
  if (cache_ && is_transaction_control(fixed_sql)) {
    auto statement = prepare(fixed_sql);
    if (!statement) return std::unexpected(statement.error());
    auto done = statement->run();
    statement->reset();
    end_write_turn_if_done();
    return done;
  }
  std::string sql(fixed_sql);
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

SqliteResult<void> Database::set_pragma(std::string_view name, std::string_view value) {
  if (!is_pragma_word(name) || !is_pragma_word(value)) {
    return std::unexpected(SqliteError{SQLITE_MISUSE, "pragma name and value must be plain words"});
  }
  std::string sql = "PRAGMA " + std::string(name) + " = " + std::string(value);
  // Some pragmas (journal_mode) answer with a row; stepping through it runs them.
  auto statement = prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  return statement->run();
}

SqliteResult<std::string> Database::pragma_value(std::string_view name) {
  if (!is_pragma_word(name)) {
    return std::unexpected(SqliteError{SQLITE_MISUSE, "pragma name must be a plain word"});
  }
  auto statement = prepare("PRAGMA " + std::string(name));
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  return *row ? statement->column_text(0) : std::string();
}

SqliteResult<void> Database::apply_standard_pragmas(int busy_timeout_ms) {
  // The time-out first: the first switch of a file to WAL takes an exclusive lock.
  int rc = sqlite3_busy_timeout(db_, busy_timeout_ms);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  if (auto done = set_pragma("foreign_keys", "ON"); !done) return done;
  const char* file = sqlite3_db_filename(db_, "main");
  if (file != nullptr && *file != '\0') {
    if (auto done = set_pragma("journal_mode", "WAL"); !done) return done;
    // In WAL mode a commit is in the log before COMMIT returns, so a killed process loses
    // nothing it committed and no crash leaves the file corrupt; only the log is synced, at
    // checkpoints, so a power loss may take back the commits since the last one.
    if (auto done = set_pragma("synchronous", "NORMAL"); !done) return done;
  }
  return {};
}

void Database::wait_for_writers(std::shared_ptr<WriteLockSignal> signal,
                                std::chrono::milliseconds limit) {
  auto wait = std::make_shared<BusyWait>();
  wait->signal = std::move(signal);
  wait->limit = limit;
  sqlite3_wal_hook(db_, after_commit, wait.get());
  busy_ = std::move(wait);
}

SqliteResult<void> Database::hold_write_turn() {
  if (!busy_) return {};
  if (!busy_->turn) {
    auto turn = busy_->signal->turns.lock(busy_->limit);
    // What SQLite answers a writer that waited its whole busy time-out.
    if (!turn) return std::unexpected(SqliteError{SQLITE_BUSY, sqlite3_errstr(SQLITE_BUSY)});
    busy_->turn.emplace(std::move(*turn));
  }
  busy_->kept = true;
  return {};
}

void Database::release_write_turn() {
  if (!busy_) return;
  busy_->kept = false;
  end_write_turn_if_done();
}

SqliteResult<void> Database::begin_immediate() {
  if (!busy_) return exec("BEGIN IMMEDIATE");
  BusyWait& wait = *busy_;
  wait.since = std::chrono::steady_clock::now();
  if (!wait.turn) {
    if (auto taken = hold_write_turn(); !taken) return taken;
    wait.kept = false;
  }
  // Only writers outside the turns (another process, a statement outside a transaction) can
  // hold the lock now; the rest of the limit is waited for them.
  sqlite3_busy_handler(db_, wait_while_busy, busy_.get());
  auto begun = exec("BEGIN IMMEDIATE");
  // Back to SQLite's own wait for every other statement.
  sqlite3_busy_timeout(db_, static_cast<int>(wait.limit.count()));
  return begun;
}

void Database::end_write_turn_if_done() {
  if (busy_ && busy_->turn && !busy_->kept && sqlite3_get_autocommit(db_) != 0) {
    // Emptied before the next writer is let in, who may be handed this connection.
    auto done = std::exchange(busy_->turn, std::nullopt);
  }
}

SqliteResult<int> Database::checkpoint() {
  int frames = 0;
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return std::max(frames, 0);
}

SqliteResult<Database::LogCheckpoint> Database::checkpoint_for_writers(int restart_frames) {
  int frames = 0;
  int copied = 0;
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  if (!busy_) return LogCheckpoint::Copied;
  // The log's length at the last commit: longer than the checkpoint's when a writer committed
  // while it copied. A commit whose hook has not run yet is not seen; its frames are then copied
  // by the checkpoint its writers ask for next.
  const int committed = busy_->signal->log_frames();
  const bool nothing_left = copied >= frames && committed <= frames;
  if (frames >= restart_frames && !nothing_left && hold_write_turn()) {
    // Busy or failed, the log stays as it is; the next checkpoint past the length tries again.
    auto again = checkpoint();
    release_write_turn();
    if (!again) return std::unexpected(again.error());
    return LogCheckpoint::CopiedWithTheWritersHeld;
  }
  return LogCheckpoint::Copied;
}

SqliteResult<void> Database::make_log_room(int frames) {
  // The zeros of one write: about what the file layer writes of a commit in one call. The pages
  // the system keeps for a file come in pieces as large as the writes that made them, and a
  // commit writes over few large ones faster than over many small ones (over 16 KiB pieces, its
  // write took half as long again).
  constexpr std::int64_t kRoomPerWrite = 128 << 10;
  constexpr std::int64_t kLogHeaderSize = 32;
  constexpr std::int64_t kFrameHeaderSize = 24;
  if (!busy_) return {};
  auto page_size = pragma_value("page_size");
  if (!page_size) return std::unexpected(page_size.error());
  std::int64_t page = 0;
  const auto parsed =
      std::from_chars(page_size->data(), page_size->data() + page_size->size(), page);
  if (parsed.ec != std::errc() || page <= 0) return {};
  const std::int64_t up_to = kLogHeaderSize + (std::int64_t{busy_->signal->log_frames()} + frames) *
                                                  (kFrameHeaderSize + page);
  // A database in memory has no file, hence no log.
  const char* name = sqlite3_db_filename(db_, "main");
  if (name == nullptr || *name == '\0') return {};
  // Appended by a descriptor of its own, without the writers' turn or any lock of the database:
  // each write lands where the file ends when the system makes it, and a writer's frames only
  // ever go where the log's frames end, at or before the file's end, so no byte a writer wrote
  // is written over, whenever it writes. SQLite holds no lock on its log file, so closing this
  // descriptor lets go of none. A missing file is no log.
  const int log = ::open(sqlite3_filename_wal(name), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (log < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(SqliteError{SQLITE_IOERR_WRITE, sqlite3_errstr(SQLITE_IOERR_WRITE)});
  }
  // Never written, yet not const: the program's zeroed data takes no page of its file.
  static char zeros[kRoomPerWrite];
  // The system lets one write of a file in at a time, so a commit's write of the log waits for
  // a write of zeros in progress. A write begins only while no writer holds or waits for its
  // turn, and a writer coming meanwhile takes its turn at once and writes its commit only after
  // its statements, once the zeros are in; a turn taken is looked at again a little later, for
  // up to 50 ms in all. Writers that keep the turn taken throughout grow the log as they would
  // anyway.
  constexpr auto kLookAgain = std::chrono::microseconds(250);
  constexpr auto kMostLooking = std::chrono::milliseconds(50);
  const auto looking_until = std::chrono::steady_clock::now() + kMostLooking;
  bool written = true;
  struct stat file {};
  while (written && ::fstat(log, &file) == 0 && file.st_size < up_to) {
    if (!busy_->signal->turns.idle()) {
      if (std::chrono::steady_clock::now() >= looking_until) break;
      std::this_thread::sleep_for(kLookAgain);
      continue;
    }
    const auto amount = static_cast<std::size_t>(std::min(up_to - file.st_size, kRoomPerWrite));
    written = ::write(log, zeros, amount) >= 0 || errno == EINTR;
  }
  (void)::close(log);  // a descriptor of our own, opened only for the writes above
  if (!written) {
    return std::unexpected(SqliteError{SQLITE_IOERR_WRITE, sqlite3_errstr(SQLITE_IOERR_WRITE)});
  }
  return {};
}

bool Database::in_transaction() const {
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

SqliteResult<Statement> Database::prepare(std::string_view sql) {
  StatementCache::Taken taken;
  if (cache_) {
    taken = cache_->take(sql);
    if (taken.stmt != nullptr) return Statement(taken.stmt, db_, cache_, taken.entry);
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  // A statement the cache keeps is made outside the connection's lookaside memory, which then
  // stays free for what each run of a statement allocates (its cursors, its values).
  const unsigned int kept = cache_ ? SQLITE_PREPARE_PERSISTENT : 0;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), kept, &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  if (stmt == nullptr) return std::unexpected(SqliteError{SQLITE_MISUSE, "empty SQL statement"});
  // Only a text that is one whole statement is found again under its own text.
  const bool whole =
      tail == nullptr ||
      std::string_view(tail, sql.data() + sql.size() - tail).find_first_not_of(" \t\r\n;") ==
          std::string_view::npos;
  const bool same_text =
      whole && sqlite3_sql(stmt) != nullptr && std::string_view(sqlite3_sql(stmt)) == sql;
  // A text with an entry already goes back to it: the entry's key is this same text.
  if (!same_text) return Statement(stmt, db_, std::weak_ptr<StatementCache>(), nullptr);
  return Statement(stmt, db_, cache_, taken.entry);
}

std::int64_t Database::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

std::int64_t Database::changes() const {
  return sqlite3_changes64(db_);
}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(other.db_),
      cache_(std::move(other.cache_)),
      entry_(std::exchange(other.entry_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    entry_ = std::exchange(other.entry_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  release();
}

void Statement::release() {
  if (stmt_ == nullptr) return;
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  if (auto cache = cache_.lock()) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (cache->give(stmt, std::exchange(entry_, nullptr))) return;
  }
  sqlite3_finalize(stmt);
}

SqliteResult<void> Statement::check(int rc) const {
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

SqliteResult<int> Statement::index_of(std::string_view name) const {
  int index = sqlite3_bind_parameter_index(stmt_, std::string(name).c_str());
  if (index == 0) {
    return std::unexpected(SqliteError{SQLITE_RANGE, "no parameter named " + std::string(name)});
  }
  return index;
}

int Statement::parameter_count() const {
  return sqlite3_bind_parameter_count(stmt_);
}

SqliteResult<void> Statement::bind_int64(int index, std::int64_t value) {
  return check(sqlite3_bind_int64(stmt_, index, value));
}

SqliteResult<void> Statement::bind_double(int index, double value) {
  return check(sqlite3_bind_double(stmt_, index, value));
}

SqliteResult<void> Statement::bind_text(int index, std::string_view value) {
  return check(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

SqliteResult<void> Statement::bind_blob(int index, std::string_view bytes) {
  return check(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

SqliteResult<void> Statement::bind_blob_borrowed(int index, std::string_view bytes) {
  return check(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_STATIC));
}

SqliteResult<void> Statement::bind_text_borrowed(int index, std::string_view value) {
  return check(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8));
}

SqliteResult<void> Statement::bind_null(int index) {
  return check(sqlite3_bind_null(stmt_, index));
}

#define VELMIROS_BIND_BY_NAME(method, Type)                                 \
  SqliteResult<void> Statement::method(std::string_view name, Type value) { \
    auto index = index_of(name);                                            \
    if (!index) return std::unexpected(index.error());                      \
    return method(*index, value);                                           \
  }
VELMIROS_BIND_BY_NAME(bind_int64, std::int64_t)
VELMIROS_BIND_BY_NAME(bind_double, double)
VELMIROS_BIND_BY_NAME(bind_text, std::string_view)
VELMIROS_BIND_BY_NAME(bind_blob, std::string_view)
#undef VELMIROS_BIND_BY_NAME

SqliteResult<void> Statement::bind_null(std::string_view name) {
  auto index = index_of(name);
  if (!index) return std::unexpected(index.error());
  return bind_null(*index);
}

SqliteResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  SqliteError error = error_of(db_, rc);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(error));
}

SqliteResult<void> Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
}

void Statement::clear_bindings() {
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? name : "";
}

bool Statement::column_is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Float;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

std::int64_t Statement::column_int64(int index) const {
  return sqlite3_column_int64(stmt_, index);
}

double Statement::column_double(int index) const {
  return sqlite3_column_double(stmt_, index);
}

std::string Statement::column_text(int index) const {
  const auto* text = sqlite3_column_text(stmt_, index);
  int size = sqlite3_column_bytes(stmt_, index);
  return text != nullptr ? std::string(reinterpret_cast<const char*>(text), size) : std::string();
}

std::string Statement::column_blob(int index) const {
  const void* blob = sqlite3_column_blob(stmt_, index);
  int size = sqlite3_column_bytes(stmt_, index);
  return blob != nullptr ? std::string(static_cast<const char*>(blob), size) : std::string();
}

std::string_view Statement::column_blob_view(int index) const {
  const void* blob = sqlite3_column_blob(stmt_, index);
  int size = sqlite3_column_bytes(stmt_, index);
  return blob != nullptr ? std::string_view(static_cast<const char*>(blob), size)
                         : std::string_view();
}

std::string_view Statement::column_text_view(int index) const {
  const auto* text = sqlite3_column_text(stmt_, index);
  int size = sqlite3_column_bytes(stmt_, index);
  return text != nullptr ? std::string_view(reinterpret_cast<const char*>(text), size)
                         : std::string_view();
}

std::optional<std::string> Statement::column_optional_text(int index) const {
  if (column_is_null(index)) return std::nullopt;
  return column_text(index);
}

std::optional<std::int64_t> Statement::column_optional_int64(int index) const {
  if (column_is_null(index)) return std::nullopt;
  return column_int64(index);
}

namespace {
constexpr std::string_view kSavepointRollback =
    "ROLLBACK TO velmiros_nested; RELEASE velmiros_nested";
}  // namespace

SqliteResult<Transaction> Transaction::begin(Database& db) {
  const bool nested = db.in_transaction();
  if (auto done = nested ? db.exec("SAVEPOINT velmiros_nested") : db.begin_immediate(); !done) {
    return std::unexpected(done.error());
  }
  return Transaction(db, nested);
}

Transaction::Transaction(Transaction&& other) noexcept
    : db_(other.db_), nested_(other.nested_), open_(std::exchange(other.open_, false)) {}

Transaction::~Transaction() {
  // A destructor cannot report; a failed ROLLBACK means SQLite has ended the transaction itself.
  if (open_) (void)db_->exec(nested_ ? kSavepointRollback : "ROLLBACK");
}

SqliteResult<void> Transaction::commit() {
  if (!open_) return std::unexpected(SqliteError{SQLITE_MISUSE, "transaction already ended"});
  auto done = db_->exec(nested_ ? "RELEASE velmiros_nested" : "COMMIT");
  // A failed COMMIT (busy) leaves the transaction open; the destructor then rolls it back.
  if (done) open_ = false;
  return done;
}

SqliteResult<void> Transaction::rollback() {
  if (!open_) return std::unexpected(SqliteError{SQLITE_MISUSE, "transaction already ended"});
  open_ = false;
  return db_->exec(nested_ ? kSavepointRollback : "ROLLBACK");
}

}  // namespace velmiros::base
