// Small shared state of a few routes: the short-lived reply cache of the marketplace listings
// and the per-address call windows of a rate-limited route.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmiros::api {

// Replies (JSON text) by key with the instant they were stored.
struct ReplyCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::pair<std::chrono::steady_clock::time_point, std::string>>
      entries;
};

// Accepted call times (milliseconds since the epoch) by client address.
struct AddressHits {
  std::mutex mutex;
  std::unordered_map<std::string, std::vector<std::uint64_t>> hits;
};

}  // namespace velmiros::api
