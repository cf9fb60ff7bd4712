// The web cache on a manual clock: entries live exactly their time, a zero time to live, and the
// bounds with expired entries swept first.
#include "velmiros/runtime/web/web_cache.hpp"

#include <gtest/gtest.h>

namespace velmiros::runtime::web {
namespace {

using namespace std::chrono_literals;

struct ManualClock {
  WebCache::Clock::time_point now{};
  WebCache::Now reader() {
    return [this] { return now; };
  }
};

TEST(WebCache, EntriesLiveExactlyTheirTimeAndAreNotRenewedByReads) {
  ManualClock clock;
  WebCache cache(10s, {}, clock.reader());
  cache.put("search:q:5", "one");
  clock.now += 10s;
  EXPECT_EQ(cache.get("search:q:5"), "one");  // an age equal to the time to live is fresh
  clock.now += 1ns;
  EXPECT_EQ(cache.get("search:q:5"), std::nullopt);
  EXPECT_EQ(cache.size(), 0u);  // the expired entry is gone

  cache.put("k", "first");
  clock.now += 5s;
  cache.put("k", "second");
  clock.now += 9s;
  EXPECT_EQ(cache.get("k"), "second");  // the age counts from the second store
  EXPECT_EQ(cache.get("K"), std::nullopt);
}

TEST(WebCache, ZeroTimeToLiveStoresNothing) {
  WebCache cache(0s);
  cache.put("k", "v");
  EXPECT_EQ(cache.get("k"), std::nullopt);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(WebCache, StaysWithinItsBoundsSweepingExpiredEntriesFirst) {
  ManualClock clock;
  WebCache cache(10s, {.max_entries = 3, .max_bytes = 1000}, clock.reader());
  cache.put("old", "x");
  clock.now += 11s;  // "old" has expired
  cache.put("a", "1");
  clock.now += 1s;
  cache.put("b", "2");
  clock.now += 1s;
  cache.put("c", "3");  // over the bound: the sweep removes "old", nothing fresh is lost
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.get("a"), "1");
  cache.put("d", "4");  // still over: the oldest fresh entry goes
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.get("a"), std::nullopt);
  EXPECT_EQ(cache.get("d"), "4");

  WebCache small(10s, {.max_entries = 100, .max_bytes = 20}, clock.reader());
  small.put("k1", std::string(10, 'a'));
  small.put("k2", std::string(10, 'b'));  // 12 + 12 bytes: the first one is dropped
  EXPECT_EQ(small.get("k1"), std::nullopt);
  EXPECT_EQ(small.get("k2"), std::string(10, 'b'));
  small.put("huge", std::string(100, 'c'));  // larger than the whole cache: not stored
  EXPECT_EQ(small.get("huge"), std::nullopt);
  EXPECT_EQ(small.get("k2"), std::string(10, 'b'));
}

}  // namespace
}  // namespace velmiros::runtime::web
