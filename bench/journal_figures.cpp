// Statement journals: the base library's, held by its file layer in large pieces kept for the
// next journal, against SQLite's own memory journal (pieces of about 1 KiB, freed at each
// commit), which a connection with `PRAGMA temp_store = MEMORY` uses instead. Two databases of
// the same rows, both opened by the wrapper, so that only the journal differs; the transactions
// are those of the turn writer, a savepoint per turn, and one large savepoint that journals
// most of the database's pages.
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "figure_table.hpp"
#include "own_code_figures.hpp"
#include "velmiros/base/sqlite/sqlite.hpp"

namespace velmiros::bench {
namespace {

constexpr int kRounds = 7;
constexpr int kSessions = 100;
// Two messages a turn: 20,000 messages before the first transaction measured.
constexpr int kFilledTurns = 10000;
constexpr int kTurnsPerTransaction = 8;

const char* const kSchema = R"(
CREATE TABLE messages (id INTEGER PRIMARY KEY, session TEXT NOT NULL, body TEXT NOT NULL);
CREATE INDEX messages_session ON messages (session, id);
CREATE TABLE usage (id INTEGER PRIMARY KEY, agent TEXT NOT NULL, tokens INTEGER, cost REAL);
CREATE INDEX usage_agent ON usage (agent, id);
CREATE TABLE audit (seq INTEGER PRIMARY KEY, hash TEXT NOT NULL UNIQUE, detail TEXT);
CREATE TABLE counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL);
)";

// A connection and the rows a turn writes through it.
class Store {
 public:
  explicit Store(base::Database db) : db_(std::move(db)) {}

  bool fill() {
    if (!db_.exec(kSchema)) return false;
    std::mt19937 random(7);
    if (!db_.exec("BEGIN")) return false;
    for (int i = 0; i < kSessions; ++i) {
      auto counter = db_.prepare("INSERT INTO counters (name, value) VALUES (?1, 0)");
      if (!counter || !counter->bind_text(1, session(i)) || !counter->run()) return false;
    }
    for (int i = 0; i < kFilledTurns; ++i) {
      if (!turn_rows(random)) return false;
    }
    return db_.exec("COMMIT").has_value();
  }

  // One group of turns: each turn's rows in a savepoint of their own.
  bool turn_group(std::mt19937& random) {
    if (!db_.begin_immediate()) return false;
    for (int t = 0; t < kTurnsPerTransaction; ++t) {
      if (!db_.exec("SAVEPOINT turn_rows") || !turn_rows(random) ||
          !db_.exec("RELEASE turn_rows")) {
        return false;
      }
    }
    return db_.exec("COMMIT").has_value();
  }

  // One savepoint that rewrites a tenth of the messages, spread over the whole table.
  bool large_savepoint(int round) {
    if (!db_.begin_immediate() || !db_.exec("SAVEPOINT velmiros_nested")) return false;
    auto rewrite = db_.prepare("UPDATE messages SET body = body || ?1 WHERE id % 10 = ?2");
    if (!rewrite || !rewrite->bind_text(1, ".") || !rewrite->bind_int64(2, round % 10) ||
        !rewrite->run()) {
      return false;
    }
    return db_.exec("RELEASE velmiros_nested") && db_.exec("COMMIT");
  }

 private:
  static std::string session(int i) { return "session-" + std::to_string(i); }

  // A turn's rows: the question and the answer, its usage, its audit entry and a counter.
  bool turn_rows(std::mt19937& random) {
    const std::string on = session(static_cast<int>(random() % kSessions));
    auto message = db_.prepare("INSERT INTO messages (session, body) VALUES (?1, ?2)");
    if (!message) return false;
    for (int m = 0; m < 2; ++m) {
      if (!message->bind_text(1, on) || !message->bind_text(2, body_) || !message->run()) {
        return false;
      }
      message->reset();
    }
    auto usage = db_.prepare("INSERT INTO usage (agent, tokens, cost) VALUES (?1, ?2, ?3)");
    if (!usage || !usage->bind_text(1, on) || !usage->bind_int64(2, random() % 5000) ||
        !usage->bind_double(3, 0.0001) || !usage->run()) {
      return false;
    }
    auto audit = db_.prepare("INSERT INTO audit (hash, detail) VALUES (?1, ?2)");
    if (!audit || !audit->bind_text(1, std::to_string(random()) + "-" + std::to_string(++seq_)) ||
        !audit->bind_text(2, "AgentMessage") || !audit->run()) {
      return false;
    }
    auto counter = db_.prepare("UPDATE counters SET value = value + 1 WHERE name = ?1");
    return counter && counter->bind_text(1, on) && counter->run();
  }

  base::Database db_;
  std::string body_ = std::string(1500, 'm');
  std::uint64_t seq_ = 0;
};

std::optional<Store> open_store(const std::filesystem::path& file, bool sqlite_journal) {
  auto db = base::Database::open(file);
  if (!db || !db->apply_standard_pragmas()) return std::nullopt;
  if (sqlite_journal && !db->set_pragma("temp_store", "MEMORY")) return std::nullopt;
  Store store(std::move(*db));
  if (!store.fill()) return std::nullopt;
  return store;
}

// Milliseconds, p50, of `count` calls of `work`; nullopt when one fails.
template <typename Work>
std::optional<double> p50_ms(int count, Work work) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (!work(i)) return std::nullopt;
    times.push_back(ms_since(start));
  }
  return quantile(times, 0.5);
}

// Both stores, taking turns at going first; per round the p50 of each and their ratio.
template <typename Work>
void compare(Store& ours, Store& sqlite, const std::string& what, int count, Work work) {
  const Comparison lines{figure(what + ", our journals, p50", "ms"),
                         figure("  SQLite's memory journal (temp_store=MEMORY), p50", "ms"),
                         figure("  ours / SQLite's", "x")};
  if (!compare_in_turns(
          lines, kRounds, [&] { return p50_ms(count, [&](int i) { return work(ours, i); }); },
          [&] { return p50_ms(count, [&](int i) { return work(sqlite, i); }); })) {
    std::fprintf(stderr, "a statement journal transaction failed\n");
  }
}

}  // namespace

void measure_statement_journals(const std::filesystem::path& dir) {
  auto ours = open_store(dir / "journal-ours.db", false);
  auto sqlite = open_store(dir / "journal-sqlite.db", true);
  if (!ours || !sqlite) {
    std::fprintf(stderr, "the statement journal databases could not be made\n");
    return;
  }
  std::mt19937 random_ours(11), random_sqlite(11);
  compare(*ours, *sqlite, "8 turns' rows, a savepoint each", 200, [&](Store& store, int) {
    return store.turn_group(&store == &*ours ? random_ours : random_sqlite);
  });
  compare(*ours, *sqlite, "a savepoint over 4,000 rows", 5,
          [&](Store& store, int i) { return store.large_savepoint(i); });
}

}  // namespace velmiros::bench
