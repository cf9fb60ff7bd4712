// The graph-memory block's records as the turn passes them on: the lines that entered the
// prompt, the selection records behind them and the block's sections. The graph memory fills
// them; the turn's seams and the tools below it only carry them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/base/uuid.hpp"
#include "vesk/memory/memory_node.hpp"

namespace velmiros::runtime {

// One line that entered the prompt: the node behind it, its memory kind and section.
struct InjectedMemoryLine {
  base::Uuid node_id;
  std::string kind;
  std::string section;
  std::string line;
};

// Memory kinds by number, as the selection records name them: the node categories.
using SelectionKind = vesk::memory::MemoryCategory;

// One line a recall selected, as the status route's selection list shows it. Its JSON object
// is made only when the list is read (`selection_record_json`), not on every turn.
struct SelectionRecord {
  // Which fields the object has, besides "block".
  enum class Shape {
    Line,      // selected_line
    Attempt,   // score, timestamp, selected_line
    Fact,      // score and the node's fact, confidence, counts and source episode
    Conflict,  // the node's fact, confidence and contradiction ids
    Failure,   // fts_query, selected_line
  };
  Shape shape = Shape::Line;
  std::string_view block;  // the section's name: a fixed word
  std::string selected_line;
  std::string fts_query;
  float score = 0.0f;
  std::int64_t timestamp = 0;
  // A fact's or a conflict's node (nodes are never changed once read): its fields are read
  // from it when the object is made.
  std::shared_ptr<const vesk::memory::VeskMemoryNode> node;
};

struct MemoryPromptContext {
  std::vector<std::string> recent_attempts;
  std::vector<std::string> known_facts;
  std::vector<std::string> known_conflicts;
  std::vector<std::string> suggested_procedure;
  std::vector<std::string> failure_recall;
  std::vector<std::string> trajectory_recap;
  std::vector<std::string> suggested_next;
  std::vector<std::string> pattern_candidates;
  std::vector<SelectionRecord> selection_debug;
  std::vector<std::string> selected_procedure_ids;
  std::vector<InjectedMemoryLine> injected_lines;
  std::uint64_t skipped_low_quality = 0;
  std::uint64_t truncation_hits = 0;
  std::uint64_t provenance_lines = 0;
  // How fresh the agent's repository context is, when the turn has an MCP server list.
  std::optional<vesk::memory::ContextFreshness> repo_context_freshness;

  // True when all eight line lists are empty.
  bool empty() const;
};

}  // namespace velmiros::runtime
