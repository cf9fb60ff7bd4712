// The graph-memory block of a turn's system prompt: its eight sections of one-line texts, the
// record of where each line came from, and the helpers that keep the sections within their
// line and character budgets. Characters are Unicode scalar values throughout.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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
std::string_view selection_kind_word(SelectionKind kind);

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
// The record's object, exactly as the status route shows it.
nlohmann::json selection_record_json(const SelectionRecord& record);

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

// The text unchanged when it has at most `max` characters, else its first max - 1 characters
// and "…" (the ellipsis alone for 0).
std::string truncate_with_ellipsis(std::string_view text, std::size_t max);
// The same on the text itself: one within `max` characters stays where it is, uncopied.
void truncate_in_place_with_ellipsis(std::string& text, std::size_t max);
// "_none_" for no names, else the names joined with "," and cut to 96 characters.
std::string compact_tool_list(const std::vector<std::string>& names);

struct SectionItem {
  std::string line;
  base::Uuid node_id;
};
// Takes items in order, at most `max_lines`, while the running character total stays within
// `max_chars`; the first item that would pass it ends the section and counts one truncation.
void take_section_lines(std::vector<std::string>& out, std::vector<std::string> items,
                        std::uint64_t max_lines, std::uint64_t max_chars,
                        std::uint64_t& truncation_hits);
void take_section_lines_with_selection(std::vector<std::string>& out,
                                       std::vector<InjectedMemoryLine>& injected,
                                       std::vector<SectionItem> items, std::string_view section,
                                       SelectionKind kind, std::uint64_t max_lines,
                                       std::uint64_t max_chars, std::uint64_t& truncation_hits);

// Lines of the eight sections holding both "[" and "]".
std::uint64_t count_provenance_lines(const MemoryPromptContext& context);

// The full-text query of failure recall from a user message, or none without a usable word.
std::optional<std::string> build_failure_fts_query(std::string_view message);

// Bits of the section selection, in section order.
inline constexpr std::uint8_t kAllMemorySections = 0xff;
// The sections as prompt text: for each selected non-empty section its heading and one
// "- line" per line, in the order RecentAttempts, FailureRecall, TrajectoryRecap, KnownFacts,
// KnownConflicts, SuggestedPatternCandidates, SuggestedProcedure, SuggestedNext.
std::string render_memory_sections(const MemoryPromptContext& context,
                                   std::uint8_t selection = kAllMemorySections);
// Each section as render_memory_sections renders it selected alone (empty for an empty one), in
// the same order: joined in order they are the text of them all.
std::array<std::string, 8> render_each_memory_section(const MemoryPromptContext& context);

struct MemorySegment {
  std::string id;
  std::string text;
};
// One prompt segment per non-empty section, for composing the prompt from segments.
std::vector<MemorySegment> graph_memory_prompt_sections(const MemoryPromptContext& context);

// The first 8 characters of an id, "n/a" for an empty one.
std::string display_or_na(std::string_view id);

}  // namespace velmiros::runtime
