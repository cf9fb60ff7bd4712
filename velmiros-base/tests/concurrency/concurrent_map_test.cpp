// The shared map behind its lock: the basic operations, and updates from many threads that are
// never lost.
#include "velmiros/base/concurrency/concurrent_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace velmiros::base {
namespace {

// The first test is one sequence on a single thread, where each expectation relies on the state
// left by the calls before it. The second lets eight threads increment the same ten keys and
// checks the sum once they have ended.
TEST(ConcurrentMap, BasicOperations) {
  ConcurrentMap<std::string, int> map;
  EXPECT_TRUE(map.insert("a", 1));
  EXPECT_FALSE(map.insert("a", 2));
  EXPECT_EQ(map.get("a"), 1);
  EXPECT_EQ(map.insert_or_assign("a", 3), 1);
  EXPECT_EQ(map.insert_or_assign("b", 4), std::nullopt);
  EXPECT_TRUE(map.update("b", [](int& v) { v *= 10; }));
  EXPECT_FALSE(map.update("zz", [](int&) {}));
  EXPECT_EQ(map.get("b"), 40);
  EXPECT_EQ(map.get_or_insert_with("c", [] { return 5; }), 5);
  EXPECT_EQ(map.get_or_insert_with("c", [] { return 6; }), 5);
  // The update also runs on a value just inserted: 1 becomes 2 here, and the second call makes it
  // 3 without using its 100.
  map.update_or_insert(
      "d", [] { return 1; }, [](int& v) { v += 1; });
  map.update_or_insert(
      "d", [] { return 100; }, [](int& v) { v += 1; });
  EXPECT_EQ(map.get("d"), 3);
  map.retain([](const std::string& key, int) { return key != "c" && key != "d"; });
  EXPECT_FALSE(map.contains("c"));
  EXPECT_EQ(map.remove("a"), 3);
  EXPECT_EQ(map.remove("a"), std::nullopt);
  EXPECT_EQ(map.keys(), std::vector<std::string>{"b"});
  EXPECT_EQ(map.size(), 1u);
  map.clear();
  EXPECT_EQ(map.snapshot().size(), 0u);
}

TEST(ConcurrentMap, ConcurrentUpdatesAreNotLost) {
  ConcurrentMap<int, int> map;
  std::vector<std::jthread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        // Any thread may be first to reach a key. If a later call put 0 back over a counted value,
        // the total would fall short.
        map.get_or_insert_with(i % 10, [] { return 0; });
        map.update(i % 10, [](int& v) { ++v; });
        (void)map.get(i % 10);  // read only to race the writers
      }
    });
  }
  // Destroying a jthread joins it, so the sum below starts after the last update.
  workers.clear();
  int total = 0;
  map.for_each([&](int, int v) { total += v; });
  EXPECT_EQ(total, 8000);
}

}  // namespace
}  // namespace velmiros::base
