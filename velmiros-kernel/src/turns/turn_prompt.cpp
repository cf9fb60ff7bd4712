// The inputs of a turn's system prompt and where the built prompt goes. Every source is read
// afresh for each turn; a source that is missing or fails only leaves its part out.
#include "velmiros/kernel/turns/turn_prompt.hpp"

#include "velmiros/kernel/agents/agent_tools.hpp"
#include "velmiros/runtime/mcp/mcp_readiness.hpp"
#include "velmiros/runtime/mcp/vesk_context_policy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "velmiros/base/files/path_confine.hpp"
#include "velmiros/document/record_reader.hpp"
#include "velmiros/memory/db/stored_values.hpp"
#include "velmiros/memory/substrate/substrate.hpp"
#include "velmiros/memory/turn_writes/turn_prompt_rows.hpp"
#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/runtime/graph_memory/vesk_mcp_state.hpp"
#include "velmiros/runtime/host_vesk/host_vesk_snapshot.hpp"
#include "velmiros/runtime/prompt/workspace_context.hpp"
#include "velmiros/runtime/text_guards.hpp"
#include "velmiros/runtime/tools/files/memory_tools.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::kernel {
namespace {

constexpr std::size_t kPreviousSummaryChars = 500;

std::string readiness_digest_key(const base::Uuid& agent_id) {
  // Made at its size: the id's text put after the prefix would be moved into a bigger string.
  constexpr std::string_view kPrefix = "mcp_readiness_digest:";
  const base::UuidText id(agent_id);
  std::string key;
  key.reserve(kPrefix.size() + id.view().size());
  key += kPrefix;
  key += id.view();
  return key;
}

// The shared memory's user name, the agent's canonical summary and (when `digest` is given) its
// last readiness digest, read together.
void read_prompt_rows(const memory::MemorySubstrate& memory, const base::Uuid& agent,
                      runtime::PromptContext& c, PreviousReadinessDigest* digest) {
  static const auto owner = base::parse_uuid(runtime::tools::kSharedMemoryOwner);
  const std::string key = digest ? readiness_digest_key(agent) : std::string();
  auto rows = memory::read_turn_prompt_rows(
      *memory.pool(), owner ? *owner : base::Uuid{}, "user_name", agent,
      digest ? std::optional<std::string_view>(key) : std::nullopt);
  if (owner && rows.shared_entry && *rows.shared_entry && (**rows.shared_entry).is_string()) {
    c.user_name = (**rows.shared_entry).get<std::string>();
  }
  if (rows.summary) c.previous_context = std::move(*rows.summary);
  if (digest) *digest = std::move(rows.agent_entry_bytes);
}

}  // namespace

std::optional<std::string> read_identity_file(const std::filesystem::path& workspace,
                                              std::string_view name) {
  // Opened beneath the workspace in one step, so a link swapped in after a check is never
  // followed out of it; non-blocking, so a FIFO planted there cannot hold the turn.
  auto opened = base::open_confined(workspace, name, O_RDONLY | O_NONBLOCK);
  if (!opened) return std::nullopt;
  struct stat info {};
  if (::fstat(opened->fd(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // One byte beyond the limit tells whether the cut falls inside a character.
  std::string content(kIdentityFileMaxBytes + 1, '\0');
  std::size_t filled = 0;
  while (filled < content.size()) {
    const ssize_t n = ::read(opened->fd(), content.data() + filled, content.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  content.resize(filled);
  if (content.size() > kIdentityFileMaxBytes) {
    content.resize(text::floor_char_boundary(content, kIdentityFileMaxBytes));
  }
  if (!text::is_valid_utf8(content)) return std::nullopt;
  if (text::trim_white_space(content).empty()) return std::nullopt;
  return content;
}

std::optional<runtime::SharedText> kept_identity_file(const std::filesystem::path& workspace,
                                                      std::string_view name,
                                                      runtime::StampMemo* memo) {
  // Every turn's prompt asks for the same few files; one stat each tells whether they changed.
  // The prompts share the kept texts: the last prompt's are found equal without a comparison.
  static runtime::StampedCache<std::optional<runtime::SharedText>> kept(8192);
  // The path's text, in the room of the last one written here.
  thread_local std::string key;
  runtime::assign_path_in(key, workspace, name);
  const std::array<std::optional<runtime::FileStamp>, 1> stamps = {memo ? memo->of_native(key)
                                                                        : runtime::file_stamp(key)};
  if (!stamps.front()) return std::nullopt;
  if (auto found = kept.find(key, stamps)) return std::move(*found);
  std::optional<runtime::SharedText> content;
  if (auto read = read_identity_file(workspace, name)) content.emplace(std::move(*read));
  kept.keep(key, stamps, content);
  return content;
}

IdentityTexts kept_identity_files(const std::filesystem::path& workspace,
                                  std::span<const std::string_view> names,
                                  runtime::StampMemo* memo) {
  // A prompt asks for the same files each turn: one look-up for all of them instead of one for
  // each. The key is the folder's path and the names, each after a NUL (which no path holds).
  static runtime::StampedCache<IdentityTexts> kept(4096);
  names = names.first(std::min(names.size(), kIdentityGroupMax));
  // The paths' and the key's texts, in the room of the last ones written here.
  thread_local std::string path;
  thread_local std::string key;
  runtime::assign_path_in(path, workspace, "");
  const std::size_t folder_size = path.size();
  key.assign(path);
  std::array<std::optional<runtime::FileStamp>, kIdentityGroupMax> stamps;
  for (std::size_t i = 0; i < names.size(); ++i) {
    key += '\0';
    key += names[i];
    path.resize(folder_size);
    path += names[i];
    stamps[i] = memo ? memo->of_native(path) : runtime::file_stamp(path);
  }
  const std::span<const std::optional<runtime::FileStamp>> looked(stamps.data(), names.size());
  if (auto found = kept.find(key, looked)) return std::move(*found);
  IdentityTexts texts;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (stamps[i]) texts[i] = kept_identity_file(workspace, names[i], memo);
  }
  kept.keep(key, looked, texts);
  return texts;
}

std::string prompt_date_line(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  // The line shows these fields only (in the C locale, which the daemon never changes), so the
  // turns of one minute on a thread share the line made last instead of formatting it again.
  struct Shown {
    int year, month, day, weekday, hour, minute;
    long offset;
    bool operator==(const Shown&) const = default;
  };
  const Shown shown{local.tm_year, local.tm_mon, local.tm_mday,  local.tm_wday,
                    local.tm_hour, local.tm_min, local.tm_gmtoff};
  thread_local std::optional<std::pair<Shown, std::string>> last;
  if (last && last->first == shown) return last->second;
  char head[96];
  const std::size_t n = std::strftime(head, sizeof head, "%A, %B %d, %Y (%Y-%m-%d %H:%M", &local);
  const long offset_minutes = local.tm_gmtoff / 60;
  const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  std::string line = fmt::format("{} {}{:02}:{:02})", std::string_view(head, n),
                                 offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  last.emplace(shown, line);
  return line;
}

namespace {

runtime::PeerAgent peer_agent(const AgentSummary& agent) {
  return {agent.name, std::string(document::printed_name(agent.state)), agent.model};
}

// The lines of `agents` made from `before_lines`, the lines of the summaries `before`. Both
// lists are in the registry's order (creation time, then id), so one walk pairs up the agents
// that are in both; one whose name, state and model are the same keeps its line, and only the
// lines of new and changed agents are written. Nothing changed: `before_lines` themselves.
std::shared_ptr<const runtime::PeerLines> lines_after(
    const std::vector<AgentSummary>& before,
    const std::shared_ptr<const runtime::PeerLines>& before_lines,
    const std::vector<AgentSummary>& agents) {
  std::vector<std::size_t> from;
  from.reserve(agents.size());
  std::vector<runtime::PeerAgent> fresh;
  std::size_t at = 0;  // the first agent of `before` not passed yet
  for (const auto& agent : agents) {
    while (at < before.size() && listed_before(before[at], agent)) ++at;  // gone since
    const bool same_agent = at < before.size() && !listed_before(agent, before[at]);
    if (same_agent && before[at].name == agent.name && before[at].state == agent.state &&
        before[at].model == agent.model) {
      from.push_back(at++);
      continue;
    }
    if (same_agent) ++at;
    from.push_back(runtime::PeerLines::kFresh);
    fresh.push_back(peer_agent(agent));
  }
  if (fresh.empty() && agents.size() == before.size()) return before_lines;
  return std::make_shared<const runtime::PeerLines>(*before_lines, from, fresh);
}

}  // namespace

std::vector<runtime::PeerAgent> peer_agent_summaries(const std::vector<AgentSummary>& agents) {
  std::vector<runtime::PeerAgent> peers;
  peers.reserve(agents.size());
  for (const auto& agent : agents) peers.push_back(peer_agent(agent));
  return peers;
}

std::shared_ptr<const runtime::PeerLines> peer_lines_of(
    const std::shared_ptr<const std::vector<AgentSummary>>& agents) {
  if (!agents) return nullptr;
  // The summaries are kept here with their lines, so a pointer equal to theirs is the same
  // summaries, never new ones made where freed ones were.
  static std::mutex mutex;
  static std::shared_ptr<const std::vector<AgentSummary>> kept_agents;
  static std::shared_ptr<const runtime::PeerLines> kept_lines;
  std::shared_ptr<const std::vector<AgentSummary>> before_agents;
  std::shared_ptr<const runtime::PeerLines> before_lines;
  {
    std::lock_guard lock(mutex);
    if (agents == kept_agents) return kept_lines;
    before_agents = kept_agents;
    before_lines = kept_lines;
  }
  // After a change of a few agents, the lines of the others are copied from the kept ones.
  auto lines = before_lines
                   ? lines_after(*before_agents, before_lines, *agents)
                   : std::make_shared<const runtime::PeerLines>(peer_agent_summaries(*agents));
  std::lock_guard lock(mutex);
  kept_agents = agents;
  kept_lines = lines;
  return lines;
}

std::optional<std::string> previous_context_block(
    bool is_subagent, const std::optional<std::string>& summary,
    const std::optional<std::string>& host_toolchain) {
  if (is_subagent || !summary || summary->empty()) return std::nullopt;
  std::string block;
  if (host_toolchain && !host_toolchain->empty()) block = *host_toolchain + "\n\n";
  block += "[Previous conversation context]\n";
  block += runtime::cap_chars(*summary, kPreviousSummaryChars);
  return block;
}

bool is_subagent_manifest(const types::AgentManifest& manifest) {
  auto it = manifest.metadata.find("is_subagent");
  return it != manifest.metadata.end() && it->second.is_boolean() && it->second.get<bool>();
}

runtime::PromptContext gather_prompt_context(const types::AgentManifest& manifest,
                                             TurnPromptSources sources,
                                             PreviousReadinessDigest* digest) {
  runtime::PromptContext c;
  c.agent_name = manifest.name;
  c.agent_description = manifest.description;
  c.base_system_prompt = manifest.model.system_prompt;
  c.granted_tools = runtime::GrantedTools(sources.tools);
  c.skill_summary = std::move(sources.skill_summary);
  c.skill_prompt_context = std::move(sources.skill_prompt_context);
  // The language tool servers' cached blocks and the operator terminal are not part of this
  // build: their parts stay empty.
  if (!sources.mcp_tools.empty()) {
    c.mcp_summary =
        mcp_tools_prompt_section(sources.mcp_tools, manifest.mcp_servers, sources.mcp_servers);
  }
  if (!sources.guest) {
    read_prompt_rows(sources.memory, sources.agent_id, c,
                     sources.mcp_connections ? digest : nullptr);
  }
  c.peer_agents = std::move(sources.peer_agents);

  const auto& workspace = manifest.workspace;
  if (workspace) c.workspace_path = workspace->string();
  c.vesk_library_root = runtime::path_in(sources.home_dir, "vesk-library");
  if (manifest.exec_policy) c.shell_path_guard = manifest.exec_policy->shell_path_guard;
  // The identity files are context files too: each is looked at once for the prompt.
  std::optional<runtime::StampMemo> own_stamps;
  runtime::StampMemo& stamps = sources.looks ? *sources.looks : own_stamps.emplace();
  c.is_subagent = is_subagent_manifest(manifest);
  c.is_autonomous = manifest.autonomous.has_value();
  if (workspace) {
    // HEARTBEAT.md, last, only for an autonomous agent.
    static constexpr std::array<std::string_view, 7> kIdentityNames = {
        "SOUL.md",      "USER.md",     "MEMORY.md",   "AGENTS.md",
        "BOOTSTRAP.md", "IDENTITY.md", "HEARTBEAT.md"};
    IdentityTexts texts = kept_identity_files(
        *workspace,
        std::span(kIdentityNames).first(kIdentityNames.size() - (c.is_autonomous ? 0 : 1)),
        &stamps);
    c.soul_md = std::move(texts[0]);
    if (!sources.guest) {
      c.user_md = std::move(texts[1]);
      c.memory_md = std::move(texts[2]);
    }
    c.agents_md = std::move(texts[3]);
    c.bootstrap_md = std::move(texts[4]);
    c.identity_md = std::move(texts[5]);
    if (c.is_autonomous) c.heartbeat_md = std::move(texts[6]);
    c.workspace_context = runtime::kept_workspace_context_section(*workspace, &stamps);
  }
  c.current_date = prompt_date_line(sources.now);
  c.sender_id = std::move(sources.sender_id);
  c.sender_name = std::move(sources.sender_name);
  // The agent's latest VESK MCP notes, from its graph memory and from this process.
  auto notes = runtime::load_vesk_mcp_state(
      sources.home_dir,
      sources.session_id ? runtime::vesk_mcp_state_snapshot(*sources.session_id)
                         : runtime::VeskMcpState{},
      base::to_string(sources.agent_id), sources.notes_graph);
  c.vesk_capabilities_digest = std::move(notes.capabilities);
  c.vesk_recommended_next = std::move(notes.recommended_next);
  c.vesk_wizard_state = std::move(notes.wizard_state);
  c.vesk_contract_alignment = std::move(notes.contract_alignment);
  c.terminal_assist = std::move(sources.terminal_assist);
  return c;
}

namespace {

// What the readiness block, the context policy lines and the readiness flags are for one list
// of MCP tool rows: all made from the rows alone.
struct ReadinessTexts {
  std::vector<runtime::McpToolRow> rows;
  std::string block;
  std::string policy;
  nlohmann::json flags;
  std::string digest;  // the flags' compact text
  std::vector<std::string> check_ids;
};

// The texts of the rows; the connected servers' tools rarely change between turns, so the last
// ones made on this thread serve while the rows are the same.
const ReadinessTexts& readiness_texts(std::vector<runtime::McpToolRow> rows) {
  thread_local std::optional<ReadinessTexts> last;
  if (last && last->rows == rows) return *last;
  const auto report = runtime::mcp_readiness_snapshot(rows);
  ReadinessTexts made;
  made.policy = runtime::vesk_context_policy_lines(rows);
  made.block = runtime::render_mcp_readiness(report.snapshot, 1200);
  made.flags = runtime::mcp_readiness_flags(report.snapshot);
  made.digest = made.flags.dump();
  for (const auto& [id, check] : report.snapshot.checks) made.check_ids.push_back(id);
  made.rows = std::move(rows);
  last = std::move(made);
  return *last;
}

}  // namespace

std::optional<McpReadinessChange> append_mcp_readiness(
    std::string& prompt, const runtime::McpConnectionList& connections,
    const memory::MemorySubstrate& memory, const base::Uuid& agent_id) {
  return append_mcp_readiness(prompt, connections, memory, agent_id,
                              memory.kv().kv_get_bytes(agent_id, readiness_digest_key(agent_id)));
}

std::optional<McpReadinessChange> append_mcp_readiness(
    std::string& prompt, const runtime::McpConnectionList& connections,
    const memory::MemorySubstrate& memory, const base::Uuid& agent_id,
    const PreviousReadinessDigest& previous) {
  const ReadinessTexts& texts = readiness_texts(connections.tool_rows());
  if (!texts.block.empty()) prompt += "\n\n" + texts.block;
  if (!texts.policy.empty()) prompt += "\n\n" + texts.policy;
  const std::string& digest = texts.digest;
  // The digest is stored as its compact text: the same bytes are the same flags; other bytes
  // are compared as the JSON they hold.
  if (previous && *previous) {
    if (**previous == digest) return std::nullopt;
    if (auto parsed = memory::parse_json_document(**previous); parsed && parsed->dump() == digest) {
      return std::nullopt;
    }
  }
  // A lost digest only repeats this notice at the next turn.
  (void)memory.kv().kv_set(agent_id, readiness_digest_key(agent_id), texts.flags);
  return McpReadinessChange{digest, texts.check_ids};
}

TurnReadiness expand_turn_system_prompt(types::AgentManifest& manifest, TurnPromptSources sources) {
  const std::filesystem::path& home = sources.home_dir;
  auto connections = sources.mcp_connections;
  const base::Uuid agent_id = sources.agent_id;
  const memory::MemorySubstrate& memory = sources.memory;
  PreviousReadinessDigest previous = std::optional<std::string>();
  runtime::PromptContext context = gather_prompt_context(manifest, std::move(sources), &previous);
  // What the rest reads of the context is taken first: the builder keeps the context.
  // An agent offered the VESK tools is told which toolchain this machine has. The snapshot runs
  // outside programs, so agents without those tools do not pay for it.
  const bool vesk_tools = std::ranges::any_of(
      context.granted_tools, [](const std::string& name) { return name.starts_with("mcp_vesk_"); });
  auto context_block = previous_context_block(context.is_subagent, context.previous_context);
  manifest.model.system_prompt = runtime::build_kept_system_prompt(std::move(context));
  TurnReadiness readiness;
  if (connections) {
    readiness.change =
        append_mcp_readiness(readiness.block, *connections, memory, agent_id, previous);
  }
  if (vesk_tools) {
    manifest.model.system_prompt +=
        "\n\n" + runtime::host_vesk_snapshot({runtime::process_env(), home});
  }
  manifest.metadata[std::string(kExpandedPromptKey)] = true;
  if (context_block) {
    manifest.metadata[std::string(kCanonicalContextKey)] = std::move(*context_block);
  }
  return readiness;
}

}  // namespace velmiros::kernel
