// The per-IP GCRA rate limiter of the API: every client address spends a budget of 500 cost
// units that refills at 500 per minute; each request costs by its method and path.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "velmiros/api/layer.hpp"
#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

std::uint32_t operation_cost(std::string_view method, std::string_view path);

class ApiRateLimiter {
 public:
  static constexpr std::uint64_t kEmissionIntervalNs = 120'000'000;              // T
  static constexpr std::uint64_t kDelayToleranceNs = 499 * kEmissionIntervalNs;  // tau

  ApiRateLimiter();

  // Charges `cost` units to the address at the limiter's current time; false when they do not
  // fit, in which case nothing is spent.
  bool check(const PeerAddress& address, std::uint32_t cost);
  // The same at an explicit time on the limiter's clock, for tests.
  bool check_at(const PeerAddress& address, std::uint32_t cost, std::uint64_t now_ns);

  // Forgets the addresses whose whole budget is back (idle for a second past the moment it was
  // full again): the next request of one starts from a full budget, as it would have found
  // it. The table does this by itself as it grows; tests call it at a time of their choice.
  void prune_idle(std::uint64_t now_ns);
  // The addresses the table holds, for tests.
  std::size_t tracked_addresses() const;

 private:
  struct Key {
    bool is_v6;
    std::array<std::uint8_t, 16> bytes;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::uint64_t seed;
    std::size_t operator()(const Key& key) const;
  };
  // A budget cell: the theoretical arrival time, or kPruned once the cell has left the table
  // (threads that still remember it look it up again).
  using Cell = std::atomic<std::uint64_t>;
  static constexpr std::uint64_t kPruned = ~std::uint64_t{0};
  // How long past the moment its budget was full again a cell stays, so that a thread whose
  // clock reads a little earlier than the pruning one's finds the same budget.
  static constexpr std::uint64_t kIdleMarginNs = 1'000'000'000;
  // A shard's table is pruned when a new address would take it to this size; the next prune
  // waits until it holds twice what stayed (at least this many).
  static constexpr std::size_t kPruneAtLeast = 256;
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<Key, std::shared_ptr<Cell>, KeyHash> tats;
    std::size_t prune_at = kPruneAtLeast;
  };
  static constexpr std::size_t kShards = 16;

  // The cell of the address (made when there is none); `fresh` skips the thread's memory.
  Cell& tat_of(const Key& key, std::uint64_t now_ns, bool fresh);
  // Under the shard's unique lock.
  static void prune_shard(Shard& shard, std::uint64_t now_ns);

  std::uint64_t number_;  // this limiter's own, see tat_of
  std::chrono::steady_clock::time_point epoch_;
  KeyHash hash_;
  std::array<Shard, kShards> shards_;
};

std::shared_ptr<ApiRateLimiter> create_rate_limiter();

Response rate_limit_middleware(ApiRateLimiter& limiter, Request& request, const Next& next);

}  // namespace velmiros::api
