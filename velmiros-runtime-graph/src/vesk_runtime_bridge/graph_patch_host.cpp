// The host callback of the graph-patch adapter: a patch's `graph_writes` checked, made into
// memory nodes and written into the agent's graph; the payload itself passes through.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "velmiros/base/log/log.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/runtime/turn_metrics/planner_metrics.hpp"
#include "velmiros/runtime/vesk_runtime_bridge/runtime_turn_bridge.hpp"
#include "vesk/memory/graph_writes.hpp"
#include "vesk/memory/reading.hpp"

namespace velmiros::runtime {

namespace {

namespace vm = vesk::memory;

// The measure gives up after this many values and counts the value as too deep.
constexpr std::size_t kDepthMeasureValues = 100'000;

const base::Logger& logger() {
  static const base::Logger log("velmiros_runtime::vesk_runtime_bridge");
  return log;
}

// The value's nesting depth (the value itself 1, each element one more than its container),
// measured without recursion; one past the limit when the value holds too many values to
// measure.
std::size_t nesting_depth(const nlohmann::json& value) {
  // An explicit stack stands in for recursion, so a deeply nested payload cannot exhaust the call
  // stack. For [{"a":[1]}] the list is 1, the object 2, the inner list 3 and the number 4, so the
  // result is 4.
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 1}};
  std::size_t deepest = 0;
  std::size_t seen = 0;
  while (!pending.empty()) {
    // Copied, not referenced: the pop below destroys the element, and adding children may move the
    // vector's storage.
    const auto [node, depth] = pending.back();
    pending.pop_back();
    // The value past the budget ends the walk with a depth the caller's limit check refuses, so a
    // very wide value is turned away as a deep one is.
    if (++seen > kDepthMeasureValues) return kGraphWritesMaxDepth + 1;
    deepest = std::max(deepest, depth);
    if (node->is_structured()) {
      // Iterating an object gives its member values; the keys are not counted.
      for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
    }
  }
  return deepest;
}

void log_dispatch(std::string_view agent_id, std::size_t count) {
  // Only a dispatch that carried writes is logged at info; the others stay at debug.
  if (count != 0) {
    logger().info(
        "vesk-runtime GraphPatchAdapter host dispatch (graph_writes applied when present)",
        {{"agent_id", agent_id}, {"graph_write_count", count}});
  } else {
    logger().debug("vesk-runtime GraphPatchAdapter host dispatch (no graph_writes)",
                   {{"agent_id", agent_id}, {"graph_write_count", count}});
  }
}

std::expected<std::vector<vm::GraphWrite>, std::string> read_graph_writes(
    const nlohmann::json& list) {
  const auto value = document::from_json(list);
  std::vector<vm::GraphWrite> writes;
  for (const auto& item : value.as_array()) {
    auto write = vm::read_graph_record<vm::GraphWrite>(item);
    // The first record that cannot be read fails the whole list, so a bad second record of three
    // leaves the first unwritten too.
    if (!write) return std::unexpected(write.error().message);
    writes.push_back(std::move(*write));
  }
  return writes;
}

}  // namespace

GraphMemoryResult<void> write_nodes_to_agent_graph(
    const AgentGraphAccess& graph, const std::vector<vesk::memory::VeskMemoryNode>& nodes) {
  std::optional<std::string> failure;
  // The callback returns nothing, so a failed write is carried out through `failure`. That is read
  // as soon as `graph` returns, so the callback must have run by then.
  const auto refused = graph([&](vm::GraphMemoryStore& store) {
    for (const auto& node : nodes) {
      if (auto written = store.write_node(node); !written) {
        failure = written.error().text();
        // Leaves the callback only; the nodes after the failed one are not tried.
        return;
      }
    }
  });
  if (refused) return std::unexpected(GraphMemoryError::store("open graph memory: " + *refused));
  if (failure) return std::unexpected(GraphMemoryError::store(std::move(*failure)));
  return {};
}

GraphMemoryResult<nlohmann::json> host_graph_patch_dispatch(std::string_view agent_id,
                                                            const AgentGraphAccess& graph,
                                                            nlohmann::json payload) {
  auto& counters = planner_counters();
  counters.graph_patch_adapter_dispatches_total.fetch_add(1);
  // Each error return below goes through here, so the error counter moves once per refused
  // dispatch, on top of the dispatch count already raised.
  const auto refuse = [&](GraphMemoryError error) -> GraphMemoryResult<nlohmann::json> {
    counters.graph_patch_adapter_errors_total.fetch_add(1);
    return std::unexpected(std::move(error));
  };
  if (!payload.is_object() || payload.empty() || !payload.contains("graph_writes")) {
    log_dispatch(agent_id, 0);
    return payload;
  }
  const auto& writes = payload["graph_writes"];
  // A `graph_writes` that is no array counts as 0 and, unless nested too deep, passes through like
  // an empty list.
  const std::size_t count = writes.is_array() ? writes.size() : 0;
  // Measured before the conversion in read_graph_writes and before the count is looked at, so a
  // deeply nested object is refused as well.
  if (const auto depth = nesting_depth(writes); depth > kGraphWritesMaxDepth) {
    return refuse(GraphMemoryError::invalid_input(fmt::format(
        "graph_writes exceeds max JSON nesting depth ({} > {})", depth, kGraphWritesMaxDepth)));
  }
  if (count == 0) {
    log_dispatch(agent_id, 0);
    return payload;
  }
  auto read = read_graph_writes(writes);
  if (!read) return refuse(GraphMemoryError::invalid_input(std::move(read.error())));
  // The store is opened only once every record has been read and made into a node.
  auto nodes = vm::graph_writes_to_memory_nodes(*read, agent_id);
  if (!nodes) return refuse(GraphMemoryError::invalid_input(nodes.error().message()));
  if (auto written = write_nodes_to_agent_graph(graph, *nodes); !written) {
    return refuse(std::move(written.error()));
  }
  log_dispatch(agent_id, count);
  return payload;
}

}  // namespace velmiros::runtime
