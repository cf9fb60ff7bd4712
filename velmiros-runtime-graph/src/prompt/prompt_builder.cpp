// Assembling the system prompt's sections in their fixed order.
#include "velmiros/runtime/prompt/prompt_builder.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "prompt_texts.hpp"
#include "velmiros/base/concurrency/kept_by_key.hpp"
#include "velmiros/runtime/prompt/tools_section.hpp"
#include "velmiros/runtime/text_guards.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {
namespace {

namespace texts = prompt_texts;
using types::ShellPathGuardMode;

// A text given that holds more than blanks (a std::string or a SharedText).
template <typename Text>
bool present(const std::optional<Text>& text) {
  return text.has_value() && !text::trim_white_space(*text).empty();
}

// A block of outside text placed into the prompt: its headings escaped, then capped.
std::string placed_block(std::string_view text, std::size_t max_chars) {
  return escape_headings_capped(text, max_chars);
}

std::string language_section() {
  return fmt::format(
      "{}\nThis environment integrates the **VESK** language. **VESK** and **VeskCode** name the "
      "same project.\n- Website: {} — authoritative for versions, adapters, syntax and release "
      "notes.\n- Source repository: {} — authoritative for versions, adapters, syntax and "
      "release notes.\n\nConsult them with **web_fetch** or **web_search** instead of inventing "
      "changelog details. The **embedded runtime version** in this host may differ from the "
      "latest package (`pip install veskcode`) or git tag.",
      kVeskHeading, kVeskWebsiteUrl, kVeskRepositoryUrl);
}

// ---- workspace contract, cached per agent, workspace, guard and library -----------------------

class ContractCache {
 public:
  static constexpr std::size_t kCapacity = 256;

  std::optional<std::string> get(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    entries_.splice(entries_.begin(), entries_, it->second);
    return it->second->second;
  }

  void put(const std::string& key, std::string text) {
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(text);
      entries_.splice(entries_.begin(), entries_, it->second);
      return;
    }
    entries_.emplace_front(key, std::move(text));
    index_[key] = entries_.begin();
    if (entries_.size() > kCapacity) {
      index_.erase(entries_.back().first);
      entries_.pop_back();
    }
  }

 private:
  std::mutex mutex_;
  std::list<std::pair<std::string, std::string>> entries_;  // most recently used first
  std::unordered_map<std::string, std::list<std::pair<std::string, std::string>>::iterator> index_;
};

ContractCache& contract_cache() {
  static ContractCache cache;
  return cache;
}

std::string_view guard_key(const std::optional<ShellPathGuardMode>& guard) {
  if (!guard) return "default";
  switch (*guard) {
    case ShellPathGuardMode::Off:
      return "Off";
    case ShellPathGuardMode::Warn:
      return "Warn";
    case ShellPathGuardMode::Enforce:
      break;
  }
  return "Enforce";
}

std::string workspace_contract(const PromptContext& c) {
  const std::string& path = *c.workspace_path;
  const std::string library = c.vesk_library_root.value_or("");
  // Names and paths may hold "|"; their lengths keep two different pairs from sharing a key.
  const std::string key = fmt::format("{}:{}|{}:{}|{}|{}", c.agent_name.size(), c.agent_name,
                                      path.size(), path, guard_key(c.shell_path_guard), library);
  if (auto cached = contract_cache().get(key)) return *cached;

  std::string_view policy = texts::kPathPolicyEnforce;
  if (c.shell_path_guard == ShellPathGuardMode::Off) policy = texts::kPathPolicyOff;
  if (c.shell_path_guard == ShellPathGuardMode::Warn) policy = texts::kPathPolicyWarn;
  const std::string library_text =
      c.vesk_library_root
          ? fmt::format(
                "Read-only VESK ecosystem/stdlib material: use the virtual prefix "
                "**`vesk-library/...`** in `file_read` / `file_list` (resolved under host "
                "`{}`).",
                single_line(*c.vesk_library_root))
          : std::string(
                "Read-only VESK ecosystem/stdlib material: use **`vesk-library/...`** in "
                "`file_read` / `file_list` (resolved by the daemon against the host VESK "
                "library).");
  std::string section = fmt::format(
      "## Workspace contract\n- **Isolated workspace:** durable project files live under `{}`. "
      "Prefer `file_*`, `apply_patch`, and `shell_exec` paths relative to this directory.\n- "
      "**Path policy:** {}\n- {}\n- **Bridges and bots:** custom Node/Python services, "
      "Apollo-style trees, or third-party checkouts should live **inside this workspace** (or "
      "another path the operator assigned as the workspace). Avoid ad-hoc dependencies on "
      "unrelated app folders or sibling repos unless the user explicitly asked for them.",
      single_line(path), policy, library_text);
  contract_cache().put(key, section);
  return section;
}

// ---- sections with inputs ----------------------------------------------------------------------

bool grants_vesk_tools(const GrantedTools& tools) {
  for (const auto& name : tools) {
    // "mcp_vesk_<anything>": at least three "_"-separated parts, the first two mcp and vesk.
    if (name.starts_with("mcp_vesk_")) return true;
  }
  return false;
}

std::string vesk_mcp_block(const PromptContext& c) {
  std::string block(texts::kVeskMcpTools);
  for (const auto* part : {&c.vesk_capabilities_digest, &c.vesk_recommended_next,
                           &c.vesk_wizard_state, &c.vesk_contract_alignment}) {
    if (present(*part)) block += "\n\n" + escape_headings(**part);
  }
  if (!present(c.vesk_capabilities_digest)) block += texts::kVeskStaticFallback;
  return block;
}

// The persona text without fenced code blocks and without runs of blank lines.
std::string clean_soul(std::string_view soul) {
  std::string out;
  bool in_fence = false;
  std::size_t start = 0;
  while (start < soul.size()) {
    auto feed = soul.find('\n', start);
    std::string_view line =
        soul.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
    start = feed == std::string_view::npos ? soul.size() : feed + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (text::trim_white_space(line).starts_with("```")) {
      in_fence = !in_fence;
      continue;
    }
    if (in_fence) continue;
    out += line;
    out += '\n';
  }
  // Runs of blank lines shrink to one in a single pass; searching again from the start after
  // each replacement took quadratic time on a persona of many blank lines.
  std::string collapsed;
  collapsed.reserve(out.size());
  std::size_t feeds = 0;
  for (char c : out) {
    feeds = c == '\n' ? feeds + 1 : 0;
    if (feeds <= 2) collapsed += c;
  }
  return std::string(text::trim_white_space(collapsed));
}

// The workspace line and the identity files, each a section of its own: written through
// `next`, which puts two line feeds before each, as it does before every section but the first.
template <class Next>
void write_identity_sections(const PromptContext& c, std::string& prompt, Next& next) {
  if (c.workspace_path) {
    next() += "## Workspace\nWorkspace: ";
    prompt += single_line(*c.workspace_path);
  }
  if (present(c.identity_md)) {
    next() += "## Identity\n";
    prompt += placed_block(*c.identity_md, 500);
  }
  if (present(c.soul_md)) {
    next() +=
        "## Persona\nEmbody this identity in your tone and communication style. Be natural, not "
        "stiff or generic.\n";
    prompt += placed_block(clean_soul(*c.soul_md), 1000);
  }
  if (present(c.user_md)) {
    next() += "## User Context\n";
    prompt += placed_block(*c.user_md, 500);
  }
  if (present(c.memory_md)) {
    next() += "## Long-Term Memory\n";
    prompt += placed_block(*c.memory_md, 500);
  }
}

std::string channel_section(const std::string& channel) {
  struct Channel {
    std::string_view name;
    int limit;
    std::string_view hint;
  };
  static constexpr Channel kChannels[] = {
      {"irc", 512, "Keep messages very short. No markdown — plain text only."},
      {"slack", 4000, "Use Slack mrkdwn formatting (*bold*, _italic_, `code`)."},
      {"teams", 28000, "Use Teams-compatible markdown."},
      {"matrix", 65535, "Matrix supports rich formatting. Use markdown freely."},
      {"discord", 2000,
       "Use Discord markdown. Split long responses across multiple messages if "
       "needed."},
      {"telegram", 4096,
       "Use Telegram-compatible formatting (bold with *, code with `backticks`)."},
      {"whatsapp", 4096, "Keep messages concise. WhatsApp has limited formatting."},
  };
  int limit = 4096;
  std::string_view hint = "Use markdown formatting where supported.";
  for (const auto& entry : kChannels) {
    if (entry.name == channel) {
      limit = entry.limit;
      hint = entry.hint;
    }
  }
  return fmt::format("## Channel\nYou are responding via {}. Keep messages under {} chars.\n{}",
                     single_line(channel), limit, hint);
}

std::string sender_section(const PromptContext& c) {
  if (c.sender_name && c.sender_id) {
    return fmt::format("## Sender\nMessage from: {} ({})", single_line(*c.sender_name),
                       single_line(*c.sender_id));
  }
  return "## Sender\nMessage from: " + single_line(c.sender_name ? *c.sender_name : *c.sender_id);
}

constexpr std::string_view kPeersHead =
    "## Peer Agents\nYou are part of a multi-agent system. These agents are running alongside "
    "you:\n";
constexpr std::string_view kPeersTail =
    "\nYou can communicate with them using `agent_send` (by name) and see all agents with "
    "`agent_list`. Delegate tasks to specialized agents when appropriate.";

std::string peers_section(const PromptContext& c) {
  std::string section(kPeersHead);
  c.peer_agents->append_without(section, c.agent_name);
  section += kPeersTail;
  return section;
}

// The skills' prompt context placed as a block. Turn after turn it is mostly the same text (the
// kernel's own registry's, cut to what its cap can reach), so each thread keeps the last text's
// placed form.
const std::string& placed_skill_prompt_context(std::string_view text) {
  thread_local std::string last_text;
  thread_local std::string last_placed = placed_block("", kSkillPromptContextChars);
  if (text != last_text) {
    last_placed = placed_block(text, kSkillPromptContextChars);
    last_text.assign(text);
  }
  return last_placed;
}

std::string skills_section(const PromptContext& c) {
  std::string section = "## Skills\n";
  if (!c.skill_summary.empty()) {
    section += "You have installed skills. If a request matches a skill, use its tools directly.\n";
    section += escape_headings(text::trim_white_space(c.skill_summary));
  }
  if (!c.skill_prompt_context.empty()) {
    section += '\n';
    section += placed_skill_prompt_context(c.skill_prompt_context);
  }
  return section;
}

bool knows_user_name(const PromptContext& c) {
  if (c.user_name) return true;
  for (const auto& memory : c.recalled_memories) {
    if (memory.key == "user_name") return true;
  }
  return false;
}

}  // namespace

namespace {

void append_peer_line(std::string& text, const PeerAgent& peer) {
  text += fmt::format("- **{}** ({}) — model: {}\n", single_line(peer.name),
                      single_line(peer.state), single_line(peer.model));
}

}  // namespace

PeerLines::PeerLines(const std::vector<PeerAgent>& peers) {
  ends_.reserve(peers.size());
  by_name_.reserve(peers.size());
  for (const auto& peer : peers) {
    append_peer_line(text_, peer);
    by_name_.emplace_back(peer.name, ends_.size());
    ends_.push_back(text_.size());
  }
  std::ranges::sort(by_name_);
}

PeerLines::PeerLines(const PeerLines& before, const std::vector<std::size_t>& from,
                     const std::vector<PeerAgent>& fresh) {
  // The new lines are written first, so that the text is made at its size.
  std::string written;
  std::vector<std::size_t> written_ends;
  for (const auto& peer : fresh) {
    append_peer_line(written, peer);
    written_ends.push_back(written.size());
  }
  const auto line_begin = [&](std::size_t line) { return line == 0 ? 0 : before.ends_[line - 1]; };
  std::size_t size = written.size();
  for (const auto line : from) {
    if (line != kFresh) size += before.ends_[line] - line_begin(line);
  }
  text_.reserve(size);
  ends_.reserve(from.size());
  // Where each kept line of `before` now stands (kFresh: not kept).
  std::vector<std::size_t> now(before.ends_.size(), kFresh);
  std::vector<std::pair<std::string, std::size_t>> added;
  std::size_t next_fresh = 0;
  for (std::size_t i = 0; i < from.size(); ++i) {
    if (from[i] == kFresh) {
      const std::size_t begin = next_fresh == 0 ? 0 : written_ends[next_fresh - 1];
      text_.append(written, begin, written_ends[next_fresh] - begin);
      added.emplace_back(fresh[next_fresh++].name, i);
    } else {
      const std::size_t begin = line_begin(from[i]);
      text_.append(before.text_, begin, before.ends_[from[i]] - begin);
      now[from[i]] = i;
    }
    ends_.push_back(text_.size());
  }
  // The kept lines' names stay in their order: their places only move along with the lines,
  // which keep their order. The new names are sorted on their own and merged in.
  std::vector<std::pair<std::string, std::size_t>> kept;
  kept.reserve(from.size() - added.size());
  for (const auto& [name, line] : before.by_name_) {
    if (now[line] != kFresh) kept.emplace_back(name, now[line]);
  }
  std::ranges::sort(added);
  by_name_.reserve(from.size());
  std::merge(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()),
             std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()),
             std::back_inserter(by_name_));
}

void PeerLines::append_without(std::string& out, std::string_view own) const {
  const auto first = std::ranges::lower_bound(
      by_name_, own, {}, [](const auto& entry) -> std::string_view { return entry.first; });
  std::size_t from = 0;  // the start of the lines not yet written
  for (auto it = first; it != by_name_.end() && it->first == own; ++it) {
    const std::size_t begin = it->second == 0 ? 0 : ends_[it->second - 1];
    out.append(text_, from, begin - from);
    from = ends_[it->second];
  }
  out.append(text_, from);
}

namespace {

// The memory section written at the end of `out`.
void append_memory_guidance(std::string& out, const std::vector<RecalledMemory>& memories) {
  out += "## Memory\n";
  if (memories.empty()) {
    out +=
        "- When the user asks about something from a previous conversation, use memory_recall "
        "first.\n- Store important preferences, decisions, and context with memory_store for "
        "future use.";
    return;
  }
  out +=
      "- Use the recalled memories below to inform your responses.\n- Only call memory_recall if "
      "you need information not already shown here.\n- Store important preferences, decisions, "
      "and context with memory_store for future use.";
  out += "\n\nRecalled memories:\n";
  for (std::size_t i = 0; i < memories.size() && i < 5; ++i) {
    if (memories[i].key.empty()) {
      out += "- ";
    } else {
      out += "- [";
      out += single_line(memories[i].key);
      out += "] ";
    }
    // Placed as placed_block places it, straight into the prompt.
    append_escape_headings_capped(out, memories[i].content, 500);
    out += '\n';
  }
}

}  // namespace

std::string memory_guidance_section(const std::vector<RecalledMemory>& memories) {
  std::string section;
  append_memory_guidance(section, memories);
  return section;
}

void append_memory_guidance_section(std::string& prompt,
                                    const std::vector<RecalledMemory>& memories) {
  append_memory_guidance(prompt, memories);
}

namespace {

// Where the date's text lies in a prompt.
struct DateSpan {
  std::size_t at = 0;
  std::size_t size = 0;
};

// `room` is what the caller will append: reserved with the prompt's own, so that making room
// afterwards copies nothing.
std::string write_system_prompt(const PromptContext& c, DateSpan& date, std::size_t room = 0) {
  const bool top_level = !c.is_subagent;
  // Each section is written straight into the prompt, two line feeds before all but the first.
  std::string prompt;
  prompt.reserve(16 * 1024 + room);
  bool first = true;
  const auto next = [&]() -> std::string& {
    if (!first) prompt += "\n\n";
    first = false;
    return prompt;
  };

  if (!c.base_system_prompt.empty()) {
    next() += c.base_system_prompt;
  } else {
    fmt::format_to(std::back_inserter(next()),
                   "You are {}, an AI agent running inside the VelmirOS Agent OS.\n{}",
                   c.agent_name, c.agent_description);
  }
  if (c.current_date) {
    next() += "## Current Date\nToday is ";
    date.at = prompt.size();
    prompt += single_line(*c.current_date);
    date.size = prompt.size() - date.at;
    prompt += '.';
  }
  if (top_level && c.workspace_path) next() += workspace_contract(c);
  static const std::string language = language_section();
  next() += language;
  // The VESK tools come from a tool server: an agent that is not offered them is never told of
  // them.
  const bool vesk_tools = grants_vesk_tools(c.granted_tools);
  if (vesk_tools) {
    next() += texts::kVeskAuthoring;
    next() += vesk_mcp_block(c);
  }
  for (const auto& name : c.granted_tools) {
    if (name.starts_with("mcp_google_workspace_mcp_")) {
      next() += texts::kGoogleWorkspace;
      break;
    }
  }
  next() += texts::kHostEnvironment;
  if (top_level) {
    next() += texts::kToolCallBehaviorHead;
    prompt += vesk_tools ? texts::kToolCallBehaviorVeskTools : texts::kToolCallBehaviorFileTools;
    prompt += texts::kToolCallBehaviorTail;
  }
  if (top_level && present(c.agents_md)) next() += placed_block(*c.agents_md, 2000);
  if (auto tools = tools_section(c.granted_tools); !tools.empty()) next() += tools;
  next() += top_level ? texts::kKernelScheduler : texts::kSubagentScheduling;
  append_memory_guidance(next(), c.recalled_memories);
  if (!c.skill_summary.empty() || !c.skill_prompt_context.empty()) next() += skills_section(c);
  if (!c.mcp_summary.empty()) {
    next() += "## Connected Tool Servers (MCP)\n";
    prompt += escape_headings(text::trim_white_space(c.mcp_summary));
  }
  if (top_level && present(c.terminal_assist)) {
    next() += "## Operator terminal (assist)\n";
    prompt += placed_block(*c.terminal_assist, 2000);
  }
  if (top_level) write_identity_sections(c, prompt, next);
  if (top_level && c.is_autonomous && present(c.heartbeat_md)) {
    next() += "## Heartbeat Checklist\n";
    prompt += placed_block(*c.heartbeat_md, 1000);
  }
  if (top_level) {
    if (c.user_name) {
      fmt::format_to(std::back_inserter(next()),
                     "## User Profile\nThe user's name is \"{}\". Address them by name "
                     "naturally when appropriate (greetings, farewells, etc.), but don't overuse "
                     "it.",
                     single_line(*c.user_name));
    } else {
      next() += texts::kFirstContact;
    }
  }
  if (top_level && c.channel_type) next() += channel_section(*c.channel_type);
  if (top_level && (c.sender_id || c.sender_name)) next() += sender_section(c);
  if (top_level && c.peer_agents && !c.peer_agents->empty()) next() += peers_section(c);
  if (top_level) next() += texts::kSafety;
  next() += texts::kOperationalGuidelinesHead;
  if (vesk_tools) prompt += texts::kOperationalGuidelinesVeskTools;
  prompt += texts::kOperationalGuidelinesTail;
  if (top_level && present(c.bootstrap_md) && !knows_user_name(c)) {
    next() += "## First-Run Protocol\n";
    prompt += placed_block(*c.bootstrap_md, 1500);
  }
  if (top_level && present(c.workspace_context)) next() += cap_chars(*c.workspace_context, 1000);
  return prompt;
}

// The prompt last kept for an agent with the context it was made from.
struct KeptPrompt {
  PromptContext context;
  std::string prompt;
  DateSpan date;
  bool made = false;
  // Whether a prompt of the agent was made before: an agent's prompt is kept from its second on.
  bool seen = false;
  // The last turn's prompt given back once its turn was done with it: while it still starts
  // with the kept prompt, the next copy is that prompt cut back to it.
  std::string given_back;
};

// The prompts kept for the agents whose prompts were made lately, by agent: the threads of the
// agents' lanes serve many agents in turn, so a prompt kept by its thread would be found again
// only when the thread's last turn was of the same agent.
using KeptPrompts = base::KeptByKey<std::string, KeptPrompt>;
constexpr std::size_t kKeptPromptAgents = 128;

KeptPrompts& kept_prompts() {
  // Never destroyed: threads may make prompts at exit.
  static auto* prompts = new KeptPrompts(kKeptPromptAgents);
  return *prompts;
}

// The agent of the last kept prompt this thread made, whose prompt a turn gives back.
thread_local std::string t_last_agent;

// Whether two contexts make the same prompt but for the date's text: every field is compared
// but the date (only whether there is one) and the kernel's own block, which the prompt does
// not read. Both are set aside for the comparison and put back.
bool same_but_date(PromptContext& kept, PromptContext& next) {
  if (kept.current_date.has_value() != next.current_date.has_value()) return false;
  auto kept_date = std::exchange(kept.current_date, std::nullopt);
  auto next_date = std::exchange(next.current_date, std::nullopt);
  auto kept_previous = std::exchange(kept.previous_context, std::nullopt);
  auto next_previous = std::exchange(next.previous_context, std::nullopt);
  const bool same = kept == next;
  kept.current_date = std::move(kept_date);
  next.current_date = std::move(next_date);
  kept.previous_context = std::move(kept_previous);
  next.previous_context = std::move(next_previous);
  return same;
}

// The shared pieces of a context found equal to the kept one: the kept context takes those it
// holds other copies of, so that the next turn's, the same copies again, are found equal
// without a look at their texts.
void take_shared(SharedText& kept, SharedText& next) {
  if (!kept.shares(next)) kept = std::move(next);
}

void take_shared(std::optional<SharedText>& kept, std::optional<SharedText>& next) {
  if (kept && next) take_shared(*kept, *next);
}

void take_shared_pieces(PromptContext& kept, PromptContext& next) {
  if (!kept.granted_tools.shares(next.granted_tools)) {
    kept.granted_tools = std::move(next.granted_tools);
  }
  take_shared(kept.skill_summary, next.skill_summary);
  take_shared(kept.skill_prompt_context, next.skill_prompt_context);
  take_shared(kept.soul_md, next.soul_md);
  take_shared(kept.user_md, next.user_md);
  take_shared(kept.memory_md, next.memory_md);
  take_shared(kept.agents_md, next.agents_md);
  take_shared(kept.bootstrap_md, next.bootstrap_md);
  take_shared(kept.identity_md, next.identity_md);
  take_shared(kept.heartbeat_md, next.heartbeat_md);
}

// A copy of the prompt with room for the sections appended to it.
std::string with_appended_room(const std::string& prompt) {
  std::string copy;
  copy.reserve(prompt.size() + kAppendedSectionsRoom);
  copy.append(prompt);
  return copy;
}

// A copy of the kept prompt with room for the sections appended to it: the prompt given back
// cut to the kept one's size when it starts with it (read, not written again), else a copy.
std::string copy_of_kept(KeptPrompt& kept) {
  std::string given = std::exchange(kept.given_back, std::string());
  const std::string& prompt = kept.prompt;
  if (given.size() >= prompt.size() && given.capacity() >= prompt.size() + kAppendedSectionsRoom &&
      std::string_view(given).substr(0, prompt.size()) == prompt) {
    given.resize(prompt.size());
    return given;
  }
  return with_appended_room(prompt);
}

}  // namespace

std::string build_system_prompt(const PromptContext& c) {
  DateSpan date;
  return write_system_prompt(c, date);
}

std::string build_kept_system_prompt(PromptContext context) {
  auto& prompts = kept_prompts();
  const std::string agent = context.agent_name;
  t_last_agent = agent;
  std::unique_ptr<KeptPrompt> kept = prompts.take(agent);
  std::string made;
  if (kept->made && same_but_date(kept->context, context)) {
    take_shared_pieces(kept->context, context);
    if (context.current_date && *context.current_date != *kept->context.current_date) {
      const std::string line = single_line(*context.current_date);
      kept->prompt.replace(kept->date.at, kept->date.size, line);
      kept->date.size = line.size();
      kept->context.current_date = std::move(context.current_date);
    }
    made = copy_of_kept(*kept);
  } else if (!kept->seen) {
    // Keeping costs a copy of the prompt: it is kept once the agent's prompt is made again.
    kept->seen = true;
    DateSpan date;
    made = write_system_prompt(context, date, kAppendedSectionsRoom);
    made.reserve(made.size() + kAppendedSectionsRoom);
  } else {
    DateSpan date;
    std::string prompt = write_system_prompt(context, date);
    made = with_appended_room(prompt);
    kept->made = false;
    kept->prompt = std::move(prompt);
    kept->date = date;
    kept->context = std::move(context);
    kept->made = true;
  }
  prompts.put_back(agent, std::move(kept));
  return made;
}

void give_back_system_prompt(std::string prompt) {
  kept_prompts().change_kept(t_last_agent, [&](KeptPrompt& kept) {
    // Only a prompt that may start with the kept one is held.
    if (kept.made && prompt.size() >= kept.prompt.size()) kept.given_back = std::move(prompt);
  });
}

void ensure_core_prompt_sections(std::string& prompt) {
  if (prompt.find(kVeskHeading) == std::string::npos) prompt += "\n\n" + language_section();
  if (prompt.find(kHostEnvironmentHeading) == std::string::npos) {
    prompt += "\n\n" + std::string(prompt_texts::kHostEnvironment);
  }
}

}  // namespace velmiros::runtime
