// The two resource samplers: the daemon's own processor and memory use, and the processes
// that tools started for each agent (with their descendants). Each runs on its own thread and
// replaces a shared snapshot; handlers only read copies.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velmiros::api {

struct ApiKernel;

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

// JSON text with the members in declaration order.
std::string to_json_text(const DaemonResourceSnapshot& snapshot);
std::string to_json_text(const AgentHostResourcesSnapshot& snapshot);
nlohmann::ordered_json to_ordered_json(const AgentHostResourceRow& row);
nlohmann::ordered_json to_ordered_json(const AgentHostProcessRow& row);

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

// One process of the process table, as the samplers need it.
struct ProcessSample {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> parent_pid;
  std::string name;
  float cpu_percent_of_one = 0;  // usage between the last two refreshes, % of one processor
  std::uint64_t memory_rss_bytes = 0;
};

// Reads processor time, memory and the process table from /proc; usage is measured between
// two refreshes of the same reader.
class ProcessTableReader {
 public:
  ProcessTableReader();
  ~ProcessTableReader();
  // Refreshes every process (own_only: only this process).
  void refresh(bool own_only);
  const std::vector<ProcessSample>& processes() const;
  std::uint32_t logical_cpus() const;
  std::uint64_t memory_total_bytes() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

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

// One cycle of the agent-host sampler, from its inputs; exposed for tests.
AgentHostResourcesSnapshot attribute_agent_processes(
    const std::vector<ProcessSample>& processes, std::uint32_t own_pid,
    const std::vector<HostRegistration>& registrations, const std::vector<AgentListing>& agents,
    std::uint32_t logical_cpus, std::uint64_t memory_total_bytes, std::int64_t now_ms);

DaemonResourcesHandle spawn_daemon_resource_sampler();
AgentHostResourcesHandle spawn_agent_host_resource_sampler(std::weak_ptr<ApiKernel> kernel);

}  // namespace velmiros::api
