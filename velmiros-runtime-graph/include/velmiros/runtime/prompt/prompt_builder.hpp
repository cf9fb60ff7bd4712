// The agent's system prompt: one record of facts about the agent and its turn turned into a
// list of markdown sections in a fixed order, joined with blank lines. Pure text assembly: no
// files are read and no services called.
//
// Text from outside (workspace files, skill and server summaries, tool output, chat names)
// cannot pass itself off as a section of the prompt: values placed inside a line are kept on
// that line, and headings inside placed blocks are escaped.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmiros/runtime/prompt/granted_tools.hpp"
#include "velmiros/runtime/prompt/shared_text.hpp"
#include "velmiros/types/config/shell_guard_modes.hpp"

namespace velmiros::runtime {

struct PeerAgent {
  std::string name;
  std::string state;  // the lifecycle state's name: Created, Running, Suspended, ...
  std::string model;
};

// The "## Peer Agents" lines of a list of agents, one per agent in the list's order, written
// once and shared by every prompt made while the list holds; each prompt leaves out the lines
// of its own agent.
class PeerLines {
 public:
  explicit PeerLines(const std::vector<PeerAgent>& peers);
  // The lines of a list that keeps most of `before`'s agents, the same as the list's own lines
  // but made by copying the kept ones: the list's i-th agent keeps `before`'s line `from[i]`
  // (the same name, state and model), or, for `kFresh`, has the next agent of `fresh` (in list
  // order). The kept lines must come in `before`'s order (`from` increasing, leaving out kFresh).
  static constexpr std::size_t kFresh = static_cast<std::size_t>(-1);
  PeerLines(const PeerLines& before, const std::vector<std::size_t>& from,
            const std::vector<PeerAgent>& fresh);

  bool empty() const { return ends_.empty(); }
  std::size_t size() const { return ends_.size(); }
  // Every line but those of agents named `own`.
  void append_without(std::string& out, std::string_view own) const;

 private:
  std::string text_;               // the lines, each ending in a line feed
  std::vector<std::size_t> ends_;  // where each line ends in text_
  // (name, line) sorted by name, then line: the lines of one name are found by a search.
  std::vector<std::pair<std::string, std::size_t>> by_name_;
};

struct RecalledMemory {
  std::string key;
  std::string content;
  bool operator==(const RecalledMemory&) const = default;
};

// An optional text is *present* when it exists and is not blank; *given* when it exists.
struct PromptContext {
  std::string agent_name;
  std::string agent_description;
  std::string base_system_prompt;
  GrantedTools granted_tools;  // in offer order
  std::vector<RecalledMemory> recalled_memories;
  SharedText skill_summary;
  // Placed cut to kSkillPromptContextChars characters: only its first
  // escape_headings_capped_reach(kSkillPromptContextChars) bytes are read.
  SharedText skill_prompt_context;
  std::string mcp_summary;
  // The other agents (the list may hold this agent too); none or an empty list: no section.
  std::shared_ptr<const PeerLines> peer_agents;
  std::optional<std::string> workspace_path;
  std::optional<std::string> vesk_library_root;
  std::optional<SharedText> soul_md;
  std::optional<SharedText> user_md;
  std::optional<SharedText> memory_md;
  std::optional<std::string> previous_context;  // for the kernel's own block; not read here
  std::optional<std::string> user_name;
  std::optional<std::string> channel_type;
  std::optional<SharedText> agents_md;
  std::optional<SharedText> bootstrap_md;
  std::optional<std::string> workspace_context;  // the rendered "## Workspace Context" section
  std::optional<SharedText> identity_md;
  std::optional<SharedText> heartbeat_md;
  std::optional<std::string> current_date;
  std::optional<std::string> sender_id;
  std::optional<std::string> sender_name;
  std::optional<std::string> vesk_capabilities_digest;
  std::optional<std::string> vesk_recommended_next;
  std::optional<std::string> vesk_wizard_state;
  std::optional<std::string> vesk_contract_alignment;
  std::optional<std::string> terminal_assist;
  bool is_subagent = false;
  bool is_autonomous = false;
  std::optional<types::ShellPathGuardMode> shell_path_guard;
  // The peer lists compare by identity: a list is never changed once made.
  bool operator==(const PromptContext&) const = default;
};

// The language's home and source, named in the language section as its authoritative sources.
inline constexpr std::string_view kVeskWebsiteUrl = "https://veskcode.org";
inline constexpr std::string_view kVeskRepositoryUrl = "https://veskcode.org/source";

inline constexpr std::string_view kVeskHeading = "## VESK (VESK)";
inline constexpr std::string_view kHostEnvironmentHeading =
    "## Host environment (VelmirOS, not Dunmarro)";

// The most of the skills' prompt contexts the prompt holds, in characters.
inline constexpr std::size_t kSkillPromptContextChars = 2000;

// Never fails.
std::string build_system_prompt(const PromptContext& context);

// Room a turn's system prompt is given past its text for the sections appended to it (the
// kernel's readiness and toolchain blocks, then the turn's memory and context sections), so that
// appending them does not copy the prompt again.
inline constexpr std::size_t kAppendedSectionsRoom = 20 * 1024;

// What build_system_prompt(context) gives, with room for kAppendedSectionsRoom more bytes. The
// context is kept by this thread with its prompt: a context that equals the kept one in all but
// the date's text (and the kernel's own block) gets the kept prompt with its date line written
// again, instead of a prompt made anew.
std::string build_kept_system_prompt(PromptContext context);

// A turn's system prompt handed back once the turn is done with it. When it still starts with
// the prompt this thread keeps, the next build_kept_system_prompt that gives the kept prompt
// gives it cut back to that, instead of copying the kept prompt into a new string.
void give_back_system_prompt(std::string prompt);

// Appends the language section and the host-environment section when the prompt lacks their
// headings, each after a blank line. Used for system prompts that were not built here.
void ensure_core_prompt_sections(std::string& prompt);

// The "## Memory" section: guidance on the memory tools and up to five recalled memories.
std::string memory_guidance_section(const std::vector<RecalledMemory>& memories);
// The same section written at the end of `prompt`.
void append_memory_guidance_section(std::string& prompt,
                                    const std::vector<RecalledMemory>& memories);

}  // namespace velmiros::runtime
