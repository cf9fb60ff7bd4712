// What the two resource samplers publish (the daemon's own processor and memory use, and the
// processes that tools started for each agent) and what they read of the kernel on each cycle.
// The application state holds the published snapshots; handlers only read copies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace velmiros::api {

struct DaemonResourceSnapshot {
  float cpu_percent = 0;
  float cpu_cores_equivalent = 0;
  std::uint32_t logical_cpus = 1;
  std::uint64_t memory_rss_bytes = 0;
  std::uint64_t memory_total_bytes = 0;
  float memory_percent = 0;
  std::int64_t sampled_at_ms = 0;
  bool supported = true;
};

struct AgentHostResourceRow {
  std::string agent_id;
  std::string agent_name;
  float cpu_percent = 0;
  std::uint64_t memory_rss_bytes = 0;
  std::uint32_t process_count = 0;
  bool resource_hot = false;
};

struct AgentHostProcessRow {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> parent_pid;
  std::string name;
  std::optional<std::string> agent_id;
  std::optional<std::string> attribution_source;
  bool is_registered_root = false;
  float cpu_percent = 0;
  std::uint64_t memory_rss_bytes = 0;
};

struct AgentHostResourcesSnapshot {
  bool supported = true;
  std::int64_t sampled_at_ms = 0;
  std::uint32_t logical_cpus = 1;
  std::uint64_t memory_total_bytes = 0;
  std::vector<AgentHostResourceRow> agents;
  std::vector<AgentHostProcessRow> processes;
};

// A snapshot behind a reader-writer lock; readers copy it out whole.
template <class T>
class SharedSnapshot {
 public:
  explicit SharedSnapshot(T initial) : value_(std::move(initial)) {}
  T read() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void store(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

using DaemonResourcesHandle = std::shared_ptr<SharedSnapshot<DaemonResourceSnapshot>>;
using AgentHostResourcesHandle = std::shared_ptr<SharedSnapshot<AgentHostResourcesSnapshot>>;

// What the agent-host sampler learns of the kernel on one cycle.
struct HostRegistration {
  std::uint32_t pid = 0;
  std::string agent_id;
  std::string label;
};
struct AgentListing {
  std::string id;
  std::string name;
};

}  // namespace velmiros::api
