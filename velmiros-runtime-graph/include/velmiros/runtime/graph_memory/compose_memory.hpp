// The memory-graph parts of a composed prompt: the failure-recall block (the agent's earlier
// failures that match the turn's request, found by a full-text search of its memory graph and
// written as one Markdown section that tells the model which attempts not to repeat), and the
// graph-memory block's sections as separate segments.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/runtime/prompt/compose_telemetry.hpp"

namespace velmiros::runtime {

class GraphMemoryWriter;
struct MemoryPromptContext;

// One recalled failure, as the block shows it.
struct FailureRecallRecord {
  std::string source;
  std::string message;
  std::optional<std::string> tool_name;
  std::optional<std::string> source_namespace;
  std::optional<std::string> source_tool;
};

inline constexpr std::string_view kComposeFailureRecallTitle = "Failure recall (compose)";

// "### <title>" and the numbered list of the first 8 records, in their order; empty for no
// records. Values are written as stored.
std::string recent_failures_section(std::string_view title,
                                    const std::vector<FailureRecallRecord>& records);

// The search over the agent's memory graph behind `writer`: the first 240 characters of the
// trimmed request, at most `limit` hits (1 to 20), rendered under the compose title; none for a
// blank request, no hit, a blank block, or a writer without a graph of its own.
FailureRecallSearch graph_failure_recall_search(std::shared_ptr<GraphMemoryWriter> writer);

// One system MemoryBlock segment per non-empty section of the block (turns ago 0, importance
// 1.0, weight class 3), its source the section's id.
std::vector<PromptSegment> graph_memory_compose_segments(const MemoryPromptContext& context);

}  // namespace velmiros::runtime
