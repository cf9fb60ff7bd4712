// The file layer every database of the wrapper is opened through: SQLite's own, except that a
// write-ahead log's appends are gathered and written once per commit and that statement journals
// are held in memory (sqlite_statement_journal.cpp).
//
// SQLite writes each frame of a commit with two write calls (its 24-byte header, then the page),
// so a commit of 50 pages costs 100 system calls while the writer holds the database's write
// lock. Here the frames appended to the end of the log are kept in memory and written with one
// call once the commit frame's page is in (a frame header whose "database size" field is not
// zero marks the commit frame), before SQLite makes the commit visible to other connections and
// before COMMIT returns, so the bytes in the file, their order of arrival and what a killed
// process leaves are those SQLite's own writes give. A failed write is reported to SQLite by the
// write that completes the commit. Anything else done to the log (a read, a write elsewhere, a
// sync, its size, a truncation, closing) first writes what is gathered; writes that do not append
// (the checksums SQLite rewrites in place, a log restarted from its start by another connection)
// go straight to the file.
#include "sqlite_log_writes.hpp"

#include <sqlite3.h>

#include "sqlite_statement_journal.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace velmiros::base::sqlite_detail {
namespace {

constexpr int kFrameHeaderSize = 24;
constexpr int kLogHeaderSize = 32;
// SQLite's own file layer writes at most 128 KiB - 1 bytes in one call (it never asks for more
// than a page): a run is written whenever it would grow past this, a longer commit in a few
// calls.
constexpr std::size_t kMostPerWrite = 120u << 10;
// Buffers of that size are kept for the next runs of any file, up to this many: a log's run lasts
// one commit and few connections write at a time, while the files are many (one log per
// database of each connection). A run begun while all are in use has a buffer of its own, freed
// when it is written.
constexpr std::size_t kKeptBuffers = 8;

sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs{};
sqlite3_io_methods g_log_methods{};

// What a log file keeps besides SQLite's own file, which comes first in the same allocation.
struct Gathered {
  const sqlite3_io_methods* real = nullptr;
  std::string bytes;
  sqlite3_int64 at = 0;    // file offset of bytes[0]
  sqlite3_int64 high = 0;  // end of everything written through this file
  bool commit_page_next = false;
};

struct SpareBuffers {
  std::mutex mutex;
  std::vector<std::string> buffers;
};

// Never destroyed: a connection may still write while the program exits.
SpareBuffers& spare() {
  static auto* buffers = new SpareBuffers();
  return *buffers;
}

std::string take_buffer() {
  auto& pool = spare();
  {
    std::lock_guard lock(pool.mutex);
    if (!pool.buffers.empty()) {
      std::string buffer = std::move(pool.buffers.back());
      pool.buffers.pop_back();
      return buffer;
    }
  }
  std::string buffer;
  buffer.reserve(kMostPerWrite);
  return buffer;
}

void keep_buffer(std::string buffer) {
  if (buffer.capacity() < kMostPerWrite || buffer.capacity() > 2 * kMostPerWrite) return;
  buffer.clear();
  auto& pool = spare();
  std::lock_guard lock(pool.mutex);
  if (pool.buffers.size() < kKeptBuffers) pool.buffers.push_back(std::move(buffer));
}

std::size_t gathered_offset() {
  const std::size_t size = static_cast<std::size_t>(g_real->szOsFile);
  return (size + alignof(Gathered) - 1) / alignof(Gathered) * alignof(Gathered);
}

Gathered& state(sqlite3_file* file) {
  return *std::launder(
      reinterpret_cast<Gathered*>(reinterpret_cast<char*>(file) + gathered_offset()));
}

int real_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  return state(file).real->xWrite(file, data, amount, offset);
}

int flush(sqlite3_file* file) {
  Gathered& g = state(file);
  if (g.bytes.empty()) return SQLITE_OK;
  const int rc = real_write(file, g.bytes.data(), static_cast<int>(g.bytes.size()), g.at);
  keep_buffer(std::exchange(g.bytes, std::string()));
  g.commit_page_next = false;
  return rc;
}

std::uint32_t big_endian_u32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

int log_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  Gathered& g = state(file);
  const auto end = offset + amount;
  // The commit frame's page, whatever is written out before it to make room.
  const bool completes_commit = g.commit_page_next;
  // A new log: its header starts a run whatever was written before.
  const bool starts_log = offset == 0 && amount == kLogHeaderSize;
  const bool continues =
      !g.bytes.empty() && offset == g.at + static_cast<sqlite3_int64>(g.bytes.size());
  const bool appends = starts_log || continues || (g.bytes.empty() && offset >= g.high);
  const bool fits = static_cast<std::size_t>(amount) <= kMostPerWrite;
  if (!appends || !fits || g.bytes.size() + static_cast<std::size_t>(amount) > kMostPerWrite) {
    if (int rc = flush(file); rc != SQLITE_OK) return rc;
    if (!appends || !fits) {
      const int rc = real_write(file, data, amount, offset);
      if (rc == SQLITE_OK && end > g.high) g.high = end;
      return rc;
    }
  }
  if (starts_log) {
    if (int rc = flush(file); rc != SQLITE_OK) return rc;
    g.high = 0;
  }
  if (g.bytes.empty()) {
    // Every run is gathered in a kept buffer. An empty string has room for a few bytes of its
    // own, and a run appended to it would grow by doubling (a dozen copies on the way to a large
    // commit), the buffer it ends in kept beside the others, none of them taken again.
    if (g.bytes.capacity() < kMostPerWrite) g.bytes = take_buffer();
    g.at = offset;
  }
  g.bytes.append(static_cast<const char*>(data), static_cast<std::size_t>(amount));
  if (end > g.high) g.high = end;
  if (completes_commit) return flush(file);
  if (amount == kFrameHeaderSize &&
      big_endian_u32(static_cast<const unsigned char*>(data) + 4) != 0) {
    g.commit_page_next = true;
  }
  return SQLITE_OK;
}

int log_close(sqlite3_file* file) {
  Gathered& g = state(file);
  const int flushed = flush(file);
  const sqlite3_io_methods* real = g.real;
  g.~Gathered();
  const int rc = real->xClose(file);
  return flushed != SQLITE_OK ? flushed : rc;
}

int log_read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
  if (int rc = flush(file); rc != SQLITE_OK) return rc;
  return state(file).real->xRead(file, data, amount, offset);
}

int log_truncate(sqlite3_file* file, sqlite3_int64 size) {
  if (int rc = flush(file); rc != SQLITE_OK) return rc;
  Gathered& g = state(file);
  if (g.high > size) g.high = size;
  return g.real->xTruncate(file, size);
}

int log_sync(sqlite3_file* file, int flags) {
  if (int rc = flush(file); rc != SQLITE_OK) return rc;
  return state(file).real->xSync(file, flags);
}

int log_file_size(sqlite3_file* file, sqlite3_int64* size) {
  if (int rc = flush(file); rc != SQLITE_OK) return rc;
  return state(file).real->xFileSize(file, size);
}

int log_lock(sqlite3_file* file, int level) {
  return state(file).real->xLock(file, level);
}
int log_unlock(sqlite3_file* file, int level) {
  if (int rc = flush(file); rc != SQLITE_OK) return rc;
  return state(file).real->xUnlock(file, level);
}
int log_check_reserved(sqlite3_file* file, int* out) {
  return state(file).real->xCheckReservedLock(file, out);
}
int log_file_control(sqlite3_file* file, int op, void* arg) {
  if (int rc = flush(file); rc != SQLITE_OK) return rc;
  return state(file).real->xFileControl(file, op, arg);
}
int log_sector_size(sqlite3_file* file) {
  return state(file).real->xSectorSize(file);
}
int log_device(sqlite3_file* file) {
  return state(file).real->xDeviceCharacteristics(file);
}
int log_shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  return state(file).real->xShmMap(file, page, size, extend, out);
}
int log_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  return state(file).real->xShmLock(file, offset, n, flags);
}
void log_shm_barrier(sqlite3_file* file) {
  state(file).real->xShmBarrier(file);
}
int log_shm_unmap(sqlite3_file* file, int remove) {
  return state(file).real->xShmUnmap(file, remove);
}
int log_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  if (int rc = flush(file); rc != SQLITE_OK) return rc;
  return state(file).real->xFetch(file, offset, amount, out);
}
int log_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return state(file).real->xUnfetch(file, offset, page);
}

int vfs_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  if ((flags & SQLITE_OPEN_SUBJOURNAL) != 0) {
    if (out_flags != nullptr) *out_flags = flags;
    return open_statement_journal(file);
  }
  const int rc = g_real->xOpen(g_real, name, file, flags, out_flags);
  // Only a log opened with the methods this layer knows is gathered; everything else is
  // SQLite's own file, untouched.
  if (rc != SQLITE_OK || (flags & SQLITE_OPEN_WAL) == 0 || file->pMethods == nullptr ||
      file->pMethods->iVersion != 3) {
    return rc;
  }
  Gathered* g = new (reinterpret_cast<char*>(file) + gathered_offset()) Gathered();
  g->real = file->pMethods;
  file->pMethods = &g_log_methods;
  return rc;
}

// The rest of the file layer is SQLite's own.
int vfs_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  return g_real->xDelete(g_real, name, sync_dir);
}
int vfs_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_real->xAccess(g_real, name, flags, out);
}
int vfs_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return g_real->xFullPathname(g_real, name, size, out);
}
void* vfs_dl_open(sqlite3_vfs*, const char* name) {
  return g_real->xDlOpen(g_real, name);
}
void vfs_dl_error(sqlite3_vfs*, int size, char* out) {
  g_real->xDlError(g_real, size, out);
}
void (*vfs_dl_sym(sqlite3_vfs*, void* handle, const char* name))(void) {
  return g_real->xDlSym(g_real, handle, name);
}
void vfs_dl_close(sqlite3_vfs*, void* handle) {
  g_real->xDlClose(g_real, handle);
}
int vfs_randomness(sqlite3_vfs*, int size, char* out) {
  return g_real->xRandomness(g_real, size, out);
}
int vfs_sleep(sqlite3_vfs*, int micros) {
  return g_real->xSleep(g_real, micros);
}
int vfs_current_time(sqlite3_vfs*, double* out) {
  return g_real->xCurrentTime(g_real, out);
}
int vfs_last_error(sqlite3_vfs*, int size, char* out) {
  return g_real->xGetLastError ? g_real->xGetLastError(g_real, size, out) : 0;
}
int vfs_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  return g_real->xCurrentTimeInt64(g_real, out);
}
int vfs_set_system_call(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
  return g_real->xSetSystemCall(g_real, name, call);
}
sqlite3_syscall_ptr vfs_get_system_call(sqlite3_vfs*, const char* name) {
  return g_real->xGetSystemCall(g_real, name);
}
const char* vfs_next_system_call(sqlite3_vfs*, const char* name) {
  return g_real->xNextSystemCall(g_real, name);
}

}  // namespace

std::size_t kept_log_buffers() {
  auto& pool = spare();
  std::lock_guard lock(pool.mutex);
  return pool.buffers.size();
}

const char* gathered_log_vfs() {
  static const char* const name = []() -> const char* {
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    // Only the version of the interface written here, else SQLite's own layer.
    if (real == nullptr || real->iVersion < 3) return nullptr;
    g_real = real;
    g_log_methods = sqlite3_io_methods{3,
                                       log_close,
                                       log_read,
                                       log_write,
                                       log_truncate,
                                       log_sync,
                                       log_file_size,
                                       log_lock,
                                       log_unlock,
                                       log_check_reserved,
                                       log_file_control,
                                       log_sector_size,
                                       log_device,
                                       log_shm_map,
                                       log_shm_lock,
                                       log_shm_barrier,
                                       log_shm_unmap,
                                       log_fetch,
                                       log_unfetch};
    g_vfs = sqlite3_vfs{
        3,
        static_cast<int>(std::max(gathered_offset() + sizeof(Gathered), statement_journal_size())),
        real->mxPathname,
        nullptr,
        "velmiros-gathered-log",
        nullptr,
        vfs_open,
        vfs_delete,
        vfs_access,
        vfs_full_pathname,
        vfs_dl_open,
        vfs_dl_error,
        vfs_dl_sym,
        vfs_dl_close,
        vfs_randomness,
        vfs_sleep,
        vfs_current_time,
        vfs_last_error,
        vfs_current_time_int64,
        vfs_set_system_call,
        vfs_get_system_call,
        vfs_next_system_call};
    if (sqlite3_vfs_register(&g_vfs, 0) != SQLITE_OK) return nullptr;
    return g_vfs.zName;
  }();
  return name;
}

}  // namespace velmiros::base::sqlite_detail
