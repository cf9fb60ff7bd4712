// The recall of the VESK MCP notes.
#include "velmiros/runtime/graph_memory/vesk_mcp_state.hpp"

#include <array>
#include <mutex>
#include <unordered_map>

#include "velmiros/runtime/graph_memory/graph_memory_writer.hpp"
#include "vesk/memory/agent_graph_query.hpp"
#include "vesk/memory/graph_store.hpp"

namespace velmiros::runtime {

std::filesystem::path agent_memory_db_path(const std::filesystem::path& home,
                                           std::string_view agent_id) {
  return home / "agents" / std::string(agent_id) / "vesk_memory.db";
}

VeskMcpState vesk_mcp_state_snapshot(const base::Uuid& session) {
  auto blocks = vesk_mcp_session_store().blocks(session);
  return {std::move(blocks.capabilities), std::move(blocks.recommended), std::move(blocks.contract),
          std::move(blocks.wizard)};
}

namespace {

std::optional<std::string> latest_note(vesk::memory::GraphMemoryStore& store,
                                       std::string_view agent_id, std::string_view key) {
  vesk::memory::AgentGraphQuery view{std::string(agent_id), store};
  auto node = view.latest_semantic_by_tag(key);
  if (!node || !*node) return std::nullopt;
  const auto* fact = std::get_if<vesk::memory::SemanticNode>(&(*node)->node_type);
  if (!fact) return std::nullopt;
  return fact->fact;
}

std::optional<vesk::memory::GraphMemoryStore> open_existing_graph(const std::filesystem::path& home,
                                                                  std::string_view agent_id) {
  const auto path = agent_memory_db_path(home, agent_id);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  auto opened = vesk::memory::open_graph_memory_store(path);
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

constexpr std::size_t kKeptNotesAgents = 4096;

// Each agent's three notes with the store's mark they were read at.
using Notes = std::array<std::optional<std::string>, 3>;
struct KeptNotes {
  vesk::memory::GraphMemoryStore::NotesMark mark;
  Notes notes;
};
struct KeptNotesTable {
  std::mutex mutex;
  std::unordered_map<std::string, KeptNotes> by_agent;
};
KeptNotesTable& kept_mcp_notes() {
  static KeptNotesTable table;
  return table;
}

// The three notes in one read of the agent's facts; a note that is missing or cannot be read
// is none, and a read that failed leaves `complete` false.
std::array<std::optional<std::string>, 3> read_notes(vesk::memory::GraphMemoryStore& store,
                                                     const std::string& agent_id, bool& complete) {
  complete = true;
  std::array<std::optional<std::string>, 3> out;
  vesk::memory::AgentGraphQuery view{agent_id, store};
  auto notes = view.latest_semantic_by_tags(
      {kVeskMcpCapabilitiesTag, kVeskMcpRecommendedNextTag, kVeskMcpWizardStateTag});
  for (std::size_t i = 0; i < notes.size() && i < out.size(); ++i) {
    const auto& node = notes[i];
    if (!node) complete = false;
    if (!node || !*node) continue;
    if (const auto* fact = std::get_if<vesk::memory::SemanticNode>(&(**node).node_type)) {
      out[i] = fact->fact;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> load_persisted_mcp_note(const std::filesystem::path& home,
                                                   std::string_view agent_id,
                                                   std::string_view key) {
  auto store = open_existing_graph(home, agent_id);
  if (!store) return std::nullopt;
  return latest_note(*store, agent_id, key);
}

VeskMcpState load_vesk_mcp_state(const std::filesystem::path& home, VeskMcpState state,
                                 const std::optional<std::string>& agent_id_text,
                                 std::shared_ptr<AgentGraphMemoryWriter>* read_through) {
  if (!agent_id_text) return state;
  // Every turn's prompt asks for the three notes: they are read through the store the agent's
  // writer keeps open (a file replaced since gets a fresh one), not a connection opened and
  // closed for them, which would parse the schema each time. A graph that is not there has none.
  auto writer = AgentGraphMemoryWriter::open_existing(home, *agent_id_text);
  if (!writer) return state;
  // A store that cannot be taken leaves the notes out of this turn's state.
  (void)writer->with_store([&](vesk::memory::GraphMemoryStore& store) {
    // The notes change far less often than the graph: they are read again only when the
    // store's mark for them moved. The mark names its store, so an agent's notes are kept by
    // its id alone.
    auto& [kept_mutex, kept] = kept_mcp_notes();
    const auto mark = store.mcp_notes_mark();
    Notes notes;
    bool found = false;
    if (mark) {
      std::lock_guard lock(kept_mutex);
      if (auto it = kept.find(*agent_id_text); it != kept.end() && it->second.mark == *mark) {
        notes = it->second.notes;
        found = true;
      }
    }
    if (!found) {
      bool complete = false;
      notes = read_notes(store, *agent_id_text, complete);
      if (mark && complete) {
        std::lock_guard lock(kept_mutex);
        if (kept.size() >= kKeptNotesAgents) kept.clear();
        kept.insert_or_assign(*agent_id_text, KeptNotes{*mark, notes});
      }
    }
    std::optional<std::string>* into[] = {&state.capabilities, &state.recommended_next,
                                          &state.wizard_state};
    for (std::size_t i = 0; i < notes.size(); ++i) {
      if (notes[i]) *into[i] = std::move(*notes[i]);
    }
    return true;
  });
  if (read_through) *read_through = std::move(writer);
  return state;
}

void forget_kept_mcp_notes(std::string_view agent_id) {
  auto& table = kept_mcp_notes();
  std::lock_guard lock(table.mutex);
  if (auto it = table.by_agent.find(std::string(agent_id)); it != table.by_agent.end()) {
    table.by_agent.erase(it);
  }
}

std::size_t kept_mcp_notes_count() {
  auto& table = kept_mcp_notes();
  std::lock_guard lock(table.mutex);
  return table.by_agent.size();
}

}  // namespace velmiros::runtime
