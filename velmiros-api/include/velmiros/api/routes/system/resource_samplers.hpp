// The two resource samplers: the daemon's own processor and memory use, and the processes
// that tools started for each agent (with their descendants). Each runs on its own thread and
// replaces a shared snapshot; handlers only read copies.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/api/resource_snapshots.hpp"

namespace velmiros::api {

struct ApiKernel;

// JSON text with the members in declaration order.
std::string to_json_text(const DaemonResourceSnapshot& snapshot);
std::string to_json_text(const AgentHostResourcesSnapshot& snapshot);
nlohmann::ordered_json to_ordered_json(const AgentHostResourceRow& row);
nlohmann::ordered_json to_ordered_json(const AgentHostProcessRow& row);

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

// One cycle of the agent-host sampler, from its inputs; exposed for tests.
AgentHostResourcesSnapshot attribute_agent_processes(
    const std::vector<ProcessSample>& processes, std::uint32_t own_pid,
    const std::vector<HostRegistration>& registrations, const std::vector<AgentListing>& agents,
    std::uint32_t logical_cpus, std::uint64_t memory_total_bytes, std::int64_t now_ms);

DaemonResourcesHandle spawn_daemon_resource_sampler();
AgentHostResourcesHandle spawn_agent_host_resource_sampler(std::weak_ptr<ApiKernel> kernel);

}  // namespace velmiros::api
