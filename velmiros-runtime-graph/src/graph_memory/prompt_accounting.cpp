// The receipt of what the graph-memory block of a turn's prompt costs, section by section.
#include "velmiros/runtime/graph_memory/prompt_accounting.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "velmiros/base/text_hash.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/runtime/graph_memory/memory_context.hpp"
#include "velmiros/runtime/key_digest.hpp"
#include "velmiros/runtime/prompt/token_count.hpp"

namespace velmiros::runtime {
namespace {

// Section names and the keys of their lines in the query digest, in section (bit) order.
constexpr std::array<std::string_view, 8> kSectionNames = {
    "RecentAttempts",     "FailureRecall",  "TrajectoryRecap",
    "KnownFacts",         "KnownConflicts", "SuggestedPatternCandidates",
    "SuggestedProcedure", "SuggestedNext"};
constexpr std::array<std::string_view, 8> kLinesKeys = {
    "episodic_lines", "failure_recall_lines",    "trajectory_recap_lines", "semantic_lines",
    "conflict_lines", "pattern_candidate_lines", "procedural_lines",       "suggested_next_lines"};

std::array<const std::vector<std::string>*, 8> section_lines(const MemoryPromptContext& c) {
  return {&c.recent_attempts, &c.failure_recall,     &c.trajectory_recap,    &c.known_facts,
          &c.known_conflicts, &c.pattern_candidates, &c.suggested_procedure, &c.suggested_next};
}

bool switch_on_unless_off(const std::optional<std::string>& value) {
  return !value || env_switch_on_unless_off_word(value);
}

using base::TextHash;

// Agent id to node id to turn appearances; only ever added to.
struct CrossTurnCounts {
  std::mutex lock;
  std::unordered_map<std::string, std::unordered_map<std::string, std::uint32_t>, TextHash,
                     std::equal_to<>>
      by_agent;
};
CrossTurnCounts& cross_turn_node_counts() {
  static CrossTurnCounts counts;
  return counts;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The read gate's answer without touching its counters (the turn has counted it already).
bool read_gate_open(const GraphMemoryControls& c) {
  if (std::string_view(c.ab_variant) == std::string_view("control")) return false;
  return graph_memory_write_gate(c);
}

struct PolicyDigest {
  GraphMemoryControls controls;
  types::SharedJson policy;
  std::string digest;
};

// The controls' snapshot and its digest. An agent's controls rarely change between its turns:
// the last ones made on this thread are reused while the controls serialize the same.
PolicyDigest policy_digest(const GraphMemoryControls& controls) {
  thread_local std::optional<PolicyDigest> last;
  if (last && same_serialized_controls(last->controls, controls)) return *last;
  PolicyDigest made{controls, nlohmann::json::object(), {}};
  bool serialized = true;
  try {
    made.policy = serialize_graph_memory_controls(controls);
  } catch (const nlohmann::json::exception&) {
    made.policy = nlohmann::json::object();
    serialized = false;
  }
  made.digest = json_value_digest(made.policy.get());
  if (serialized) {
    last = made;
  } else {
    last.reset();
  }
  return made;
}

// The digest of the text without memory, which is always empty.
const std::string& empty_text_digest() {
  static const std::string digest = blake3_hex("");
  return digest;
}

// The digest of the graph-masked text, the persona line alone: it rarely changes between an
// agent's turns, so the last one digested on this thread is kept with its bytes.
std::string masked_text_digest(std::string_view masked) {
  thread_local std::optional<std::pair<std::string, std::string>> last;
  if (!last || last->first != masked) last.emplace(masked, blake3_hex(masked));
  return last->second;
}

}  // namespace

bool graph_memory_accounting_enabled(const EnvLookup& env) {
  return switch_on_unless_off(env("VESK_GRAPH_MEMORY_ACCOUNTING"));
}

bool graph_memory_utilization_enabled(const EnvLookup& env) {
  return switch_on_unless_off(env("VESK_GRAPH_MEMORY_UTILIZATION"));
}

std::string json_value_digest(const nlohmann::json& value) {
  // nlohmann::json keeps object members in key order, so its compact dump is canonical.
  return blake3_hex(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string memory_query_digest(const MemoryPromptContext& sections) {
  // The object of the eight line lists, written as the compact dump writes it (members in key
  // order), without building it.
  static const std::array<std::size_t, 8> by_key = [] {
    std::array<std::size_t, 8> order{};
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [](std::size_t a, std::size_t b) { return kLinesKeys[a] < kLinesKeys[b]; });
    return order;
  }();
  // Each key as written with the list's opening bracket, made once.
  static const std::array<std::string, 8> openings = [] {
    std::array<std::string, 8> out;
    for (std::size_t i = 0; i < out.size(); ++i) {
      document::append_dumped_json_string(out[i], kLinesKeys[i]);
      out[i] += ":[";
    }
    return out;
  }();
  const auto lines = section_lines(sections);
  // Room for the lines unescaped and their quotes and commas, and the keys; escapes may add some.
  std::size_t size = 2 + 2 * openings.size();
  for (std::size_t i = 0; i < openings.size(); ++i) {
    size += openings[i].size();
    for (const auto& line : *lines[i]) size += line.size() + 3;
  }
  std::string text;
  text.reserve(size + size / 8);
  text += '{';
  for (const std::size_t i : by_key) {
    if (text.size() > 1) text += ',';
    text += openings[i];
    bool first = true;
    for (const auto& line : *lines[i]) {
      if (!first) text += ',';
      first = false;
      document::append_dumped_json_string(text, line);
    }
    text += ']';
  }
  text += '}';
  return blake3_hex(text);
}

namespace {

// `line_tokens(line)`: the o200k count of a repeated line as a text of its own.
template <class LineTokens>
std::optional<memory::PromptUtilization> measure_utilization(
    std::string_view agent_id, const std::vector<InjectedMemoryLine>& selection,
    const EnvLookup& env, LineTokens&& line_tokens) {
  if (selection.empty() || !graph_memory_utilization_enabled(env)) return std::nullopt;
  memory::PromptUtilization u;
  u.receipt_version = "gm_util/v2";
  u.injection_events = selection.size();
  // Each record's node id is written once; the turn counts' keys are the distinct ids, in order.
  std::vector<const std::string*> record_ids;
  record_ids.reserve(selection.size());
  for (const auto& record : selection) {
    u.injected_nodes_by_kind[record.kind] += 1;
    const auto counted =
        u.injected_node_turn_counts.try_emplace(base::to_string(record.node_id), 0);
    counted.first->second += 1;
    record_ids.push_back(&counted.first->first);
  }
  u.distinct_nodes_injected = u.injected_node_turn_counts.size();
  std::vector<const std::string*> repeats;  // in id order
  // After the first turns nearly every node repeats: room for all at once.
  repeats.reserve(u.distinct_nodes_injected);
  {
    auto& counts = cross_turn_node_counts();
    std::lock_guard guard(counts.lock);
    auto agent = counts.by_agent.find(agent_id);
    if (agent == counts.by_agent.end()) {
      agent = counts.by_agent.try_emplace(std::string(agent_id)).first;
    }
    // A node repeats when an earlier turn showed it; each id is distinct, so counting it right
    // after its own look changes no other id's answer.
    for (const auto& [id, in_turn] : u.injected_node_turn_counts) {
      auto [count, added] = agent->second.try_emplace(id, 0);
      if (!added && count->second != 0) {
        repeats.push_back(&id);
        u.cross_turn_repeat_nodes += 1;
        auto& sample = u.cross_turn_repeat_node_ids_sample;
        // Room for every id that may repeat at the first: the list grew by doublings.
        if (sample.empty()) sample.reserve(std::min<std::size_t>(u.distinct_nodes_injected, 24));
        if (sample.size() < 24) {
          sample.push_back(id);
        }
      }
      if (count->second < std::numeric_limits<std::uint32_t>::max()) count->second += 1;
    }
  }
  const auto by_text = [](const std::string* a, const std::string* b) { return *a < *b; };
  for (std::size_t i = 0; i < selection.size(); ++i) {
    if (!std::binary_search(repeats.begin(), repeats.end(), record_ids[i], by_text)) continue;
    u.estimated_avoided_restatement_tokens_o200k = saturating_add(
        u.estimated_avoided_restatement_tokens_o200k, line_tokens(selection[i].line));
  }
  return u;
}

}  // namespace

std::optional<memory::PromptUtilization> measure_graph_memory_utilization(
    std::string_view agent_id, const std::vector<InjectedMemoryLine>& selection,
    const EnvLookup& env) {
  // Each repeated line is counted as a part: an unchanged line is found among the splits kept
  // from earlier turns, one whose counter moved is split from where it differs from the last.
  JoinedTokenCounts line_counts(TokenVocabulary::o200k);
  return measure_utilization(agent_id, selection, env, [&](std::string_view line) {
    const std::array part = {line_counts.add(line)};
    return line_counts.count(part).value_or(0);
  });
}

void seed_cross_turn_node_counts(std::vector<memory::NodeTurnCount> rows) {
  auto& counts = cross_turn_node_counts();
  std::lock_guard guard(counts.lock);
  for (auto& row : rows) {
    counts.by_agent[std::move(row.agent_id)][std::move(row.node_id)] = row.turn_appearances;
  }
}

namespace {

bool measured(const GraphMemoryControls& controls, const EnvLookup& env) {
  return graph_memory_accounting_enabled(env) && controls.enabled && !controls.temporary_mode &&
         read_gate_open(controls);
}

// `alone`: each section rendered as render_each_memory_section renders it.
std::optional<memory::PromptReceipt> measure_rendered(
    const GraphMemoryControls& controls, const MemoryPromptContext& sections,
    const std::array<std::string, kSectionNames.size()>& alone,
    const std::optional<std::string>& persona_text, std::string_view model_id,
    std::string_view agent_id, const EnvLookup& env) {
  // Made in place where it is returned: every return gives this one.
  std::optional<memory::PromptReceipt> receipt;
  const bool has_persona = persona_text && !persona_text->empty();
  const std::string_view persona =
      has_persona ? std::string_view(*persona_text) : std::string_view();
  // Every text counted below joins some of the sections (each rendered the same on its own as
  // among others) and the persona; the counters split each of them once.
  std::size_t with_size = persona.size();
  for (const auto& text : alone) with_size += text.size();
  std::string with_memory;
  with_memory.reserve(with_size);
  for (const auto& text : alone) with_memory += text;
  with_memory += persona;
  const std::string_view masked = persona;
  if (with_memory.empty()) return receipt;
  JoinedTokenCounts o200k_counts(TokenVocabulary::o200k);
  JoinedTokenCounts cl100k_counts(TokenVocabulary::cl100k);
  // A join holds at most the eight sections and the persona: its list of parts needs no heap.
  using PartList = std::array<std::size_t, kSectionNames.size() + 1>;
  PartList joined{};  // the sections shown, in order, then the persona
  std::size_t sections_shown = 0;
  std::array<std::size_t, kSectionNames.size()> section_part{};
  for (std::size_t i = 0; i < alone.size(); ++i) {
    if (alone[i].empty()) continue;
    section_part[i] = o200k_counts.add(alone[i]);
    cl100k_counts.add(alone[i]);
    joined[sections_shown++] = section_part[i];
  }
  const std::size_t persona_part = o200k_counts.add(persona);
  cl100k_counts.add(persona);
  joined[sections_shown] = persona_part;
  const std::span<const std::size_t> all_parts(joined.data(), sections_shown);
  const std::span<const std::size_t> with_parts(joined.data(),
                                                sections_shown + (has_persona ? 1 : 0));
  const auto with_o200k = o200k_counts.count(with_parts);
  const auto with_cl100k = cl100k_counts.count(with_parts);
  if (!with_o200k || !with_cl100k) return receipt;
  const auto o200k = [&](std::span<const std::size_t> parts) {
    return o200k_counts.count(parts).value_or(0);
  };

  memory::PromptReceipt& r = receipt.emplace();
  r.baseline_id = "deterministic_graph_mask_zero";
  r.assembler_version = "gm_asm/v1";
  auto policy = policy_digest(controls);
  r.caps_hash = std::move(policy.digest);
  r.memory_query_hash = memory_query_digest(sections);
  r.assembled_with_memory_hash = blake3_hex(with_memory);
  r.assembled_without_memory_hash = empty_text_digest();
  r.assembled_graph_masked_zero_hash = masked_text_digest(masked);
  r.policy_snapshot = std::move(policy.policy);
  r.model_id = std::string(model_id);
  r.tokenizer_version = std::string(kTokenizerVersion);

  // The sections by name, so that each map's entries are added at its end.
  static const std::array<std::size_t, kSectionNames.size()> by_name = [] {
    std::array<std::size_t, kSectionNames.size()> order{};
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [](std::size_t a, std::size_t b) { return kSectionNames[a] < kSectionNames[b]; });
    return order;
  }();
  auto& per_section = r.per_section_tokens_o200k;
  for (const std::size_t i : by_name) {
    if (alone[i].empty()) continue;
    per_section.emplace_hint(per_section.end(), kSectionNames[i],
                             o200k(std::span(&section_part[i], 1)));
  }
  const std::uint64_t w = *with_o200k;
  auto saved = [w](std::uint64_t t) { return t > w ? 0 : w - t; };
  auto& marginal = r.marginal_tokens_omitting_section_o200k;
  PartList others{};
  for (const std::size_t i : by_name) {
    if (alone[i].empty()) continue;
    std::size_t count = 0;
    for (std::size_t j = 0; j < kSectionNames.size(); ++j) {
      if (j != i && !alone[j].empty()) others[count++] = section_part[j];
    }
    others[count++] = persona_part;
    marginal.emplace_hint(marginal.end(), kSectionNames[i],
                          saved(o200k(std::span<const std::size_t>(others.data(), count))));
  }
  if (has_persona) marginal.emplace("Persona", saved(o200k(all_parts)));
  // A repeated line is one of the sections' lines: its count comes from that section's split,
  // made for the counts above, where a line of no section is counted on its own.
  const auto lines = section_lines(sections);
  // Where the line's bytes lie in a section's text: looked for first where the section's own
  // lines are, each rendered as "- line\n" (so found from the section's end back), then
  // anywhere in the text.
  const auto find_in_section = [&](std::size_t i, std::string_view line) {
    const std::string_view text = alone[i];
    std::size_t end = text.size();  // where the line break after the next line back ends
    for (auto own = lines[i]->rbegin(); own != lines[i]->rend() && end > own->size(); ++own) {
      const std::size_t at = end - 1 - own->size();
      if (own->size() == line.size() && text.substr(at, line.size()) == line) return at;
      if (at < 3) break;
      end = at - 2;
    }
    return text.find(line);
  };
  std::optional<JoinedTokenCounts> line_counts;
  r.utilization =
      measure_utilization(agent_id, sections.injected_lines, env, [&](std::string_view line) {
        for (std::size_t i = 0; i < alone.size(); ++i) {
          if (alone[i].empty()) continue;
          if (const std::size_t at = find_in_section(i, line); at != std::string::npos) {
            return o200k_counts.count_within(section_part[i], at, line.size()).value_or(0);
          }
        }
        if (!line_counts) line_counts.emplace(TokenVocabulary::o200k);
        const std::array part = {line_counts->add(line)};
        return line_counts->count(part).value_or(0);
      });

  r.tokens_with_memory_cl100k = *with_cl100k;
  r.tokens_without_memory_cl100k = 0;
  r.tokens_with_memory_o200k = w;
  r.tokens_without_memory_o200k = 0;
  r.tokens_with_memory_chars_div4 = with_memory.size() / 4 + 1;
  r.tokens_without_memory_chars_div4 = 1;
  r.tokens_graph_masked_zero_o200k = o200k(std::span(&persona_part, 1));
  r.tokens_graph_masked_zero_cl100k = cl100k_counts.count(std::span(&persona_part, 1)).value_or(0);
  r.shadow_graph_masked_zero_baseline_id = "deterministic_graph_mask_zero_with_persona";
  return receipt;
}

}  // namespace

std::optional<memory::PromptReceipt> measure_graph_memory_prompt(
    const GraphMemoryControls& controls, const MemoryPromptContext& sections,
    const std::optional<std::string>& persona_text, std::string_view model_id,
    std::string_view agent_id, const EnvLookup& env) {
  if (!measured(controls, env)) return std::nullopt;
  return measure_rendered(controls, sections, render_each_memory_section(sections), persona_text,
                          model_id, agent_id, env);
}

std::optional<memory::PromptReceipt> measure_graph_memory_prompt(
    const GraphMemoryControls& controls, const MemoryPromptContext& sections,
    const std::array<std::string, 8>& rendered, const std::optional<std::string>& persona_text,
    std::string_view model_id, std::string_view agent_id, const EnvLookup& env) {
  if (!measured(controls, env)) return std::nullopt;
  return measure_rendered(controls, sections, rendered, persona_text, model_id, agent_id, env);
}

}  // namespace velmiros::runtime
