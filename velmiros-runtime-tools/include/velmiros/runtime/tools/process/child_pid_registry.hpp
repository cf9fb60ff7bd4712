// The registry of the child process ids that agents' tools started, with the agent and the tool
// that started each: the PID guard reads it, so that an agent can only signal its own children.
// The kernel holds one for the whole daemon and hands it to every tool call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "velmiros/base/concurrency/concurrent_map.hpp"

namespace velmiros::runtime::tools {

// Operating-system process id -> (agent id, tool that started the child).
class ChildPidRegistry {
 public:
  struct Entry {
    std::string agent_id;
    std::string tool;  // "process_start" or "shell_exec"
  };
  // Stores the pair under the pid, replacing an entry already there.
  void register_child_pid(std::uint32_t pid, std::string agent_id, std::string tool);
  void remove(std::uint32_t pid);
  std::optional<Entry> get(std::uint32_t pid) const;

 private:
  base::ConcurrentMap<std::uint32_t, Entry> entries_;
};

}  // namespace velmiros::runtime::tools
