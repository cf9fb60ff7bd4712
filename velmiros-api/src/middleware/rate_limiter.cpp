// Request costs and the GCRA check of the per-IP rate limiter.
#include "velmiros/api/middleware/rate_limiter.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "velmiros/api/api_error.hpp"
#include "velmiros/api/auth/secret_bytes.hpp"
#include "velmiros/base/log/log.hpp"

namespace velmiros::api {

namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::rate_limiter");
  return instance;
}

}  // namespace

std::uint32_t operation_cost(std::string_view method, std::string_view path) {
  if (path.empty()) path = "/";
  auto is = [&](std::initializer_list<std::string_view> texts) {
    for (auto t : texts) {
      if (path == t) return true;
    }
    return false;
  };
  if (path == "/api/health") return 1;
  if (method == "GET") {
    if (is({"/api/tools", "/api/status", "/api/version", "/api/system/daemon-resources"})) return 1;
    if (is({"/api/vesk/runtime-version", "/api/version/github-latest",
            "/api/product-notifications"}))
      return 8;
    if (path.ends_with("/llm-tools")) return 2;
    if (is({"/api/peers", "/api/agents", "/api/skills", "/api/config"})) return 2;
    if (path == "/api/usage") return 3;
    if (path.starts_with("/api/marketplace")) return 10;
    if (is({"/api/vesk/library", "/api/vesk/library/curated", "/api/events/stream",
            "/api/logs/daemon/stream"}))
      return 2;
    return 5;
  }
  if (method == "POST") {
    if (path == "/api/agents") return 50;
    if (path.find("/message") != std::string_view::npos) return 30;
    if (path.find("/run") != std::string_view::npos) return 100;
    if (path == "/api/migrate") return 100;
    if (path == "/api/skills/install") return 50;
    if (path == "/api/skills/uninstall") return 10;
    if (path == "/api/learning/skill-draft") return 20;
    if (path == "/api/vesk/library/register-curated") return 40;
    return 5;
  }
  if (method == "PUT") {
    return path.find("/update") != std::string_view::npos ? 10 : 5;
  }
  return 5;
}

namespace {

// Each limiter's own number, never used again, so that a thread's remembered cells of a limiter
// that is gone are never taken for those of a new one.
std::atomic<std::uint64_t> next_limiter_number{1};

}  // namespace

ApiRateLimiter::ApiRateLimiter()
    : number_(next_limiter_number.fetch_add(1)), epoch_(std::chrono::steady_clock::now()) {
  auto seed = random_bytes(8);
  std::memcpy(&hash_.seed, seed.data(), sizeof hash_.seed);
}

std::size_t ApiRateLimiter::KeyHash::operator()(const Key& key) const {
  std::uint64_t h = seed ^ (key.is_v6 ? 0x9E3779B97F4A7C15ULL : 0);
  for (auto b : key.bytes) {
    h ^= b;
    h *= 0x100000001B3ULL;
    h ^= h >> 29;
  }
  return static_cast<std::size_t>(h);
}

ApiRateLimiter::Cell& ApiRateLimiter::tat_of(const Key& key, std::uint64_t now_ns, bool fresh) {
  // Each thread remembers the cells it found last, so that a client's next request finds its
  // cell without the shard's lock. A remembered cell is kept alive by the thread's reference;
  // once pruned from the table it reads kPruned, and check_at comes back for the new one.
  struct Remembered {
    std::uint64_t limiter = 0;
    Key key{};
    std::shared_ptr<Cell> cell;
  };
  // Made by the thread's first request: a thread-local array would take 3 KiB of every
  // thread's static room, which each thread's start clears.
  using Memory = std::array<Remembered, 64>;
  static thread_local std::unique_ptr<Memory> remembered;
  if (!remembered) remembered = std::make_unique<Memory>();
  const std::size_t hash = hash_(key);
  Remembered& seen = (*remembered)[(hash / kShards) % remembered->size()];
  if (!fresh && seen.limiter == number_ && seen.key == key) return *seen.cell;

  Shard& shard = shards_[hash % kShards];
  std::shared_ptr<Cell> cell;
  {
    std::shared_lock lock(shard.mutex);
    auto it = shard.tats.find(key);
    if (it != shard.tats.end()) cell = it->second;
  }
  if (!cell) {
    std::unique_lock lock(shard.mutex);
    auto it = shard.tats.find(key);
    if (it == shard.tats.end()) {
      if (shard.tats.size() + 1 >= shard.prune_at) prune_shard(shard, now_ns);
      it = shard.tats.emplace(key, std::make_shared<Cell>(0)).first;
    }
    cell = it->second;
  }
  seen = Remembered{number_, key, std::move(cell)};
  return *seen.cell;
}

void ApiRateLimiter::prune_shard(Shard& shard, std::uint64_t now_ns) {
  std::erase_if(shard.tats, [&](auto& entry) {
    Cell& cell = *entry.second;
    std::uint64_t stored = cell.load(std::memory_order_acquire);
    // 0 is a cell not yet charged; otherwise the budget was full again at `stored`. A charge
    // that lands first makes the exchange fail and keeps the cell.
    const bool idle = stored == 0 || (now_ns >= kIdleMarginNs && stored <= now_ns - kIdleMarginNs);
    return idle && cell.compare_exchange_strong(stored, kPruned, std::memory_order_acq_rel);
  });
  shard.prune_at = std::max(kPruneAtLeast, 2 * shard.tats.size());
}

void ApiRateLimiter::prune_idle(std::uint64_t now_ns) {
  for (Shard& shard : shards_) {
    std::unique_lock lock(shard.mutex);
    prune_shard(shard, now_ns);
  }
}

std::size_t ApiRateLimiter::tracked_addresses() const {
  std::size_t count = 0;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    count += shard.tats.size();
  }
  return count;
}

bool ApiRateLimiter::check(const PeerAddress& address, std::uint32_t cost) {
  auto elapsed = std::chrono::steady_clock::now() - epoch_;
  auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  return check_at(address, cost, now);
}

bool ApiRateLimiter::check_at(const PeerAddress& address, std::uint32_t cost, std::uint64_t now) {
  if (cost == 0) cost = 1;
  std::uint64_t increment_less_one = kEmissionIntervalNs * (cost - 1);
  if (increment_less_one > kDelayToleranceNs) return false;
  Key key{address.is_v6, address.bytes};
  if (!address.is_v6) std::fill(key.bytes.begin() + 4, key.bytes.end(), 0);
  Cell* cell = &tat_of(key, now, false);
  std::uint64_t stored = cell->load(std::memory_order_acquire);
  while (true) {
    if (stored == kPruned) {
      // Pruned since this thread found it: the table's cell is the address's budget now.
      cell = &tat_of(key, now, true);
      stored = cell->load(std::memory_order_acquire);
      continue;
    }
    // The clock starts at 0, so a stored 0 also reads as "no state yet".
    std::uint64_t tat = stored == 0 ? now : stored;
    std::uint64_t reach = tat + increment_less_one;
    std::uint64_t earliest = reach > kDelayToleranceNs ? reach - kDelayToleranceNs : 0;
    if (now < earliest) return false;
    std::uint64_t next = std::max(tat, now) + kEmissionIntervalNs * cost;
    if (cell->compare_exchange_weak(stored, next, std::memory_order_acq_rel)) return true;
  }
}

std::shared_ptr<ApiRateLimiter> create_rate_limiter() {
  return std::make_shared<ApiRateLimiter>();
}

Response rate_limit_middleware(ApiRateLimiter& limiter, Request& request, const Next& next) {
  static const PeerAddress kUnrecorded = *PeerAddress::parse("127.0.0.1");
  const PeerAddress& address = request.peer ? *request.peer : kUnrecorded;
  std::uint32_t cost = operation_cost(request.method, request.path());
  if (limiter.check(address, cost)) return next(request);
  const std::string path = printable_path(request.path());

  logger().warn("GCRA rate limit exceeded",
                {{"ip", address.ip_text()}, {"cost", cost}, {"path", path}});
  ApiErrorBody body{
      .error = "Rate limit exceeded",
      .detail = "Token budget exhausted for this IP (cost " + std::to_string(cost) + " for " +
                request.method + " " + path + "). Retry after ~60s.",
      .path = path,
      .request_id = request_id_or_new(request),
      .hint =
          "Reduce request frequency or spread heavy operations (spawn, chat, workflows) over "
          "time."};
  Response response = Response::json(429, to_json_text(body));
  response.headers.set("retry-after", "60");
  return response;
}

}  // namespace velmiros::api
