#include "vesk/memory/promised_writes.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace vesk::memory {
namespace {

struct Promises {
  std::mutex mutex;
  std::condition_variable kept;
  std::map<std::string, std::size_t, std::less<>> open;
  std::atomic<std::size_t> total{0};
};

Promises& promises() {
  static auto* all = new Promises;  // never destroyed: writes may end while the program exits
  return *all;
}

// Whether the text is its own lexically normal form: no empty, "." or ".." component (so no
// doubled or trailing separator either). The paths a daemon makes are; others are normalized.
bool already_normal(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = text.front() == '/' ? 1 : 0;
  while (start <= text.size()) {
    auto end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const auto part = text.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// `use` given the file's key, its lexically normal path, made without a copy when the path is
// already normal.
template <typename Use>
decltype(auto) with_key(const std::filesystem::path& file, Use&& use) {
  if (already_normal(file.native())) return use(std::string_view(file.native()));
  const auto normal = file.lexically_normal();
  return use(std::string_view(normal.native()));
}

thread_local const std::filesystem::path* tl_keeping = nullptr;

}  // namespace

void promise_writes(const std::filesystem::path& file) {
  auto& all = promises();
  with_key(file, [&](std::string_view key) {
    std::lock_guard lock(all.mutex);
    auto it = all.open.find(key);
    if (it == all.open.end()) it = all.open.emplace(std::string(key), 0).first;
    ++it->second;
    all.total.fetch_add(1);
  });
}

void keep_promise(const std::filesystem::path& file) {
  auto& all = promises();
  const bool kept = with_key(file, [&](std::string_view key) {
    std::lock_guard lock(all.mutex);
    auto it = all.open.find(key);
    if (it == all.open.end()) return false;
    if (--it->second == 0) all.open.erase(it);
    all.total.fetch_sub(1);
    return true;
  });
  if (kept) all.kept.notify_all();
}

bool wait_for_promised_writes(const std::filesystem::path& file,
                              std::chrono::milliseconds limit) {
  auto& all = promises();
  if (all.total.load() == 0) return true;
  return with_key(file, [&](std::string_view key) {
    if (tl_keeping &&
        with_key(*tl_keeping, [&](std::string_view keeping) { return keeping == key; })) {
      return true;
    }
    std::unique_lock lock(all.mutex);
    return all.kept.wait_for(lock, limit, [&] { return all.open.find(key) == all.open.end(); });
  });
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
