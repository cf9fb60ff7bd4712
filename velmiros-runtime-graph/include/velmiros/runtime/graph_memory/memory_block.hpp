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
#include "velmiros/runtime/memory_prompt/memory_prompt_context.hpp"
#include "vesk/memory/memory_node.hpp"

namespace velmiros::runtime {

// The kind's word in the selection records.
std::string_view selection_kind_word(SelectionKind kind);
// The record's object, exactly as the status route shows it.
nlohmann::json selection_record_json(const SelectionRecord& record);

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
