// The drain of an agent's graph-memory inbox: read, checked, converted, imported in one
// transaction, then reset; a file of another schema version quarantined.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_writer.hpp"
#include "velmiros/runtime/graph_memory/inbox_metrics.hpp"
#include "velmiros/runtime/graph_memory/inbox_reader.hpp"
#include "velmiros/runtime/prompt/workspace_context.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime {

namespace {

namespace vm = vesk::memory;
namespace fs = std::filesystem;
using document::Value;

constexpr std::string_view kSchemaVersion = "1";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::vesk_inbox_reader");
  return log;
}
const base::Logger& writer_logger() {
  static const base::Logger log("velmiros_runtime::graph_memory_writer");
  return log;
}

const Value* member(const Value& object, std::string_view key) {
  return object.is_table() ? object.find(key) : nullptr;
}

const document::Array& array_member(const Value& document, std::string_view key) {
  static const document::Array kNone;
  const auto* value = member(document, key);
  return value && value->is_array() ? value->as_array() : kNone;
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

std::expected<void, std::string> quarantine_inbox(const fs::path& inbox, std::string_view reason) {
  const auto parent = inbox.parent_path();
  if (parent.empty()) return std::unexpected(std::string("inbox path has no parent"));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected("create inbox parent: " + ec.message());
  const auto target =
      parent / fmt::format("vesk_graph_memory_inbox.quarantine.{}.json", base::now_unix_millis());
  fs::rename(inbox, target, ec);
  if (ec) return std::unexpected("quarantine inbox rename: " + ec.message());
  logger().warn("VESK graph memory inbox quarantined",
                {{"path", target.string()}, {"reason", reason}});
  inbox_import_counters().quarantined_total.fetch_add(1);
  return {};
}

std::expected<void, std::string> write_empty_inbox(const fs::path& inbox) {
  const auto parent = inbox.parent_path();
  if (parent.empty()) return std::unexpected(std::string("inbox path has no parent"));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected("create_dir_all inbox parent: " + ec.message());
  const nlohmann::json empty = {{"edges", nlohmann::json::array()},
                                {"nodes", nlohmann::json::array()},
                                {"schema_version", kSchemaVersion},
                                {"source_features", nlohmann::json::array()}};
  const auto text = empty.dump(2);
  auto temporary = inbox;
  temporary.replace_extension(".json.tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return std::unexpected("write inbox tmp: " + std::string(std::strerror(errno)));
  }
  fs::rename(temporary, inbox, ec);
  if (ec) return std::unexpected("rename inbox tmp: " + ec.message());
  return {};
}

// The edges whose two ends are nodes of the batch or of the store: an edge to a node the graph
// does not hold would fail every later turn's graph check.
std::vector<vm::SnapshotEdge> edges_with_both_ends(vm::GraphMemoryStore& store,
                                                   const std::vector<vm::VeskMemoryNode>& nodes,
                                                   std::vector<vm::SnapshotEdge> edges) {
  std::set<base::Uuid> known;
  for (const auto& node : nodes) known.insert(node.id);
  const auto present = [&](const base::Uuid& id) {
    if (known.contains(id)) return true;
    const auto stored = store.node_exists(id);
    if (stored && *stored) known.insert(id);
    return stored && *stored;
  };
  std::vector<vm::SnapshotEdge> kept;
  for (auto& edge : edges) {
    if (present(edge.source_id) && present(edge.target_id)) {
      kept.push_back(std::move(edge));
    } else {
      logger().debug("inbox: dropped edge to a node the graph does not hold",
                     {{"source_id", base::to_string(edge.source_id)},
                      {"target_id", base::to_string(edge.target_id)},
                      {"edge_type", edge.edge_type}});
    }
  }
  return kept;
}

// Whether the agent's inbox file is there (a look that fails for another reason finds none, as
// `exists` does). Every turn looks and nearly always finds none: the path's text is written in
// the room of the last one made on this thread, as `/` joins an id that is a plain name, rather
// than made of three joined paths.
bool inbox_present(const fs::path& home, std::string_view agent_id) {
  thread_local std::string text;
  if (agent_id.empty() || agent_id.find('/') != std::string_view::npos) {
    text = graph_memory_inbox_path(home, agent_id).native();
  } else {
    assign_path_in(text, home, "agents");
    text += '/';
    text += agent_id;
    text += '/';
    text += kInboxFileName;
  }
  struct stat info {};
  return ::stat(text.c_str(), &info) == 0;
}

}  // namespace

std::filesystem::path graph_memory_inbox_path(const std::filesystem::path& home,
                                              std::string_view agent_id) {
  return home / "agents" / std::string(agent_id) / std::string(kInboxFileName);
}

GraphMemoryResult<std::uint64_t> drain_inbox_file(AgentGraphMemoryWriter& writer) {
  // 1-3. The file, when there is one with something in it.
  if (!inbox_present(writer.home(), writer.agent_id())) return 0;
  const auto inbox = graph_memory_inbox_path(writer.home(), writer.agent_id());
  const auto text = base::read_whole_file(inbox);
  if (!text)
    return std::unexpected(
        GraphMemoryError::io("read inbox: " + std::string(std::strerror(errno))));
  // The file is read as UTF-8 text: bytes that are not are a failed read, not a parse error.
  if (!text::is_valid_utf8(*text)) {
    return std::unexpected(GraphMemoryError::io("read inbox: " + std::string(kNotUtf8)));
  }
  if (blank(*text)) return 0;
  // 4-5. The document, and its version.
  auto document = document::parse_json(*text);
  if (!document)
    return std::unexpected(
        GraphMemoryError::invalid_input("inbox json: " + document.error().json_text()));
  if (const auto* version = member(*document, "schema_version");
      version && version->is_string() && version->as_string() != kSchemaVersion) {
    const auto reason = fmt::format("unsupported schema_version '{}' (expected '{}')",
                                    version->as_string(), kSchemaVersion);
    // The reason is the drain's answer whether or not the file could be moved aside.
    (void)quarantine_inbox(inbox, reason);
    return std::unexpected(GraphMemoryError::invalid_input(reason));
  }
  // 6. The writer's declared features.
  std::vector<std::string> features;
  for (const auto& item : array_member(*document, "source_features")) {
    if (item.is_string()) features.push_back(item.as_string());
  }
  if (std::find(features.begin(), features.end(), "inbox_v1") == features.end() &&
      std::find(features.begin(), features.end(), "vesk_graph_memory") == features.end()) {
    logger().debug(
        "inbox: missing expected source_features marker; continuing with conservative parsing",
        {{"agent_id", writer.agent_id()}, {"source_features", nlohmann::json(features).dump()}});
  }
  // 7-9. The entries.
  const auto& node_entries = array_member(*document, "nodes");
  const auto& edge_entries = array_member(*document, "edges");
  if (node_entries.empty() && edge_entries.empty()) return 0;
  vm::GraphSnapshot snapshot{.agent_id = writer.agent_id(),
                             .exported_at = base::format_rfc3339(std::chrono::system_clock::now())};
  for (const auto& entry : node_entries) {
    if (auto node = inbox_entry_to_node(entry, writer.agent_id()))
      snapshot.nodes.push_back(std::move(*node));
  }
  std::vector<vm::SnapshotEdge> edges;
  for (const auto& entry : edge_entries) {
    if (auto edge = inbox_entry_to_edge(entry)) edges.push_back(std::move(*edge));
  }
  // Nothing to import: the file stays as its writer left it, and is read again next turn.
  if (snapshot.nodes.empty() && edges.empty()) return 0;
  // 10-11. One transaction, under the store's lock only. The turns' writes held open in the
  // store for a later commit go first: the import cannot begin its transaction inside theirs.
  std::size_t edge_count = 0;
  std::expected<void, std::string> imported;
  if (!writer.write_now([&](vm::GraphMemoryStore& store) {
        snapshot.edges = edges_with_both_ends(store, snapshot.nodes, std::move(edges));
        edge_count = snapshot.edges.size();
        auto done = vm::import_graph_snapshot(store, snapshot, /*foreign_keys_off=*/true);
        if (!done) imported = std::unexpected(done.error().message());
      })) {
    return std::unexpected(
        GraphMemoryError::busy("import_graph from inbox: graph store lock wait timed out"));
  }
  if (!imported) {
    return std::unexpected(GraphMemoryError::store("import_graph from inbox: " + imported.error()));
  }
  // 12-14. The reset, the event and the count.
  if (auto reset = write_empty_inbox(inbox); !reset) {
    return std::unexpected(GraphMemoryError::io(std::move(reset.error())));
  }
  logger().debug("VESK graph memory inbox drained", {{"agent_id", writer.agent_id()},
                                                     {"path", inbox.string()},
                                                     {"imported_nodes", snapshot.nodes.size()},
                                                     {"imported_edges", edge_count}});
  inbox_import_counters().imported_total.fetch_add(snapshot.nodes.size());
  return snapshot.nodes.size();
}

void drain_agent_inbox(AgentGraphMemoryWriter& writer) {
  auto drained = drain_inbox_file(writer);
  if (!drained) {
    writer_logger().warn("VESK graph memory inbox drain failed",
                         {{"agent_id", writer.agent_id()}, {"error", drained.error().text()}});
    return;
  }
  if (*drained == 0) return;
  // Announced as a write of facts: the import's nodes are of every kind, so none is named.
  GraphMemoryWriteProvenance provenance;
  provenance.reason = "inbox_import";
  provenance.summary = fmt::format("Imported {} node(s) from Python graph-memory inbox", *drained);
  writer.notify("fact", std::move(provenance));
}

}  // namespace velmiros::runtime
