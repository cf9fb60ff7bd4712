// The recall of the VESK MCP notes.
#include "velmiros/runtime/vesk_mcp/vesk_mcp_state.hpp"

#include <sqlite3.h>

#include <array>
#include <map>
#include <mutex>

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

// The three notes an agent's graph held when its store was at a version; the version tells that
// the file has not changed since: the same connection, no commit by any other connection (the
// data version), no change by this one (its count of changed rows).
struct GraphVersion {
  std::uint64_t connection = 0;
  std::string data_version;
  std::int64_t changes = 0;
  bool operator==(const GraphVersion&) const = default;
};
using GraphNotes = std::array<std::optional<std::string>, 3>;

// The version of the store's file as this connection sees it; none inside a transaction (what
// it reads there may still be taken back) or when it cannot be read.
std::optional<GraphVersion> graph_version(vesk::memory::GraphMemoryStore& store) {
  auto& db = store.database();
  if (db.in_transaction()) return std::nullopt;
  auto data_version = db.pragma_value("data_version");
  if (!data_version || data_version->empty()) return std::nullopt;
  return GraphVersion{store.connection_serial(), std::move(*data_version),
                      static_cast<std::int64_t>(sqlite3_total_changes64(db.handle()))};
}

class KeptGraphNotes {
 public:
  std::optional<GraphNotes> find(const std::string& agent, const GraphVersion& version) const {
    std::lock_guard lock(mutex_);
    auto it = kept_.find(agent);
    if (it == kept_.end() || it->second.first != version) return std::nullopt;
    return it->second.second;
  }
  void keep(const std::string& agent, GraphVersion version, const GraphNotes& notes) {
    std::lock_guard lock(mutex_);
    if (kept_.size() >= kCapacity && !kept_.contains(agent)) kept_.clear();
    kept_.insert_or_assign(agent, std::pair(std::move(version), notes));
  }

 private:
  static constexpr std::size_t kCapacity = 4096;
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<GraphVersion, GraphNotes>, std::less<>> kept_;
};

KeptGraphNotes& kept_graph_notes() {
  static KeptGraphNotes kept;
  return kept;
}

// The three notes in one read of the agent's facts; `complete` is false when a tag's read failed
// (that note is then left out, as a missing one).
GraphNotes read_graph_notes(vesk::memory::GraphMemoryStore& store, const std::string& agent_id,
                            bool& complete) {
  vesk::memory::AgentGraphQuery view{agent_id, store};
  auto notes = view.latest_semantic_by_tags(
      {kVeskMcpCapabilitiesTag, kVeskMcpRecommendedNextTag, kVeskMcpWizardStateTag});
  GraphNotes found;
  complete = true;
  for (std::size_t i = 0; i < notes.size() && i < found.size(); ++i) {
    const auto& node = notes[i];
    if (!node) complete = false;
    if (!node || !*node) continue;
    if (const auto* fact = std::get_if<vesk::memory::SemanticNode>(&(**node).node_type)) {
      found[i] = fact->fact;
    }
  }
  return found;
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
                                 const std::optional<std::string>& agent_id_text) {
  if (!agent_id_text) return state;
  const auto path = agent_memory_db_path(home, *agent_id_text);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return state;
  // Every turn's prompt asks for the three notes: they are read through the store the agent's
  // writer keeps open (a file replaced since gets a fresh one), not a connection opened and
  // closed for them, which would parse the schema each time.
  auto writer = AgentGraphMemoryWriter::open(home, *agent_id_text);
  if (!writer) return state;
  (void)(*writer)->with_store([&](vesk::memory::GraphMemoryStore& store) {
    // The notes are read again only when the file changed since the agent's last read; the
    // version is taken first, so a commit racing the read only makes the next turn read again.
    const auto version = graph_version(store);
    std::optional<GraphNotes> notes;
    if (version) notes = kept_graph_notes().find(*agent_id_text, *version);
    if (!notes) {
      bool complete = false;
      notes = read_graph_notes(store, *agent_id_text, complete);
      if (complete && version) kept_graph_notes().keep(*agent_id_text, *version, *notes);
    }
    std::optional<std::string>* into[] = {&state.capabilities, &state.recommended_next,
                                          &state.wizard_state};
    for (std::size_t i = 0; i < notes->size(); ++i) {
      if ((*notes)[i]) *into[i] = std::move(*(*notes)[i]);
    }
    return true;
  });
  return state;
}

}  // namespace velmiros::runtime
