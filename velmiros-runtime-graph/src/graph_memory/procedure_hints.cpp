// The procedural sections of the memory block: pattern candidates, promoted procedures and the
// suggested next step.
#include "velmiros/runtime/graph_memory/procedure_hints.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velmiros/text/ascii.hpp"

namespace velmiros::runtime {

namespace vm = vesk::memory;

namespace {

// Puts the separator only between parts, so an empty list gives an empty string, which
// procedure_hint_from_node tests to leave out its flow or verify text.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// A recorded fitness takes precedence over the success rate, even when it is lower; the clamp
// keeps the weighted sums built on this within their range.
float node_quality(const vm::ProceduralNode& node) {
  return std::clamp(node.fitness.value_or(node.success_rate), 0.0f, 1.0f);
}

float node_recency(const vm::ProceduralNode& node, std::int64_t now) {
  // Zero means no recorded invocation and gets a flat value instead of an age counted from time
  // zero.
  if (node.last_invoked_at == 0) return 0.02f;
  const auto invoked = static_cast<std::int64_t>(node.last_invoked_at);
  // An invocation time later than now counts as age zero, which keeps the divisor below at 1 or
  // more.
  const float age = now > invoked ? static_cast<float>(now - invoked) : 0.0f;
  return 0.2f * std::min(1.0f, 1.0f / (age / 3600.0f + 1.0f));
}

// Carries its own leading space, so callers append it directly and a node without a trace adds
// nothing.
std::string trace_suffix(const vm::ProceduralNode& node) {
  if (!node.trace_id) return {};
  return " [trace:" + display_or_na(*node.trace_id) + "]";
}

// A missing value prints as n/a, which keeps it distinct from a real 0.00.
std::string two_decimals(std::optional<float> value) {
  return value ? fmt::format("{:.2f}", *value) : std::string("n/a");
}

// `section` is a fixed word: the selection records keep it as a view.
template <class Item>
void take_procedural(std::vector<std::string>& lines, std::vector<Item> ranked,
                     std::string_view section, std::uint64_t max_lines, std::uint64_t max_chars,
                     MemoryPromptContext& out) {
  // The items keep the order of `ranked`, so callers must sort best first before handing it over;
  // the line and character limits are then applied in that order.
  std::vector<SectionItem> items;
  for (auto& item : ranked) {
    truncate_in_place_with_ellipsis(item.line, 180);
    items.push_back({std::move(item.line), item.node_id});
  }
  // Taken before the call that appends, so the loop below records only the lines this call added
  // and not those already in the section.
  const auto before = lines.size();
  take_section_lines_with_selection(lines, out.injected_lines, std::move(items), section,
                                    SelectionKind::Procedural, max_lines, max_chars,
                                    out.truncation_hits);
  for (std::size_t i = before; i < lines.size(); ++i) {
    out.selection_debug.push_back({.block = section, .selected_line = lines[i]});
  }
}

}  // namespace

namespace {

// The procedure of a node that is a pattern candidate, or null.
const vm::ProceduralNode* candidate_procedure(const vm::VeskMemoryNode& node) {
  const auto* procedure = std::get_if<vm::ProceduralNode>(&node.node_type);
  // Requires the opposite of the prompt_eligible test in procedure_hint_from_node, so one node
  // can't show up both as a candidate and as a promoted procedure. The returned pointer points
  // into the node and lives no longer than it.
  if (!procedure || procedure->retired || procedure->prompt_eligible ||
      procedure->tool_sequence.empty()) {
    return nullptr;
  }
  return procedure;
}

// Quality gives up to 0.8 and recency up to 0.2, so the score stays within 1. Quality 0.5 invoked
// an hour ago gives 0.4 + 0.1 = 0.5. Both paths of pattern_candidates_step use this, so reused and
// new lines rank on the same scale.
float candidate_score(const vm::ProceduralNode& procedure, std::int64_t now) {
  return 0.8f * node_quality(procedure) + node_recency(procedure, now);
}

}  // namespace

std::optional<PatternCandidateLine> pattern_candidate_line(const vm::VeskMemoryNode& node,
                                                           std::int64_t now,
                                                           const GraphMemoryControls& policy) {
  const auto* procedure = candidate_procedure(node);
  if (!procedure) return std::nullopt;
  const float score = candidate_score(*procedure, now);
  const std::string name = procedure->pattern_name.empty() ? "procedure" : procedure->pattern_name;
  std::string line = name + " -> " + join(procedure->tool_sequence, " -> ");
  if (policy.include_provenance) {
    line += " [candidate obs=" + std::to_string(procedure->pattern_observation_count) +
            " fitness=" + two_decimals(procedure->fitness) + "]" + trace_suffix(*procedure);
  }
  return PatternCandidateLine{std::move(line), score, node.id};
}

// Adds word overlap, tool coverage, fitness and experience. Two matching intent words, one of two
// required tools, fitness 0.8 and 5 observations give 0.30 + 0.225 + 0.24 + 0.05 = 0.815. An empty
// task earns no word points but can still score on the rest.
float score_procedure_match(const vm::ProcedureArtifact& artifact, std::string_view task,
                            const std::vector<std::string>& tools) {
  const auto lower = text::to_ascii_lower(task);
  float points = 0.0f;
  std::string piece;
  const auto flush = [&] {
    // Pieces under four characters are ignored. The match is a substring search, so "test" also
    // matches inside "latest", and a word repeated in the intent earns its points again.
    if (piece.size() >= 4 && lower.find(text::to_ascii_lower(piece)) != std::string::npos) {
      points += 0.15f;
    }
    piece.clear();
  };
  for (char c : artifact.intent) {
    // Tests ASCII ranges directly, so the split doesn't depend on the locale; every other byte,
    // including those of multi-byte characters, ends the piece.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      piece += c;
    } else {
      flush();
    }
  }
  // The loop flushes only at a separator, so an intent ending in a word needs this to have its
  // last word counted.
  flush();
  float coverage = 0.0f;
  // Guards the division; an artifact that requires no tools gets no coverage points.
  if (!artifact.required_tools.empty()) {
    const auto have =
        std::count_if(artifact.required_tools.begin(), artifact.required_tools.end(),
                      [&](const std::string& tool) {
                        return std::find(tools.begin(), tools.end(), tool) != tools.end();
                      });
    coverage = static_cast<float>(have) / static_cast<float>(artifact.required_tools.size());
  }
  // Observations stop counting at 10, where they add the full 0.1. Word points have no cap of
  // their own, so the clamp is what holds the result to 1.
  const float sum =
      points + 0.45f * coverage + 0.3f * std::clamp(artifact.fitness, 0.0f, 1.0f) +
      0.1f * static_cast<float>(std::min<std::uint32_t>(artifact.observation_count, 10)) / 10.0f;
  return std::clamp(sum, 0.0f, 1.0f);
}

std::optional<ProcedureHint> procedure_hint_from_node(const vm::VeskMemoryNode& node,
                                                      std::int64_t now,
                                                      const std::optional<std::string>& message,
                                                      const GraphMemoryControls& policy) {
  const auto* procedure = std::get_if<vm::ProceduralNode>(&node.node_type);
  if (!procedure || procedure->retired || !procedure->prompt_eligible) return std::nullopt;
  const float base = 0.8f * node_quality(*procedure) + node_recency(*procedure, now);
  ProcedureHint hint;
  hint.node_id = node.id;
  if (auto artifact = vm::node_procedure_artifact(*procedure)) {
    hint.procedure_id = artifact->id;
    // Matching prefers the node's own tool sequence, while the displayed flow further down prefers
    // the artifact's required tools. When the sequence is empty the required tools are compared
    // with themselves, so coverage is full.
    const auto& tools =
        procedure->tool_sequence.empty() ? artifact->required_tools : procedure->tool_sequence;
    // With a match of 0.815 and a base of 0.5 this gives about 0.53 + 0.175 = 0.70, which passes
    // the 0.35 cut but gets the shorter summary form, as that is below 0.72.
    hint.score =
        0.65f * score_procedure_match(*artifact, message.value_or(""), tools) + 0.35f * base;
    if (hint.score < 0.35f) return std::nullopt;
    const auto flow =
        join(artifact->required_tools.empty() ? procedure->tool_sequence : artifact->required_tools,
             " -> ");
    if (hint.score >= 0.72f) {
      hint.line = artifact->title + ": " + artifact->intent + " [" + flow + "]";
      // Copies at most the first two checks; the min keeps the end iterator within the list when
      // there are fewer.
      std::vector<std::string> checks(
          artifact->verification.checks.begin(),
          artifact->verification.checks.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                                      2, artifact->verification.checks.size())));
      if (auto joined = join(checks, "; "); !joined.empty()) hint.line += " verify: " + joined;
    } else {
      hint.line = artifact->title + ": " + artifact->summary;
      if (!flow.empty()) hint.line += " [" + flow + "]";
    }
  } else {
    // Without an artifact there is nothing to match against the message, so the base alone ranks
    // the hint and the 0.35 cut doesn't apply.
    hint.score = base;
    if (!procedure->tool_sequence.empty()) {
      hint.line =
          (procedure->pattern_name.empty() ? std::string("procedure") : procedure->pattern_name) +
          " -> " + join(procedure->tool_sequence, " -> ");
    } else {
      hint.line = procedure->pattern_name;
    }
  }
  // Added before take_procedural shortens the line, so this suffix counts towards the 180 limit.
  if (policy.include_provenance) {
    hint.line += fmt::format(" [score={:.2f} success={:.2f} fitness={}]", hint.score,
                             procedure->success_rate, two_decimals(procedure->fitness)) +
                 trace_suffix(*procedure);
  }
  return hint;
}

void pattern_candidates_step(const GraphMemoryControls& policy, std::int64_t now,
                             const SharedNodes& procedural, MemoryPromptContext& out) {
  if (!policy.include_suggested_pattern_candidates) return;
  // A node shared from the store's parsed nodes is never changed: while the same one is the
  // same candidate (by its place among them) as in this thread's last step, with the same
  // provenance setting, its line is the one made then. Only the score, which ages, is made
  // anew. The first few candidates are kept, holding their nodes until the next step.
  struct Made {
    std::shared_ptr<const vm::VeskMemoryNode> node;
    bool provenance = false;
    std::string line;
  };
  constexpr std::size_t kKeptCandidates = 16;
  thread_local std::vector<Made> last;
  std::vector<Made> made;
  std::vector<PatternCandidateLine> candidates;
  for (const auto& node : procedural) {
    const auto* procedure = candidate_procedure(*node);
    if (!procedure) continue;
    // The position among candidates, not among all nodes. `made` gains one entry for each of the
    // first kKeptCandidates candidates, so its index matches this position on the next step.
    const std::size_t at = candidates.size();
    // Comparing pointers is enough because the kept shared_ptr holds the old node alive, so its
    // address can't be reused by a different node.
    if (at < last.size() && last[at].node == node &&
        last[at].provenance == policy.include_provenance) {
      // The line is copied here before the whole entry is moved into `made`; swapping the two
      // statements would copy from a moved-from string.
      candidates.push_back({last[at].line, candidate_score(*procedure, now), node->id});
      made.push_back(std::move(last[at]));
    } else if (auto candidate = pattern_candidate_line(*node, now, policy)) {
      candidates.push_back(std::move(*candidate));
      if (at < kKeptCandidates) {
        // Keeps a copy of the full line, because the one in `candidates` is later truncated and
        // moved away.
        made.push_back({node, policy.include_provenance, candidates.back().line});
      }
    }
  }
  last = std::move(made);
  // Sorts only after the kept lines are stored, so those stay in input order. Equal scores also
  // keep input order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.score > b.score; });
  take_procedural(out.pattern_candidates, std::move(candidates), "SuggestedPatternCandidates",
                  policy.max_pattern_candidate_lines, policy.max_pattern_candidate_chars, out);
}

void suggested_procedure_step(const GraphMemoryControls& policy, std::int64_t now,
                              const SharedNodes& procedural,
                              const std::optional<std::string>& message, MemoryPromptContext& out) {
  if (!policy.include_procedural_hints) return;
  std::vector<ProcedureHint> hints;
  for (const auto& node : procedural) {
    if (auto hint = procedure_hint_from_node(*node, now, message, policy)) {
      hints.push_back(std::move(*hint));
    }
  }
  std::stable_sort(hints.begin(), hints.end(),
                   [](const auto& a, const auto& b) { return a.score > b.score; });
  out.selected_procedure_ids.clear();
  // Must run before `hints` is moved below. The limit counts collected ids, so a hint without a
  // procedure id is passed over without using it up.
  for (const auto& hint : hints) {
    if (out.selected_procedure_ids.size() >= policy.max_procedural_lines) break;
    if (hint.procedure_id) out.selected_procedure_ids.push_back(*hint.procedure_id);
  }
  take_procedural(out.suggested_procedure, std::move(hints), "SuggestedProcedure",
                  policy.max_procedural_lines, policy.max_procedural_chars, out);
}

// Reads the front, thus best ranked, line of the sections, so it has to run after the steps that
// fill them. The first non-empty one wins: a promoted procedure, then a candidate, then a known
// fact; with none, nothing is added.
void suggested_next_step(MemoryPromptContext& out) {
  if (!out.suggested_procedure.empty()) {
    out.suggested_next.push_back("Try the promoted tool flow: " + out.suggested_procedure.front());
  } else if (!out.pattern_candidates.empty()) {
    out.suggested_next.push_back("Next: practice or promote this tool sequence: " +
                                 out.pattern_candidates.front());
  } else if (!out.known_facts.empty()) {
    out.suggested_next.push_back("Anchor on a high-confidence fact: " + out.known_facts.front());
  }
  // At most one line is added above, so this bound matters for entries that were already in the
  // list.
  if (out.suggested_next.size() > 2) out.suggested_next.resize(2);
}

}  // namespace velmiros::runtime
