// Statement journals held in memory, in large pieces that the next journal takes over.
//
// A savepoint, and a statement that may fail halfway inside a transaction, keeps the old content
// of each page it changes in a statement journal, which lasts until its transaction ends.
// SQLite's own journal in memory holds its content in pieces of about 1 KiB (some five
// allocations per journalled page, all freed at each commit), and its journal that moves to a
// file once it outgrows a set size failed the savepoint with "database or disk is full" for large
// sizes (SQLite 3.40: the move writes pieces of that size, one call each, and SQLite's file layer
// writes at most 128 KiB - 1 bytes in one call). SQLite is therefore told to open every statement
// journal through the file layer (a spill size of 0, see sqlite.cpp), and the layer opens it
// here: a file in memory of 64 KiB pieces, which at its close go back, with the list that holds
// them, to a small store where the next journal finds them. A turn's journals allocate nothing
// once the store holds enough; a journal has no size limit but the memory's.
//
// The file answers as a file on a disk would: bytes read back as written at any offset, a hole
// reads as zeros, a read past the end fills zeros and says it was short, a truncation to a larger
// size adds zeros.
#include "sqlite_statement_journal.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace velmiros::base::sqlite_detail {
namespace {

constexpr std::size_t kPieceSize = 64u << 10;
// The store keeps at most this many pieces of one journal and this many journals' lists (so
// never more than 16 MiB), whatever journals came before: a journal lasts one transaction and
// few databases are written at the same moment.
constexpr std::size_t kKeptPiecesPerJournal = 16;
constexpr std::size_t kKeptJournals = 16;
// What a file on the disk answers (SQLite's default sector).
constexpr int kSectorSize = 4096;

using Pieces = std::vector<std::unique_ptr<char[]>>;

struct Journal {
  sqlite3_file base;  // first: what SQLite sees
  Pieces* pieces;     // null until the first write
  sqlite3_int64 size;
};

struct Store {
  std::mutex mutex;
  std::vector<std::unique_ptr<Pieces>> kept;
};

// Never destroyed: a connection may still write while the program exits. Its room is made at
// once, so that giving pieces back (from SQLite's close, which cannot take an exception) never
// allocates.
Store& store() {
  static auto* kept = [] {
    auto* made = new Store();
    made->kept.reserve(kKeptJournals);
    return made;
  }();
  return *kept;
}

std::unique_ptr<Pieces> take_pieces() {
  auto& from = store();
  {
    std::lock_guard lock(from.mutex);
    if (!from.kept.empty()) {
      auto pieces = std::move(from.kept.back());
      from.kept.pop_back();
      return pieces;
    }
  }
  return std::make_unique<Pieces>();
}

void give_pieces(std::unique_ptr<Pieces> pieces) {
  if (pieces->size() > kKeptPiecesPerJournal) pieces->resize(kKeptPiecesPerJournal);
  auto& to = store();
  std::lock_guard lock(to.mutex);
  if (to.kept.size() < kKeptJournals) to.kept.push_back(std::move(pieces));
}

Journal& journal(sqlite3_file* file) {
  return *reinterpret_cast<Journal*>(file);
}

// Pieces enough for `end` bytes; throws std::bad_alloc.
void hold(Journal& j, sqlite3_int64 end) {
  if (j.pieces == nullptr) j.pieces = take_pieces().release();
  const auto needed = (static_cast<std::size_t>(end) + kPieceSize - 1) / kPieceSize;
  while (j.pieces->size() < needed) {
    j.pieces->push_back(std::make_unique_for_overwrite<char[]>(kPieceSize));
  }
}

// Calls `each(address, bytes)` for the held stretch [offset, offset + amount), piece by piece.
template <typename Each>
void for_each_stretch(Journal& j, sqlite3_int64 offset, std::size_t amount, Each each) {
  auto at = static_cast<std::size_t>(offset);
  while (amount > 0) {
    const std::size_t within = at % kPieceSize;
    const std::size_t n = std::min(amount, kPieceSize - within);
    each((*j.pieces)[at / kPieceSize].get() + within, n);
    at += n;
    amount -= n;
  }
}

void zero(Journal& j, sqlite3_int64 from, sqlite3_int64 to) {
  for_each_stretch(j, from, static_cast<std::size_t>(to - from),
                   [](char* at, std::size_t n) { std::memset(at, 0, n); });
}

int journal_close(sqlite3_file* file) {
  Journal& j = journal(file);
  if (j.pieces != nullptr) give_pieces(std::unique_ptr<Pieces>(j.pieces));
  j.pieces = nullptr;
  j.size = 0;
  return SQLITE_OK;
}

int journal_read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
  Journal& j = journal(file);
  auto* out = static_cast<char*>(data);
  const sqlite3_int64 held = std::clamp<sqlite3_int64>(j.size - offset, 0, amount);
  if (held > 0) {
    for_each_stretch(j, offset, static_cast<std::size_t>(held), [&](char* at, std::size_t n) {
      std::memcpy(out, at, n);
      out += n;
    });
  }
  if (held == amount) return SQLITE_OK;
  std::memset(out, 0, static_cast<std::size_t>(amount - held));
  return SQLITE_IOERR_SHORT_READ;
}

int journal_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  Journal& j = journal(file);
  const sqlite3_int64 end = offset + amount;
  try {
    hold(j, end);
  } catch (const std::bad_alloc&) {
    return SQLITE_IOERR_NOMEM;
  }
  // Pieces are used again, so what lies between the old end and a write past it is cleared.
  if (offset > j.size) zero(j, j.size, offset);
  const auto* in = static_cast<const char*>(data);
  for_each_stretch(j, offset, static_cast<std::size_t>(amount), [&](char* at, std::size_t n) {
    std::memcpy(at, in, n);
    in += n;
  });
  j.size = std::max(j.size, end);
  return SQLITE_OK;
}

int journal_truncate(sqlite3_file* file, sqlite3_int64 size) {
  Journal& j = journal(file);
  if (size > j.size) {
    try {
      hold(j, size);
    } catch (const std::bad_alloc&) {
      return SQLITE_IOERR_NOMEM;
    }
    zero(j, j.size, size);
  }
  j.size = size;
  return SQLITE_OK;
}

int journal_sync(sqlite3_file*, int) {
  return SQLITE_OK;
}
int journal_file_size(sqlite3_file* file, sqlite3_int64* size) {
  *size = journal(file).size;
  return SQLITE_OK;
}
// One connection's journal, never seen by another: nothing to lock.
int journal_lock(sqlite3_file*, int) {
  return SQLITE_OK;
}
int journal_unlock(sqlite3_file*, int) {
  return SQLITE_OK;
}
int journal_check_reserved(sqlite3_file*, int* out) {
  *out = 0;
  return SQLITE_OK;
}
int journal_file_control(sqlite3_file*, int, void*) {
  return SQLITE_NOTFOUND;
}
int journal_sector_size(sqlite3_file*) {
  return kSectorSize;
}
int journal_device(sqlite3_file*) {
  return 0;
}

const sqlite3_io_methods kJournalMethods{1,
                                         journal_close,
                                         journal_read,
                                         journal_write,
                                         journal_truncate,
                                         journal_sync,
                                         journal_file_size,
                                         journal_lock,
                                         journal_unlock,
                                         journal_check_reserved,
                                         journal_file_control,
                                         journal_sector_size,
                                         journal_device,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr};

}  // namespace

std::size_t statement_journal_size() {
  return sizeof(Journal);
}

int open_statement_journal(sqlite3_file* file) {
  auto* j = reinterpret_cast<Journal*>(file);
  j->base.pMethods = &kJournalMethods;
  j->pieces = nullptr;
  j->size = 0;
  return SQLITE_OK;
}

}  // namespace velmiros::base::sqlite_detail
