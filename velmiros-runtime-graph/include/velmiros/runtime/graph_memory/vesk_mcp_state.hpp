// The recall, before a turn, of an agent's latest VESK MCP notes (what the toolchain can do,
// what to call next, how the program lines up with its contract, where the set-up wizard
// stands): the blocks the agent loop keeps in memory for the session, and three of them also
// kept as facts in the agent's graph memory, which win.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/hardening/vesk_mcp_session.hpp"

namespace velmiros::runtime {

class AgentGraphMemoryWriter;

struct VeskMcpState {
  std::optional<std::string> capabilities;
  std::optional<std::string> recommended_next;
  std::optional<std::string> contract_alignment;
  std::optional<std::string> wizard_state;
  bool operator==(const VeskMcpState&) const = default;
};

inline constexpr std::string_view kVeskMcpCapabilitiesTag = "mcp:vesk:capabilities";
inline constexpr std::string_view kVeskMcpRecommendedNextTag = "mcp:vesk:recommended_next";
inline constexpr std::string_view kVeskMcpWizardStateTag = "mcp:vesk:wizard_state";

// `agents/<agent id>/vesk_memory.db` under the home; the file need not exist.
std::filesystem::path agent_memory_db_path(const std::filesystem::path& home,
                                           std::string_view agent_id);

// The in-memory blocks of a session (a day after their last write they are gone).
VeskMcpState vesk_mcp_state_snapshot(const base::Uuid& session);

// The fact of the agent's newest semantic node tagged `key` in its graph memory; nothing when the
// database file is missing (it is never created here) or cannot be read.
std::optional<std::string> load_persisted_mcp_note(const std::filesystem::path& home,
                                                   std::string_view agent_id, std::string_view key);

// The in-memory notes with, when the agent id text is given, the persisted capabilities,
// recommended-next and wizard notes in their place; the contract alignment is memory's only.
// With `read_through`, the graph writer the notes were read through is left there (null when the
// graph was not there), for a turn to write with.
VeskMcpState load_vesk_mcp_state(const std::filesystem::path& home, VeskMcpState in_memory,
                                 const std::optional<std::string>& agent_id_text,
                                 std::shared_ptr<AgentGraphMemoryWriter>* read_through = nullptr);
// Lets go of the notes the process keeps of the agent (a killed agent's id is never asked for
// again); how many agents' notes it keeps.
void forget_kept_mcp_notes(std::string_view agent_id);
std::size_t kept_mcp_notes_count();

}  // namespace velmiros::runtime
