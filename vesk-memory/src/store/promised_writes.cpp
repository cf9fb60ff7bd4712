// The promised writes of a graph file, and the bounded wait of every open for them.
#include "vesk/memory/promised_writes.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::memory {
namespace {

struct Promises {
  std::mutex mutex;
  std::condition_variable kept;
  std::map<std::string, std::size_t, std::less<>> open;
  std::atomic<std::size_t> total{0};
  // Files whose writes wait in an open transaction, with what commits them.
  std::map<std::string, std::shared_ptr<const std::function<void()>>, std::less<>> held;
  std::atomic<std::size_t> held_total{0};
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

bool wait_for_promised_writes(const std::filesystem::path& file, std::chrono::milliseconds limit,
                              bool commit_held) {
  return wait_for_promised_writes_of(file, limit, commit_held).kept;
}

PromisedWritesWait wait_for_promised_writes_of(const std::filesystem::path& file,
                                               std::chrono::milliseconds limit, bool commit_held) {
  auto& all = promises();
  if (all.total.load() == 0 && (!commit_held || all.held_total.load() == 0)) return {};
  return with_key(file, [&](std::string_view key) -> PromisedWritesWait {
    if (tl_keeping &&
        with_key(*tl_keeping, [&](std::string_view keeping) { return keeping == key; })) {
      return {};
    }
    PromisedWritesWait wait;
    std::shared_ptr<const std::function<void()>> commit;
    {
      std::unique_lock lock(all.mutex);
      // The writes still being made first: they may end by being held with the others.
      if (all.total.load() != 0 && all.open.find(key) != all.open.end()) {
        wait.waited = true;
        wait.kept =
            all.kept.wait_for(lock, limit, [&] { return all.open.find(key) == all.open.end(); });
      }
      if (commit_held) {
        if (auto it = all.held.find(key); it != all.held.end()) commit = it->second;
      }
    }
    // Outside the lock: the commit takes the writer's own lock, and ends by releasing.
    if (commit) {
      wait.waited = true;
      (*commit)();
    }
    return wait;
  });
}

void hold_writes(const std::filesystem::path& file, std::function<void()> commit) {
  auto& all = promises();
  auto shared = std::make_shared<const std::function<void()>>(std::move(commit));
  with_key(file, [&](std::string_view key) {
    std::lock_guard lock(all.mutex);
    auto it = all.held.find(key);
    if (it == all.held.end()) {
      all.held.emplace(std::string(key), std::move(shared));
      all.held_total.fetch_add(1);
    } else {
      it->second = std::move(shared);
    }
  });
}

void release_held_writes(const std::filesystem::path& file) {
  auto& all = promises();
  with_key(file, [&](std::string_view key) {
    std::lock_guard lock(all.mutex);
    if (auto it = all.held.find(key); it != all.held.end()) {
      all.held.erase(it);
      all.held_total.fetch_sub(1);
    }
  });
}

void commit_all_held_writes() {
  auto& all = promises();
  if (all.held_total.load() == 0) return;
  std::vector<std::shared_ptr<const std::function<void()>>> commits;
  {
    std::lock_guard lock(all.mutex);
    for (const auto& [file, commit] : all.held) commits.push_back(commit);
  }
  for (const auto& commit : commits) (*commit)();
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
