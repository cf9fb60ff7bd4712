// The kernel's compaction entry for one agent: a session of more than 30 messages keeps its 10
// newest (repaired), and the summary of the rest goes into the agent's canonical session.
// Used before a turn, after a long streaming turn, and on request (API and chat commands).
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/kernel_error.hpp"
#include "velmiros/memory/substrate/substrate.hpp"
#include "velmiros/runtime/compaction/compaction_error.hpp"
#include "velmiros/runtime/llm/llm_driver.hpp"

namespace velmiros::kernel {

// Fails AgentNotFound, Store, Driver (the agent's model driver could not be made) or Busy.
using runtime::CompactionError;
using runtime::CompactionErrorKind;

// What the entry reads of the agent's registry entry.
struct CompactionAgent {
  base::Uuid session_id;
  std::string model;
};

// The kernel services the entry calls; the registry copy and the driver resolution.
struct CompactionHost {
  std::function<std::optional<CompactionAgent>(const base::Uuid& agent_id)> agent_entry;
  // Its error's text is the display text ("Agent LLM driver init failed: ...").
  std::function<KernelOpResult<runtime::SharedLlmDriver>(const base::Uuid& agent_id)>
      resolve_driver;
};

// The report text, or the first error's text: "Agent not found: <id>", a store's error, or the
// driver's. LLM failures never fail it: they end in the fallback summary.
std::expected<std::string, CompactionError> compact_session(const CompactionHost& host,
                                                            const memory::MemorySubstrate& memory,
                                                            const base::Uuid& agent_id);

// The same for a holder of the agent's session (a turn, under the agent's turn lock), loaded
// and unchanged since: it is compacted as held, without reading it again. Afterwards `session`
// is the session as stored (read again only when the save merged another writer's messages or
// the agent has another session now); on failure it is as it was given.
std::expected<std::string, CompactionError> compact_held_session(
    const CompactionHost& host, const memory::MemorySubstrate& memory, const base::Uuid& agent_id,
    memory::Session& session);

// The same for a holder (a turn, under the agent's turn lock) whose last save of `session` went
// through: compacted as held when the row holds exactly that save; when another writer's
// messages were merged into it, the row is compacted as compact_session does and `session`
// is left as it is.
std::expected<std::string, CompactionError> compact_saved_session(
    const CompactionHost& host, const memory::MemorySubstrate& memory, const base::Uuid& agent_id,
    memory::Session& session);

}  // namespace velmiros::kernel
