// Request costs, the GCRA budget and the 429 refusal.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "api_test_server.hpp"
#include "velmiros/api/middleware/rate_limiter.hpp"
#include "velmiros/base/log/log.hpp"

namespace velmiros::api {
namespace {

TEST(OperationCost, FirstMatchingRuleGivesTheCost) {
  struct Case {
    const char* method;
    const char* path;
    std::uint32_t cost;
  } cases[] = {
      {"DELETE", "/api/health", 1},
      {"GET", "/api/status", 1},
      {"HEAD", "/api/status", 5},
      {"GET", "/api/version/github-latest", 8},
      {"GET", "/api/agents/abc/llm-tools", 2},
      {"GET", "/api/agents", 2},
      {"GET", "/api/usage", 3},
      {"GET", "/api/marketplacex", 10},
      {"GET", "/api/events/stream", 2},
      {"GET", "/api/agents/abc", 5},
      {"POST", "/api/agents", 50},
      {"POST", "/api/agents/abc/message", 30},
      {"POST", "/api/workflows/abc/run", 100},
      {"POST", "/api/vesk/runtime-upgrade", 100},
      {"POST", "/api/x/message/run", 30},
      {"POST", "/api/migrate", 100},
      {"POST", "/api/skills/install", 50},
      {"POST", "/api/skills/uninstall", 10},
      {"POST", "/api/learning/skill-draft", 20},
      {"POST", "/api/vesk/library/register-curated", 40},
      {"POST", "/api/other", 5},
      {"PUT", "/api/agents/abc/update", 10},
      {"PUT", "/api/config", 5},
      {"PATCH", "/api/agents/x", 5},
  };
  for (const auto& c : cases) EXPECT_EQ(operation_cost(c.method, c.path), c.cost) << c.path;
}

TEST(GcraLimiter, BurstOfFiveHundredUnitsThenOneUnitPerInterval) {
  ApiRateLimiter limiter;
  auto a = *PeerAddress::parse("10.0.0.1");
  auto b = *PeerAddress::parse("::ffff:10.0.0.1");  // a different key from its IPv4 form
  const std::uint64_t t0 = 1'000'000'000;
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(limiter.check_at(a, 1, t0)) << i;
  EXPECT_FALSE(limiter.check_at(a, 1, t0));
  EXPECT_TRUE(limiter.check_at(b, 1, t0));
  EXPECT_FALSE(limiter.check_at(a, 1, t0 + ApiRateLimiter::kEmissionIntervalNs - 1));
  EXPECT_TRUE(limiter.check_at(a, 1, t0 + ApiRateLimiter::kEmissionIntervalNs));
  EXPECT_FALSE(limiter.check_at(a, 1, t0 + ApiRateLimiter::kEmissionIntervalNs));

  ApiRateLimiter heavy;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(heavy.check_at(a, 50, t0));
  EXPECT_FALSE(heavy.check_at(a, 50, t0));
  EXPECT_FALSE(heavy.check_at(a, 50, t0 + 5'999'999'999));
  EXPECT_TRUE(heavy.check_at(a, 50, t0 + 6'000'000'000));
  EXPECT_FALSE(heavy.check_at(a, 501, t0 + 600'000'000'000));  // never fits

  ApiRateLimiter ordinary;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(ordinary.check_at(a, 5, t0));
  EXPECT_FALSE(ordinary.check_at(a, 5, t0));
}

// A thread remembers the budgets it looked up last: each address and each limiter still keeps
// its own, also a limiter made where one that is gone was.
TEST(GcraLimiter, EachAddressAndEachLimiterKeepsItsOwnBudgetOnOneThread) {
  const std::uint64_t t0 = 1'000'000'000;
  auto a = *PeerAddress::parse("10.0.0.3");
  auto first = std::make_unique<ApiRateLimiter>();
  ApiRateLimiter second;
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(first->check_at(a, 1, t0)) << i;
  EXPECT_FALSE(first->check_at(a, 1, t0));
  EXPECT_TRUE(second.check_at(a, 1, t0));
  EXPECT_FALSE(first->check_at(a, 1, t0));
  first.reset();
  first = std::make_unique<ApiRateLimiter>();
  EXPECT_TRUE(first->check_at(a, 1, t0));

  // More addresses than the thread remembers: the whole budget of each is spent once, then
  // each is refused, whatever was asked in between.
  std::vector<PeerAddress> many;
  for (int i = 0; i < 300; ++i) {
    many.push_back(
        *PeerAddress::parse("10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1)));
  }
  for (const auto& address : many) EXPECT_TRUE(second.check_at(address, 500, t0));
  for (const auto& address : many) EXPECT_FALSE(second.check_at(address, 1, t0));
  for (const auto& address : many) EXPECT_TRUE(first->check_at(address, 1, t0));
}

TEST(GcraLimiter, ConcurrentRequestsNeverSpendTheSameUnits) {
  ApiRateLimiter limiter;
  auto a = *PeerAddress::parse("10.0.0.2");
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (limiter.check_at(a, 1, 5)) ++admitted;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 500);
}

PeerAddress numbered_address(int i) {
  return *PeerAddress::parse("10." + std::to_string(i >> 16 & 255) + "." +
                             std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255));
}

// A client cycling through ever new addresses, one request each while time goes on: the table
// holds about the addresses whose budget is not yet back, not every address ever seen; an
// address still spending keeps its budget through the prunes.
TEST(GcraLimiter, TheTableKeepsOnlyAddressesWhoseBudgetIsNotBack) {
  ApiRateLimiter limiter;
  const std::uint64_t t0 = 5'000'000'000;
  const auto spender = *PeerAddress::parse("192.168.1.1");
  ASSERT_TRUE(limiter.check_at(spender, 500, t0));
  constexpr int kAddresses = 200'000;
  const std::uint64_t step = 50'000;  // 10 s for all of them
  std::size_t most = 0;
  for (int i = 0; i < kAddresses; ++i) {
    ASSERT_TRUE(limiter.check_at(numbered_address(i), 1, t0 + step * i)) << i;
    if (i % 1000 == 0) most = std::max(most, limiter.tracked_addresses());
  }
  // A request makes its address's budget full again 120 ms later: about 2,400 addresses at a
  // time, plus a second's margin (20,000), twice that at most before a shard is pruned again.
  EXPECT_LT(most, 60'000u);
  EXPECT_GT(limiter.tracked_addresses(), 0u);
  // 10 s after spending everything, 83 units are back: 84 do not fit, 83 do.
  const std::uint64_t end = t0 + step * kAddresses;
  EXPECT_FALSE(limiter.check_at(spender, 84, end));
  EXPECT_TRUE(limiter.check_at(spender, 83, end));
}

// A pruned address starts again from a full budget, and a thread that remembered its old cell
// spends from the new one (not from the freed one: the sanitizer build catches a use).
TEST(GcraLimiter, APrunedAddressStartsFullAndARememberedCellIsNotUsed) {
  ApiRateLimiter limiter;
  const auto a = *PeerAddress::parse("10.9.9.9");
  const std::uint64_t t0 = 2'000'000'000;
  std::mutex mutex;
  std::condition_variable changed;
  int stage = 0;
  auto wait_for = [&](int wanted) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stage >= wanted; });
  };
  auto go = [&](int next) {
    std::lock_guard lock(mutex);
    stage = next;
    changed.notify_all();
  };
  bool first_spent = false, second_spent = false;
  std::thread remembering([&] {
    first_spent = limiter.check_at(a, 500, t0);  // this thread now remembers the cell
    go(1);
    wait_for(2);
    second_spent = limiter.check_at(a, 500, t0 + 70'000'000'000);
    go(3);
  });
  wait_for(1);
  ASSERT_TRUE(first_spent);
  EXPECT_FALSE(limiter.check_at(a, 1, t0));
  // 61 s later the whole budget is back: pruning forgets the address.
  limiter.prune_idle(t0 + 62'000'000'000);
  EXPECT_EQ(limiter.tracked_addresses(), 0u);
  go(2);
  wait_for(3);
  remembering.join();
  EXPECT_TRUE(second_spent);
  // The remembering thread's spending is the address's: nothing is left for this thread.
  EXPECT_FALSE(limiter.check_at(a, 1, t0 + 70'000'000'000));
  EXPECT_EQ(limiter.tracked_addresses(), 1u);

  // Half the budget back: kept, with what was spent; full again for less than the margin: kept.
  ApiRateLimiter other;
  ASSERT_TRUE(other.check_at(a, 500, t0));
  other.prune_idle(t0 + 30'000'000'000);
  EXPECT_EQ(other.tracked_addresses(), 1u);
  EXPECT_FALSE(other.check_at(a, 251, t0 + 30'000'000'000));
  EXPECT_TRUE(other.check_at(a, 250, t0 + 30'000'000'000));  // full again at t0 + 90 s
  other.prune_idle(t0 + 90'500'000'000);
  EXPECT_EQ(other.tracked_addresses(), 1u);
}

TEST(RateLimitOverHttp, RefusesAfterTheBurstWithTheExactBody) {
  types::KernelConfig config;
  config.api_key = "key";  // refused requests are charged too
  testing::ApiTestServer server(config);
  base::LogCapture capture;
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(server.anonymous({.method = "POST", .target = "/api/agents"}).status, 401) << i;
  }
  auto reply = server.anonymous({.method = "POST", .target = "/api/agents"});
  ASSERT_EQ(reply.status, 429);
  EXPECT_EQ(reply.header("retry-after"), "60");
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
  std::string id = reply.header("x-request-id");
  EXPECT_EQ(
      reply.body,
      R"({"detail":"Token budget exhausted for this IP (cost 50 for POST /api/agents). Retry after ~60s.","error":"Rate limit exceeded","hint":"Reduce request frequency or spread heavy operations (spawn, chat, workflows) over time.","path":"/api/agents","request_id":")" +
          id + "\"}");
  bool warned = false, logged = false;
  for (const auto& r : capture.records()) {
    if (r.message == "GCRA rate limit exceeded") {
      warned = r.target == "velmiros_api::rate_limiter" && r.fields.size() == 3 &&
               r.fields[0].key == "ip" && std::get<std::string>(r.fields[0].value) == "127.0.0.1";
    }
    if (r.message == "API request" && std::get<std::string>(r.fields[0].value) == id) {
      logged = std::get<std::uint64_t>(r.fields[3].value) == 429;
    }
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(logged);
  // The budget refills one unit every 120 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(server.get("/api/health").status, 200);
}

}  // namespace
}  // namespace velmiros::api
