// SQLite's own page cache, with one change.
//
// To give the pages a B-tree rebalance writes ascending numbers, SQLite swaps two pages' numbers
// through one no page of the database can have: that of the page holding the file's lock bytes
// (2^30 / page size + 1, 262145 for 4 KiB pages). SQLite's cache remembers the highest number it
// has held since it last dropped pages, and at the end of every transaction drops the pages
// above the database's size: when that number is among them, it walks every slot of its table
// (4,096 of them for a 16 MiB cache) instead of the few above the database's last page, once per
// commit of a transaction that split a page. Here the page is held under number 0 for the swap
// instead, a number SQLite never asks the cache for, so the highest number held stays near the
// database's size. The swap is three renumberings in a row, with no look-up of that number in
// between; a renumbering this cannot follow (a second page given that number meanwhile) is left
// as SQLite asked for it.
#include "sqlite_page_cache.hpp"

#include <sqlite3.h>

#include <mutex>
#include <new>
#include <unordered_map>

namespace velmiros::base::sqlite_detail {
namespace {

// SQLite's PENDING_BYTE: the offset of the lock bytes.
constexpr unsigned kLockBytesAt = 0x40000000u;
// The number under which a swapped page is held instead.
constexpr unsigned kHeldAside = 0;
// The lowest number SQLite swaps through, that of its largest pages (64 KiB): renumberings
// below it need no look-up.
constexpr unsigned kLowestSwapNumber = kLockBytesAt / 65536u + 1;

struct SwapNumber {
  unsigned number = 0;                        // the number SQLite swaps through
  sqlite3_pcache_page* held_aside = nullptr;  // the page it gave that number, if any
};

struct Caches {
  std::mutex mutex;
  std::unordered_map<sqlite3_pcache*, SwapNumber> swap_numbers;
};

// Never destroyed: a connection may still be closed while the program exits.
Caches& caches() {
  static auto* all = new Caches();
  return *all;
}

sqlite3_pcache_methods2 g_real{};

sqlite3_pcache* create(int page_size, int extra_size, int purgeable) {
  sqlite3_pcache* cache = g_real.xCreate(page_size, extra_size, purgeable);
  if (cache == nullptr) return nullptr;
  const unsigned number = kLockBytesAt / static_cast<unsigned>(page_size) + 1;
  auto& all = caches();
  std::lock_guard lock(all.mutex);
  try {
    all.swap_numbers.insert_or_assign(cache, SwapNumber{number, nullptr});
  } catch (const std::bad_alloc&) {
    g_real.xDestroy(cache);  // SQLite answers a cache it could not have as out of memory
    return nullptr;
  }
  return cache;
}

void destroy(sqlite3_pcache* cache) {
  {
    auto& all = caches();
    std::lock_guard lock(all.mutex);
    all.swap_numbers.erase(cache);
  }
  g_real.xDestroy(cache);
}

void rekey(sqlite3_pcache* cache, sqlite3_pcache_page* page, unsigned from, unsigned to) {
  if (from >= kLowestSwapNumber || to >= kLowestSwapNumber) {
    auto& all = caches();
    std::lock_guard lock(all.mutex);
    const auto found = all.swap_numbers.find(cache);
    if (found != all.swap_numbers.end()) {
      SwapNumber& swap = found->second;
      if (to == swap.number && swap.held_aside == nullptr) {
        swap.held_aside = page;
        to = kHeldAside;
      } else if (from == swap.number && swap.held_aside == page) {
        swap.held_aside = nullptr;
        from = kHeldAside;
      }
    }
  }
  g_real.xRekey(cache, page, from, to);
}

}  // namespace

bool use_page_cache() {
  if (sqlite3_config(SQLITE_CONFIG_GETPCACHE2, &g_real) != SQLITE_OK || g_real.xCreate == nullptr ||
      g_real.xRekey == nullptr || g_real.xDestroy == nullptr) {
    return false;
  }
  sqlite3_pcache_methods2 methods = g_real;
  methods.xCreate = create;
  methods.xDestroy = destroy;
  methods.xRekey = rekey;
  return sqlite3_config(SQLITE_CONFIG_PCACHE2, &methods) == SQLITE_OK;
}

}  // namespace velmiros::base::sqlite_detail
