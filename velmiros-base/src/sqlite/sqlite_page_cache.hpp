// The page cache every connection of the wrapper uses (see sqlite_page_cache.cpp).
#pragma once

namespace velmiros::base::sqlite_detail {

// Makes SQLite's own page cache, with the one change described there, the cache of every
// connection opened from now on. Must come before SQLite's first use; false when SQLite refused
// it (the caches stay SQLite's own).
bool use_page_cache();

}  // namespace velmiros::base::sqlite_detail
