// The system prompt of an agent's turn: what the kernel gathers for it (the workspace's
// identity files, the user's name from shared memory, the other agents, the date, the summary
// of earlier conversation, the sender) and how the built prompt and the previous-context block
// reach the agent loop through the turn's own copy of the manifest. The registry's manifest is
// never changed.
#pragma once

#include <memory>

#include "velmiros/runtime/mcp/mcp_connection_list.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/base/uuid.hpp"
#include "velmiros/kernel/agents/agent_registry.hpp"
#include "velmiros/memory/memory_error.hpp"
#include "velmiros/runtime/prompt/prompt_builder.hpp"
#include "velmiros/types/agents/agent_manifest.hpp"
#include "velmiros/types/tools/tool.hpp"

namespace velmiros::memory {
class MemorySubstrate;
}
namespace velmiros::runtime {
class AgentGraphMemoryWriter;
class StampMemo;
}  // namespace velmiros::runtime

namespace velmiros::kernel {

// Manifest metadata keys the agent loop reads: the system prompt is complete as it stands, and
// the text it places first in the conversation.
inline constexpr std::string_view kExpandedPromptKey = "kernel_expanded_system_prompt_v1";
inline constexpr std::string_view kCanonicalContextKey = "canonical_context_msg";

// The most of one identity file that reaches the prompt.
inline constexpr std::size_t kIdentityFileMaxBytes = 32'768;

// The workspace file `name`, when it is a regular file inside the workspace (links that leave
// it are not followed), UTF-8 and not blank. Only its first 32 KiB are read, cut back to a
// character boundary. Never reports an error.
std::optional<std::string> read_identity_file(const std::filesystem::path& workspace,
                                              std::string_view name);

// read_identity_file, kept while the file's stamp (inode, size, times) stays the same and
// handed out as the kept text itself; with a memo, the stamp is the memo's.
std::optional<runtime::SharedText> kept_identity_file(const std::filesystem::path& workspace,
                                                      std::string_view name,
                                                      runtime::StampMemo* memo = nullptr);

// kept_identity_file of each of `names` (the first kIdentityGroupMax of them; the texts past
// the names given are none), looked up together: the texts are kept as one group while the
// stamps of all the files stay the same, and a changed group is made from kept_identity_file.
inline constexpr std::size_t kIdentityGroupMax = 8;
using IdentityTexts = std::array<std::optional<runtime::SharedText>, kIdentityGroupMax>;
IdentityTexts kept_identity_files(const std::filesystem::path& workspace,
                                  std::span<const std::string_view> names,
                                  runtime::StampMemo* memo = nullptr);

// The local date line: "Saturday, December 06, 2025 (2025-12-06 09:05 +01:00)".
std::string prompt_date_line(std::chrono::system_clock::time_point now);

// Name, state and model of every entry, in the given order.
std::vector<runtime::PeerAgent> peer_agent_summaries(const std::vector<AgentSummary>& agents);

// The peer lines of a registry's summaries (AgentRegistry::summaries); the lines of the summaries
// asked for last are kept and handed out again while the registry hands out the same summaries.
std::shared_ptr<const runtime::PeerLines> peer_lines_of(
    const std::shared_ptr<const std::vector<AgentSummary>>& agents);

// The text the loop places before the conversation: nothing for a subagent or without a
// summary; otherwise "[Previous conversation context]" and the summary cut to 500 characters
// ("..." when cut), after the host toolchain text when one is given.
std::optional<std::string> previous_context_block(
    bool is_subagent, const std::optional<std::string>& summary,
    const std::optional<std::string>& host_toolchain = std::nullopt);

// True when the manifest metadata holds "is_subagent" = JSON true (a text "true" does not count).
bool is_subagent_manifest(const types::AgentManifest& manifest);

// What the kernel hands the prompt assembly of one turn.
struct TurnPromptSources {
  const memory::MemorySubstrate& memory;
  base::Uuid agent_id;
  // The whole registry's lines, the turn's own agent included (peer_lines_of).
  std::shared_ptr<const runtime::PeerLines> peer_agents;
  const std::filesystem::path& home_dir;  // the kernel's, read in place
  const runtime::ToolList& tools;         // the turn's tools, in offer order
  std::optional<std::string> sender_id;
  std::optional<std::string> sender_name;
  // The session the turn runs in: its VESK MCP blocks are recalled for the prompt.
  std::optional<base::Uuid> session_id;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  // The kernel's MCP tools and managed server names (the connected servers section), and its
  // live connections (the readiness block); none: no MCP part.
  std::vector<types::ToolDefinition> mcp_tools;
  std::vector<std::string> mcp_servers;
  std::shared_ptr<const runtime::McpConnectionList> mcp_connections;
  // The skills section's list and the skills' prompt contexts, from the turn's skill snapshot.
  runtime::SharedText skill_summary;
  runtime::SharedText skill_prompt_context;
  // The memo of the turn's looks at files so far, whose moment the prompt's looks share (none:
  // the prompt makes its own).
  runtime::StampMemo* looks = nullptr;
  // Where the graph writer the agent's VESK MCP notes were read through is left (none: nowhere).
  std::shared_ptr<runtime::AgentGraphMemoryWriter>* notes_graph = nullptr;
  // The block about the agent's shared operator terminal; none: no such block.
  std::optional<std::string> terminal_assist;
  // A turn for a sender the operator has not allowed: no shared user name, no canonical
  // summary of the owner's conversations, no USER.md or MEMORY.md.
  bool guest = false;
};

// What changed in an agent's MCP readiness since its last turn: the new flags as compact JSON
// and the ids of the readiness checks, in key order.
struct McpReadinessChange {
  std::string digest;
  std::vector<std::string> check_ids;
};

// The readiness step of a turn: the readiness block and then the VESK policy sentence, each
// appended to `prompt` after two line feeds when not empty; the agent's last readiness digest
// is kept under "mcp_readiness_digest:<agent id>" and replaced when it changed. The change when
// the digest changed (a failed read counts as one).
std::optional<McpReadinessChange> append_mcp_readiness(
    std::string& prompt, const runtime::McpConnectionList& connections,
    const memory::MemorySubstrate& memory, const base::Uuid& agent_id);
// The stored bytes of the agent's last readiness digest, as KvStore::kv_get_bytes reads them.
using PreviousReadinessDigest = memory::MemoryResult<std::optional<std::string>>;
// The same with the last digest read already.
std::optional<McpReadinessChange> append_mcp_readiness(
    std::string& prompt, const runtime::McpConnectionList& connections,
    const memory::MemorySubstrate& memory, const base::Uuid& agent_id,
    const PreviousReadinessDigest& previous);

// Gathers the prompt's inputs; no source that is missing or in error ends the turn. With
// `digest` and MCP connections, the agent's last readiness digest is read with the other rows
// of the main database into it.
runtime::PromptContext gather_prompt_context(const types::AgentManifest& manifest,
                                             TurnPromptSources sources,
                                             PreviousReadinessDigest* digest = nullptr);

// The readiness step's part of an expanded prompt: its text goes to the turn, which places it
// after the turn's own blocks.
struct TurnReadiness {
  std::string block;  // the readiness block and the VESK policy sentence (empty: none)
  std::optional<McpReadinessChange> change;
};

// Builds the prompt into the working manifest's system prompt, marks it complete and sets the
// previous-context block when there is one. The readiness step runs here but its text is not
// appended: it is handed back with the change of the turn, when there was one.
TurnReadiness expand_turn_system_prompt(types::AgentManifest& manifest, TurnPromptSources sources);

}  // namespace velmiros::kernel
