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

#include "velmiros/api/http_message.hpp"
#include "velmiros/api/layer.hpp"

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
  struct Shard {
    std::shared_mutex mutex;
    std::unordered_map<Key, std::unique_ptr<std::atomic<std::uint64_t>>, KeyHash> tats;
  };
  static constexpr std::size_t kShards = 16;

  std::atomic<std::uint64_t>& tat_of(const Key& key);

  std::uint64_t number_;  // this limiter's own, see tat_of
  std::chrono::steady_clock::time_point epoch_;
  KeyHash hash_;
  std::array<Shard, kShards> shards_;
};

std::shared_ptr<ApiRateLimiter> create_rate_limiter();

Response rate_limit_middleware(ApiRateLimiter& limiter, Request& request, const Next& next);

}  // namespace velmiros::api
