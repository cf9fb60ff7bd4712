// The statement journals the wrapper's file layer holds in memory: the same answers as a file on
// the disk (SQLite's own layer) for every call a journal gets, and again for a journal that
// takes over the memory of one closed before it.
#include "velmiros/base/sqlite/sqlite.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmiros::base {
namespace {

constexpr int kJournalFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE | SQLITE_OPEN_DELETEONCLOSE;

// One file of a layer, open until the end of its scope.
class OpenFile {
 public:
  OpenFile(sqlite3_vfs* vfs, int kind) : memory_(static_cast<std::size_t>(vfs->szOsFile) / 8 + 1) {
    int out = 0;
    rc_ = vfs->xOpen(vfs, nullptr, file(), kind | kJournalFlags, &out);
  }
  ~OpenFile() {
    if (file()->pMethods != nullptr) file()->pMethods->xClose(file());
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int rc() const { return rc_; }
  sqlite3_file* file() { return reinterpret_cast<sqlite3_file*>(memory_.data()); }
  const sqlite3_io_methods& methods() { return *file()->pMethods; }

 private:
  std::vector<std::uint64_t> memory_;
  int rc_ = SQLITE_ERROR;
};

// Bytes no two writes of the steps below share.
std::string bytes_of(int amount, sqlite3_int64 offset, char seed) {
  std::string bytes(static_cast<std::size_t>(amount), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>(seed * 31 + (offset + static_cast<sqlite3_int64>(i)) * 7 + 1);
  }
  return bytes;
}

TEST(SqliteStatementJournal, AnswersEveryCallAsAFileOnTheDiskDoesAcrossPiecesAndAfterReuse) {
  auto db = Database::open(":memory:");
  ASSERT_TRUE(db);
  sqlite3_vfs* layer = nullptr;
  ASSERT_EQ(sqlite3_file_control(db->handle(), "main", SQLITE_FCNTL_VFS_POINTER, &layer),
            SQLITE_OK);
  ASSERT_NE(layer, nullptr);
  sqlite3_vfs* disk = sqlite3_vfs_find(nullptr);
  ASSERT_NE(layer, disk) << "the databases are opened through the wrapper's own layer";

  enum class Op { Write, Read, Truncate, Reopen };
  struct Step {
    const char* name;
    Op op;
    sqlite3_int64 offset = 0;  // the size, for Truncate
    int amount = 0;
  };
  // The memory file's pieces are of 64 KiB. SQLite's layer reads and writes at most 128 KiB - 1
  // bytes in one call (and SQLite asks for no more than a page): no step asks for more.
  constexpr sqlite3_int64 kPiece = 64 << 10;
  const Step steps[] = {
      {"a page's number", Op::Write, 0, 4},
      {"its content after it", Op::Write, 4, 4096},
      {"a write across the first piece's end", Op::Write, 4100, 70'000},
      {"a read across it", Op::Read, kPiece - 5000, 10'000},
      {"a write over both pieces inside the file", Op::Write, kPiece - 50, 100},
      {"a write far past the end", Op::Write, 300'000, 10},
      {"a read of the hole", Op::Read, 200'000, 1000},
      {"a read partly past the end", Op::Read, 299'950, 100},
      {"a read wholly past the end", Op::Read, 400'000, 50},
      {"a truncation inside the first piece", Op::Truncate, 1000},
      {"a read past the truncated end", Op::Read, 0, 2000},
      {"a truncation that lengthens the file", Op::Truncate, 2 * kPiece + 12},
      {"a read of what it added", Op::Read, 900, 2 * kPiece},
      {"a write at the start again", Op::Write, 0, 8},
      {"a read of the rest of the file", Op::Read, 2 * kPiece + 12 - 100'000, 100'000},
      {"a new journal", Op::Reopen},
      {"a first write past a hole over pieces used before", Op::Write, 2 * kPiece + 5, 10},
      {"a read of the hole and the write", Op::Read, 2 * kPiece + 15 - 100'000, 100'000},
      {"a run of journalled pages", Op::Write, 0, 4100 * 30},
      {"a truncation to nothing", Op::Truncate, 0},
      {"a read of nothing left", Op::Read, 0, 16},
  };

  auto memory = std::make_unique<OpenFile>(layer, SQLITE_OPEN_SUBJOURNAL);
  auto file = std::make_unique<OpenFile>(disk, SQLITE_OPEN_SUBJOURNAL);
  ASSERT_EQ(memory->rc(), SQLITE_OK);
  ASSERT_EQ(file->rc(), SQLITE_OK);
  char seed = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ++seed;
    switch (step.op) {
      case Op::Write: {
        const std::string bytes = bytes_of(step.amount, step.offset, seed);
        EXPECT_EQ(memory->methods().xWrite(memory->file(), bytes.data(), step.amount, step.offset),
                  SQLITE_OK);
        ASSERT_EQ(file->methods().xWrite(file->file(), bytes.data(), step.amount, step.offset),
                  SQLITE_OK);
        break;
      }
      case Op::Read: {
        // Filled beforehand, so a byte a read leaves alone shows.
        std::string from_memory(static_cast<std::size_t>(step.amount), '\x5a');
        std::string from_file = from_memory;
        const int memory_rc =
            memory->methods().xRead(memory->file(), from_memory.data(), step.amount, step.offset);
        const int file_rc =
            file->methods().xRead(file->file(), from_file.data(), step.amount, step.offset);
        EXPECT_EQ(memory_rc, file_rc);
        EXPECT_TRUE(from_memory == from_file);
        break;
      }
      case Op::Truncate:
        EXPECT_EQ(memory->methods().xTruncate(memory->file(), step.offset), SQLITE_OK);
        ASSERT_EQ(file->methods().xTruncate(file->file(), step.offset), SQLITE_OK);
        break;
      case Op::Reopen:
        memory = std::make_unique<OpenFile>(layer, SQLITE_OPEN_SUBJOURNAL);
        file = std::make_unique<OpenFile>(disk, SQLITE_OPEN_SUBJOURNAL);
        ASSERT_EQ(memory->rc(), SQLITE_OK);
        ASSERT_EQ(file->rc(), SQLITE_OK);
        break;
    }
    sqlite3_int64 memory_size = -1;
    sqlite3_int64 file_size = -2;
    EXPECT_EQ(memory->methods().xFileSize(memory->file(), &memory_size), SQLITE_OK);
    ASSERT_EQ(file->methods().xFileSize(file->file(), &file_size), SQLITE_OK);
    EXPECT_EQ(memory_size, file_size);
  }
  EXPECT_EQ(memory->methods().xSync(memory->file(), SQLITE_SYNC_NORMAL), SQLITE_OK);
  int value = 0;
  EXPECT_EQ(memory->methods().xFileControl(memory->file(), SQLITE_FCNTL_SIZE_HINT, &value),
            SQLITE_NOTFOUND);
  EXPECT_EQ(memory->methods().xSectorSize(memory->file()),
            file->methods().xSectorSize(file->file()));
}

}  // namespace
}  // namespace velmiros::base
