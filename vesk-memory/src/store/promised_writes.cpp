#include "vesk/memory/promised_writes.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

namespace vesk::memory {
namespace {

struct Promises {
  std::mutex mutex;
  std::condition_variable kept;
  std::map<std::string, std::size_t> open;
  std::atomic<std::size_t> total{0};
};

Promises& promises() {
  static auto* all = new Promises;  // never destroyed: writes may end while the program exits
  return *all;
}

std::string key_of(const std::filesystem::path& file) {
  return file.lexically_normal().string();
}

thread_local const std::filesystem::path* tl_keeping = nullptr;

}  // namespace

void promise_writes(const std::filesystem::path& file) {
  auto& all = promises();
  std::lock_guard lock(all.mutex);
  ++all.open[key_of(file)];
  all.total.fetch_add(1);
}

void keep_promise(const std::filesystem::path& file) {
  auto& all = promises();
  {
    std::lock_guard lock(all.mutex);
    auto it = all.open.find(key_of(file));
    if (it == all.open.end()) return;
    if (--it->second == 0) all.open.erase(it);
    all.total.fetch_sub(1);
  }
  all.kept.notify_all();
}

bool wait_for_promised_writes(const std::filesystem::path& file,
                              std::chrono::milliseconds limit) {
  auto& all = promises();
  if (all.total.load() == 0) return true;
  const auto key = key_of(file);
  if (tl_keeping && key_of(*tl_keeping) == key) return true;
  std::unique_lock lock(all.mutex);
  return all.kept.wait_for(lock, limit, [&] { return !all.open.contains(key); });
}

std::size_t promised_writes_open() {
  return promises().total.load();
}

KeepingPromise::KeepingPromise(const std::filesystem::path& file) : previous_(tl_keeping) {
  tl_keeping = &file;
}

KeepingPromise::~KeepingPromise() {
  tl_keeping = previous_;
}

}  // namespace vesk::memory
