// Writes of an agent's graph file that were promised and are not committed yet: a turn's reply
// goes out before its graph writes are done, which then follow on a thread of their own. Until
// they are made, every open of the file waits for them (for a bounded time), so that what
// anyone reads after the reply holds the turn's nodes, as it did when they were written first;
// made writes that wait in an open transaction for a commit shared with later turns are
// committed by whoever waits for them.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

namespace vesk::memory {

// How long an open waits for the promised writes of its file before it goes on without them.
inline constexpr std::chrono::milliseconds kPromisedWritesWait{std::chrono::seconds(10)};

// One more promise for `file`; each is kept by one keep_promise.
void promise_writes(const std::filesystem::path& file);
void keep_promise(const std::filesystem::path& file);

// Waits until `file` has no promise left, at most `limit`; false when some were still open.
// A thread inside a KeepingPromise of the file does not wait for it. Writes of the file held
// for a later commit (below) are committed first, on this thread, unless `commit_held` is
// false (a user of the very connection that holds them, which reads them where they are).
bool wait_for_promised_writes(const std::filesystem::path& file,
                              std::chrono::milliseconds limit = kPromisedWritesWait,
                              bool commit_held = true);
// The same wait, saying also whether there was anything to wait for: `waited` is false when no
// promise of the file was open (or only this thread's own), so nothing can have been written
// to the file while it looked.
struct PromisedWritesWait {
  bool waited = false;
  bool kept = true;
};
PromisedWritesWait wait_for_promised_writes_of(const std::filesystem::path& file,
                                               std::chrono::milliseconds limit, bool commit_held);

// Writes of `file` that are done and wait in an open transaction for a later commit: while
// `commit` is registered, anyone who waits for the file's writes runs it first (it commits them,
// from any thread, and must not throw). One per file; a second replaces the first.
void hold_writes(const std::filesystem::path& file, std::function<void()> commit);
// The held writes were committed or rolled back: nothing more to run for them.
void release_held_writes(const std::filesystem::path& file);
// Runs every file's `commit` (a stop, which wants everything in the files).
void commit_all_held_writes();

// Promises of all files that are still open.
std::size_t promised_writes_open();

// One promise for `file`, kept when this goes (shared by the writers that keep it together).
class WritesPromise {
 public:
  explicit WritesPromise(std::filesystem::path file) : file_(std::move(file)) {
    promise_writes(file_);
  }
  ~WritesPromise() { keep_promise(file_); }
  WritesPromise(const WritesPromise&) = delete;
  WritesPromise& operator=(const WritesPromise&) = delete;
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

// The thread that writes what was promised for `file`, while this lives: its own opens of the
// file do not wait for itself.
class KeepingPromise {
 public:
  explicit KeepingPromise(const std::filesystem::path& file);
  ~KeepingPromise();
  KeepingPromise(const KeepingPromise&) = delete;
  KeepingPromise& operator=(const KeepingPromise&) = delete;

 private:
  const std::filesystem::path* previous_;
};

}  // namespace vesk::memory
