// The graph-memory block's sections, their line records and the budget helpers.
#include "velmiros/runtime/graph_memory/memory_block.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {

// Shapes the graph-memory part of a prompt and the records that explain it. The take functions
// move lines into a section until its line or character budget is used up, and the render
// functions put the filled sections under their headings. All rendering walks one fixed table of
// eight sections, whose positions also serve as bit numbers and array indexes. Budgets and cuts
// count UTF-8 characters, not bytes. Results go back to the caller or into lists it passes in, and
// nothing is remembered between calls.
std::string_view selection_kind_word(SelectionKind kind) {
  return document::written_name(kind);
}

namespace {

// JSON has no number for NaN or infinity, so these become null.
nlohmann::json finite_or_null(float value) {
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}

}  // namespace

nlohmann::json selection_record_json(const SelectionRecord& record) {
  using Shape = SelectionRecord::Shape;
  const std::string block(record.block);
  switch (record.shape) {
    case Shape::Line:
      return {{"block", block}, {"selected_line", record.selected_line}};
    case Shape::Attempt:
      return {{"block", block},
              {"score", finite_or_null(record.score)},
              {"timestamp", record.timestamp},
              {"selected_line", record.selected_line}};
    case Shape::Failure:
      return {{"block", block},
              {"fts_query", record.fts_query},
              {"selected_line", record.selected_line}};
    // These two shapes carry no text of their own; their fields are read from the node after the
    // switch.
    case Shape::Fact:
    case Shape::Conflict:
      break;
  }
  const auto* fact =
      record.node ? std::get_if<vesk::memory::SemanticNode>(&record.node->node_type) : nullptr;
  // Without a node, or with one that is not a fact, only the block's name is reported.
  if (!fact) return {{"block", block}};
  if (record.shape == Shape::Conflict) {
    return {{"block", block},
            {"fact", fact->fact},
            {"confidence", finite_or_null(fact->confidence)},
            {"contradiction_ids", fact->contradiction_ids}};
  }
  return {{"block", block},
          {"score", finite_or_null(record.score)},
          {"fact", fact->fact},
          {"confidence", finite_or_null(fact->confidence)},
          {"recurrence_count", fact->recurrence_count},
          {"reference_count", fact->reference_count},
          {"source_episode_id", fact->source_episode_id}};
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t max) {
  // A text of no more bytes than `max` has no more characters either: it is not counted.
  if (text.size() <= max || text::utf8_length(text) <= max) return std::string(text);
  // Kept apart because max - 1 would wrap around to a huge prefix. The result is then one
  // character longer than the limit.
  if (max == 0) return "…";
  // The ellipsis counts towards the limit: "abcdef" with a max of 4 gives "abc…".
  return std::string(text::utf8_prefix(text, max - 1)) + "…";
}

// Leaves a text that fits untouched, where truncate_with_ellipsis would return a copy of it.
void truncate_in_place_with_ellipsis(std::string& text, std::size_t max) {
  if (text.size() <= max || text::utf8_length(text) <= max) return;
  text = truncate_with_ellipsis(text, max);
}

std::string compact_tool_list(const std::vector<std::string>& names) {
  if (names.empty()) return "_none_";
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) joined += ',';
    joined += names[i];
  }
  // The limit covers the joined text, so the cut can fall inside a tool's name.
  return truncate_with_ellipsis(joined, 96);
}

// Appends to out and adds to truncation_hits; neither is cleared first. The budgets hold for this
// call's items alone, not for lines already in out.
void take_section_lines(std::vector<std::string>& out, std::vector<std::string> items,
                        std::uint64_t max_lines, std::uint64_t max_chars,
                        std::uint64_t& truncation_hits) {
  std::uint64_t total = 0;
  std::uint64_t taken = 0;
  for (auto& item : items) {
    // Reaching the line limit is not counted as a truncation; only the character limit is.
    if (taken >= max_lines) break;
    total += text::utf8_length(item);
    // The first item over the budget ends the section, even if a later one would fit. With a
    // budget of 10 and lengths 6, 5 and 2, only the first is taken, since 6 + 5 = 11. A total of
    // exactly 10 would fit.
    if (total > max_chars) {
      ++truncation_hits;
      break;
    }
    out.push_back(std::move(item));
    ++taken;
  }
}

// Keeps the budget rule of take_section_lines and also records each line taken with its node, kind
// and section. Items left out leave no record.
void take_section_lines_with_selection(std::vector<std::string>& out,
                                       std::vector<InjectedMemoryLine>& injected,
                                       std::vector<SectionItem> items, std::string_view section,
                                       SelectionKind kind, std::uint64_t max_lines,
                                       std::uint64_t max_chars, std::uint64_t& truncation_hits) {
  std::uint64_t total = 0;
  std::uint64_t taken = 0;
  for (auto& item : items) {
    if (taken >= max_lines) break;
    total += text::utf8_length(item.line);
    if (total > max_chars) {
      ++truncation_hits;
      break;
    }
    // The record copies the line, so it must be made before the move below empties it.
    injected.push_back(
        {item.node_id, std::string(selection_kind_word(kind)), std::string(section), item.line});
    out.push_back(std::move(item.line));
    ++taken;
  }
}

std::uint64_t count_provenance_lines(const MemoryPromptContext& c) {
  std::uint64_t count = 0;
  for (const auto* list :
       {&c.recent_attempts, &c.failure_recall, &c.trajectory_recap, &c.known_facts,
        &c.known_conflicts, &c.pattern_candidates, &c.suggested_procedure, &c.suggested_next}) {
    for (const auto& line : *list) {
      // Looks for both brackets anywhere in the line, so brackets in a fact's own text count as
      // well.
      if (line.find('[') != std::string::npos && line.find(']') != std::string::npos) ++count;
    }
  }
  return count;
}

std::optional<std::string> build_failure_fts_query(std::string_view message) {
  static const std::set<std::string, std::less<>> common{
      "the",    "and",    "for",   "not",    "you",   "all",   "can",   "her",  "was",   "one",
      "our",    "out",    "are",   "but",    "has",   "have",  "had",   "how",  "what",  "when",
      "where",  "who",    "why",   "with",   "from",  "your",  "this",  "that", "into",  "than",
      "then",   "them",   "they",  "their",  "there", "these", "those", "will", "would", "could",
      "should", "about",  "after", "before", "also",  "just",  "like",  "some", "such",  "very",
      "more",   "most",   "other", "only",   "same",  "each",  "both",  "been", "being", "here",
      "help",   "please", "want",  "need",   "make",  "sure"};
  std::vector<std::string> words;
  std::string word;
  const auto flush = [&] {
    // Words under three characters and common words are dropped. The limit of 12 applies before
    // duplicates are removed, so a repeated word uses up places.
    if (word.size() >= 3 && !common.contains(word) && words.size() < 12) words.push_back(word);
    word.clear();
  };
  for (const char c : message) {
    // Bytes outside ASCII end a word, so "café" yields "caf". The unsigned type keeps such bytes
    // from comparing as negative.
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_') {
      word += c;
    } else if (u >= 'A' && u <= 'Z') {
      word += static_cast<char>(u - 'A' + 'a');
    } else {
      flush();
    }
  }
  // The last word has no separator after it and would be lost without this call.
  flush();
  // Tells the caller there is nothing to search for, rather than handing it an empty query.
  if (words.empty()) return std::nullopt;
  // Sorted first because unique removes only neighbouring duplicates. "Build failed: the build
  // timed out" ends as "build failed timed".
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  std::string query;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) query += ' ';
    query += words[i];
  }
  return query;
}

namespace {

// Points into the context it was made from and must not outlive it.
struct SectionView {
  const std::vector<std::string>* lines;
  std::string_view heading;
  std::string_view id;
};

// The order is part of the contract: position i is bit i of render_memory_sections' selection and
// index i of render_each_memory_section's result. Moving a row changes what stored selections
// mean.
std::array<SectionView, 8> sections_of(const MemoryPromptContext& c) {
  return {{{&c.recent_attempts, "## RecentAttempts", "graph_recent_attempts"},
           {&c.failure_recall, "## FailureRecall", "graph_failure_recall"},
           {&c.trajectory_recap, "## TrajectoryRecap", "graph_trajectory_recap"},
           {&c.known_facts, "## KnownFacts", "graph_known_facts"},
           {&c.known_conflicts, "## KnownConflicts", "graph_known_conflicts"},
           {&c.pattern_candidates, "## SuggestedPatternCandidates",
            "graph_suggested_pattern_candidates"},
           {&c.suggested_procedure, "## SuggestedProcedure", "graph_suggested_procedure"},
           {&c.suggested_next, "## SuggestedNext", "graph_suggested_next"}}};
}

// The heading, a newline, then "- " and each item on a line of its own.
std::string bullet_section(std::string_view heading, const std::vector<std::string>& items) {
  std::string text(heading);
  text += '\n';
  for (const auto& item : items) text += "- " + item + "\n";
  return text;
}

}  // namespace

std::string render_memory_sections(const MemoryPromptContext& context, std::uint8_t selection) {
  const auto sections = sections_of(context);
  auto shown = [&](std::size_t i) {
    // A selection of 9 has bits 0 and 3 set and shows RecentAttempts and KnownFacts. An empty
    // section stays hidden even when its bit is set.
    return (selection & (1u << i)) != 0 && !sections[i].lines->empty();
  };
  // Made at its size: each turn's receipt renders every section on its own.
  std::size_t size = 0;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (!shown(i)) continue;
    // Mirrors the writes below: lead, heading, newline, then "- ", the line and a newline.
    // KnownFacts with one line of 5 bytes takes 1 + 13 + 1 + 2 + 5 + 1 = 23. Change both loops
    // together.
    size += (i == 0 ? 2 : 1) + sections[i].heading.size() + 1;
    for (const auto& line : *sections[i].lines) size += 2 + line.size() + 1;
  }
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (!shown(i)) continue;
    // The wider lead belongs to RecentAttempts, not to whichever section is shown first.
    out += i == 0 ? "\n\n" : "\n";
    out += sections[i].heading;
    out += '\n';
    for (const auto& line : *sections[i].lines) {
      out += "- ";
      out += line;
      out += '\n';
    }
  }
  return out;
}

// Joined in order, the eight texts equal render_memory_sections with all bits set. An empty
// section keeps its index and gives an empty string.
std::array<std::string, 8> render_each_memory_section(const MemoryPromptContext& context) {
  const auto sections = sections_of(context);
  std::array<std::string, 8> out;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const auto& lines = *sections[i].lines;
    if (lines.empty()) continue;
    const std::string_view lead = i == 0 ? "\n\n" : "\n";
    std::size_t size = lead.size() + sections[i].heading.size() + 1;
    for (const auto& line : lines) size += 2 + line.size() + 1;
    std::string& text = out[i];
    text.reserve(size);
    text += lead;
    text += sections[i].heading;
    text += '\n';
    for (const auto& line : lines) {
      text += "- ";
      text += line;
      text += '\n';
    }
  }
  return out;
}

std::vector<MemorySegment> graph_memory_prompt_sections(const MemoryPromptContext& context) {
  std::vector<MemorySegment> segments;
  for (const auto& section : sections_of(context)) {
    // Empty sections are left out here, so a segment is known by its id and not by its position.
    // The text has no leading newline, unlike the two renderers above.
    if (section.lines->empty()) continue;
    segments.push_back({std::string(section.id), bullet_section(section.heading, *section.lines)});
  }
  return segments;
}

std::string display_or_na(std::string_view id) {
  if (id.empty()) return "n/a";
  // Shortens an id for display: a UUID is cut to the eight digits before its first dash.
  return std::string(text::utf8_prefix(id, 8));
}

}  // namespace velmiros::runtime
