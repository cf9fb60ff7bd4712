// The memory-graph parts of a composed prompt: the failure-recall block and the graph-memory
// block's sections as segments.
#include "velmiros/runtime/graph_memory/compose_memory.hpp"

#include <algorithm>
#include <variant>

#include "velmiros/runtime/graph_memory/graph_memory_writer.hpp"
#include "velmiros/runtime/graph_memory/memory_block.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "vesk/memory/graph_store.hpp"

namespace velmiros::runtime {

namespace vm = vesk::memory;

// An empty list gives an empty string with no heading, which the recall search below turns into no
// result. Records keep the order they came in and are numbered from 1.
std::string recent_failures_section(std::string_view title,
                                    const std::vector<FailureRecallRecord>& records) {
  if (records.empty()) return {};
  std::string out = "### ";
  out += title;
  out += "\n\nRecent similar failures in memory (do not repeat):\n\n";
  // The search may bring up to 20 hits, so with 20 failure records the last 12 are dropped here.
  const std::size_t shown = std::min<std::size_t>(records.size(), 8);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& record = records[i];
    out += std::to_string(i + 1) + ". ";
    if (record.tool_name) out += "`" + *record.tool_name + "` ";
    out += record.message;
    out += " _(source: " + record.source;
    // With source `s`, namespace `a` and tool `b` the line ends in "_(source: s; `a` / `b`)_";
    // with only one of the two, a label says which it is.
    if (record.source_namespace && record.source_tool) {
      out += "; `" + *record.source_namespace + "` / `" + *record.source_tool + "`";
    } else if (record.source_namespace) {
      out += "; namespace `" + *record.source_namespace + "`";
    } else if (record.source_tool) {
      out += "; tool `" + *record.source_tool + "`";
    }
    out += ")_\n";
  }
  return out;
}

// The returned closure shares ownership of the writer, keeping it alive as long as the search is
// held. A null writer, or one of another type, gives an empty search.
FailureRecallSearch graph_failure_recall_search(std::shared_ptr<GraphMemoryWriter> writer) {
  auto graph = std::dynamic_pointer_cast<AgentGraphMemoryWriter>(std::move(writer));
  if (!graph) return {};
  return [graph](std::string_view agent_id, std::string_view user_message,
                 std::size_t limit) -> std::optional<std::string> {
    // Trimmed before the cut, so that leading white space takes none of the 240.
    const auto query = text::utf8_prefix(text::trim_white_space(user_message), 240);
    if (query.empty()) return std::nullopt;
    // A limit of 0 becomes 1 and 50 becomes 20; clamping before the cast keeps a huge value from
    // turning negative.
    const auto hits = static_cast<std::int64_t>(std::clamp<std::size_t>(limit, 1, 20));
    auto found = graph->with_store([&](vm::GraphMemoryStore& store) {
      return vm::search_failures_fts(store, agent_id, query, hits);
    });
    // The outer check covers a store that could not be used, the inner one a failed search; the
    // caller sees both as no recall.
    if (!found || !*found) return std::nullopt;
    std::vector<FailureRecallRecord> records;
    for (const auto& node : **found) {
      const auto* failure = std::get_if<vm::FailureNode>(&node.node_type);
      if (!failure) continue;
      records.push_back({failure->source, failure->message, failure->tool_name,
                         failure->source_namespace, failure->source_tool});
    }
    auto section = recent_failures_section(kComposeFailureRecallTitle, records);
    if (text::trim_white_space(section).empty()) return std::nullopt;
    return section;
  };
}

std::vector<PromptSegment> graph_memory_compose_segments(const MemoryPromptContext& context) {
  std::vector<PromptSegment> segments;
  for (auto& section : graph_memory_prompt_sections(context)) {
    PromptSegment segment;
    segment.text = std::move(section.text);
    // The section's id travels in the tool name field.
    segment.tool_name = std::move(section.id);
    segment.turns_ago = 0;
    segment.importance = 1.0f;
    segment.role = static_cast<std::uint8_t>(SegmentRole::system);
    segment.weight_class = 3;
    segment.kind = vesk::context_compiler::SegmentKind::MemoryBlock;
    segments.push_back(std::move(segment));
  }
  return segments;
}

}  // namespace velmiros::runtime
