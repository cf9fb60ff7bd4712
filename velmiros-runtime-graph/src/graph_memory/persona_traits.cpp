// The persona traits line of the turn's prompt.
#include "velmiros/runtime/graph_memory/persona_traits.hpp"

#include <iterator>

#include <sqlite3.h>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_writer.hpp"
#include "vesk/memory/graph_store.hpp"

namespace velmiros::runtime {
namespace {

namespace vm = vesk::memory;

constexpr float kStrengthFloor = 0.1f;

const base::Logger& loop_log() {
  static const base::Logger logger("velmiros_runtime::agent_loop");
  return logger;
}

}  // namespace

namespace {

const vm::VeskMemoryNode& node_of(const vm::VeskMemoryNode& node) {
  return node;
}
const vm::VeskMemoryNode& node_of(const std::shared_ptr<const vm::VeskMemoryNode>& node) {
  return *node;
}

template <typename Nodes>
std::optional<std::string> render_traits(const Nodes& nodes) {
  std::string traits;
  std::size_t count = 0;
  for (const auto& entry : nodes) {
    const auto& node = node_of(entry);
    const auto* persona = std::get_if<vm::PersonaNode>(&node.node_type);
    if (persona == nullptr || !(persona->strength >= kStrengthFloor)) continue;
    if (count++ > 0) traits += ", ";
    fmt::format_to(std::back_inserter(traits), FMT_COMPILE("{} (strength={:.2f})"),
                   persona->trait_name, persona->strength);
  }
  if (count == 0) return std::nullopt;
  return "\n\n[Persona traits active: " + traits + "]";
}

}  // namespace

std::optional<std::string> render_persona_traits_line(const std::vector<vm::VeskMemoryNode>& nodes) {
  return render_traits(nodes);
}

void recall_persona_nodes(AgentGraphMemoryWriter& writer, vm::GraphMemoryStore& store,
                          bool in_open_transaction) {
  const auto since = base::now_unix_seconds() - kPersonaTraitsWindowSecs;
  auto nodes = store.shared_nodes_by_type_since("persona", since, kPersonaTraitsLimit);
  if (!nodes) return;  // the line reads them itself
  writer.keep_recalled_persona(
      {since, recall_read_mark(store, in_open_transaction), std::move(*nodes)});
}

std::optional<std::string> persona_traits_line(AgentGraphMemoryWriter& writer) {
  const auto since = base::now_unix_seconds() - kPersonaTraitsWindowSecs;
  // The recall before the line read the nodes in its snapshot of the graph. They stand for a
  // read of the same window while the read stands (recall_read_stands); otherwise the line
  // reads them itself.
  auto recalled = writer.take_recalled_persona();
  using Nodes = vm::StoreResult<std::vector<std::shared_ptr<const vm::VeskMemoryNode>>>;
  std::optional<Nodes> nodes;
  if (recalled && recalled->since == since) {
    nodes = writer.with_store([&](vm::GraphMemoryStore& store) -> Nodes {
      if (recall_read_stands(recalled->mark, store)) {
        return std::move(recalled->nodes);
      }
      // Shared with the store's parsed nodes: read every turn, rarely changed.
      return store.shared_nodes_by_type_since("persona", since, kPersonaTraitsLimit);
    });
  } else {
    nodes = writer.with_store([&](vm::GraphMemoryStore& store) {
      return store.shared_nodes_by_type_since("persona", since, kPersonaTraitsLimit);
    });
  }
  if (!nodes || !*nodes) return std::nullopt;
  auto line = render_traits(**nodes);
  if (line && loop_log().enabled(base::LogLevel::debug)) {
    std::size_t count = 0;
    for (const auto& node : **nodes) {
      const auto* persona = std::get_if<vm::PersonaNode>(&node->node_type);
      if (persona != nullptr && persona->strength >= kStrengthFloor) ++count;
    }
    loop_log().debug(fmt::format("VESK persona hook: injected {} trait(s) into system prompt", count),
               {{"agent_id", writer.agent_id()}, {"trait_count", count}});
  }
  return line;
}

std::optional<std::string> AgentGraphMemoryWriter::persona_traits_line() {
  auto line = runtime::persona_traits_line(*this);
  // The line is the turn's last read of the graph before its model call (a readiness fact
  // written after it waits for the commit handed over here).
  commit_full_batch();
  return line;
}

}  // namespace velmiros::runtime
