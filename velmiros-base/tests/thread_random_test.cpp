// The per-thread generator: kept for the thread's later calls, and threads that
// start at the same moment draw different numbers.
#include "velmiros/base/thread_random.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace velmiros::base {
namespace {

TEST(ThreadRandom, EachThreadKeepsAGeneratorOfItsOwnSeededApart) {
  constexpr int kThreads = 8;
  std::vector<const std::mt19937_64*> generators(kThreads);
  // One byte per thread: the bits of a vector<bool> share words, and the threads write at once.
  std::vector<char> kept(kThreads, 0);
  std::vector<std::uint64_t> first(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      generators[t] = &thread_random();
      first[t] = thread_random()();
      kept[t] = &thread_random() == generators[t] ? 1 : 0;
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> distinct_numbers;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(kept[t]) << t;
    distinct_numbers.insert(first[t]);
  }
  EXPECT_EQ(distinct_numbers.size(), static_cast<std::size_t>(kThreads));
}

}  // namespace
}  // namespace velmiros::base
