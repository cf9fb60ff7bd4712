// The persona signals of single nodes of an agent's graph, and the episode helpers the detector
// shares with them.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "vesk/memory/memory_node.hpp"
#include "vesk/runtime/persona/turn_signals.hpp"

namespace vesk::runtime {

namespace {

namespace vm = vesk::memory;
using Axis = PersonaAxis;

constexpr std::uint64_t kLargeWrite = 4096;
// Compared with >=, so a turn of exactly 5000 ms does not count as long.
constexpr std::uint64_t kLongTurnMs = 5001;

float clamp01(float value) {
  return std::clamp(value, 0.0f, 1.0f);
}

// Null when there is no object or the value is not a table. Otherwise the pointer leads into the
// object, so it must not outlive the episode.
const vm::Value* member(const std::optional<vm::Value>& object, std::string_view key) {
  if (!object || !object->is_table()) return nullptr;
  return object->find(key);
}

std::optional<std::string> string_member(const std::optional<vm::Value>& object,
                                         std::string_view key) {
  const auto* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// A JSON number as an unsigned count: integers as they are (negative ones 0), floats truncated
// towards zero and saturated.
std::optional<std::uint64_t> count_member(const std::optional<vm::Value>& object,
                                          std::string_view key) {
  const auto* value = member(object, key);
  if (!value) return std::nullopt;
  switch (value->kind()) {
    case vm::Value::Kind::Unsigned:
      return value->as_unsigned();
    case vm::Value::Kind::Integer:
      return value->as_integer() < 0 ? 0 : static_cast<std::uint64_t>(value->as_integer());
    case vm::Value::Kind::Float: {
      const double d = value->as_float();
      // Converting NaN, a negative or a too large double to an unsigned integer is undefined, so
      // these are settled before the cast. The literal below rounds to 2 to the 64th as a double,
      // so each value that passes fits.
      if (std::isnan(d) || d <= 0) return 0;
      if (d >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
      return static_cast<std::uint64_t>(d);
    }
    // A number written as a string is not converted; to the callers it is the same as a missing
    // one.
    default:
      return std::nullopt;
  }
}

// A decimal number (sign, digits, point, exponent) or an infinity or NaN spelled out; strtof
// alone would also take hexadecimal and "nan(...)" forms.
bool decimal_float_text(std::string_view text) {
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  const std::string word = velmiros::text::to_ascii_lower(rest);
  if (word == "inf" || word == "infinity" || word == "nan") return true;
  // This checks only which characters occur, not their order: "1e" or a lone "+" passes here and
  // is turned down by read_float, where strtof does not consume the whole text.
  return std::ranges::all_of(rest, [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
  });
}

// The text is copied because strtof needs a terminating null. The whole trimmed text has to be a
// number, so "0.5x" gives nothing. A number too large for a float reads as infinity, which clamp01
// in the caller brings down to 1.
std::optional<float> read_float(std::string_view text) {
  const std::string owned(velmiros::text::trim_white_space(text));
  if (owned.empty() || !decimal_float_text(owned)) return std::nullopt;
  char* end = nullptr;
  const float value = std::strtof(owned.c_str(), &end);
  if (end != owned.c_str() + owned.size()) return std::nullopt;
  return value;
}

// Stamps the node's id and type on each signal, so the functions below only name axis, reward and
// weight. take moves the signals out and is called once, at the end.
class SignalList {
 public:
  SignalList(const vm::Uuid& id, SourceNodeType type) : id_(id), type_(type) {}
  void add(Axis axis, float reward, float weight) {
    signals_.push_back({axis, reward, weight, id_, type_});
  }
  std::vector<RawSignal> take() { return std::move(signals_); }

 private:
  vm::Uuid id_;
  SourceNodeType type_;
  std::vector<RawSignal> signals_;
};

// Without a gate the episode gives no vitals signals, whatever its trust or phase. The gate is
// compared exactly, so a value other than the three below adds nothing either.
void vitals_signals(const vm::EpisodicNode& episode, SignalList& out) {
  if (!episode.vitals_gate) return;
  // A missing trust counts as 0.5, which is above both thresholds used below (0.3 for warn, 0.2
  // for fail).
  const float trust = clamp01(episode.vitals_trust.value_or(0.5f));
  const std::string_view phase_text = episode.vitals_phase ? *episode.vitals_phase : "";
  const auto phase = phase_text.substr(0, phase_text.find(':'));
  const auto& gate = *episode.vitals_gate;
  if (gate == "pass") {
    if (phase == "creative") {
      out.add(Axis::Curiosity, 0.65f, 0.5f);
      out.add(Axis::Verbosity, 0.6f, 0.45f);
    } else if (phase == "reasoning" || phase == "retrieval") {
      // The reward runs from 0.7 at trust 0 to 1 at trust 1; a missing trust gives 0.85.
      out.add(Axis::Systematicity, 0.7f + 0.3f * trust, 0.65f);
    }
  } else if (gate == "warn") {
    if (phase == "refusal") {
      out.add(Axis::Systematicity, 0.5f, 0.3f);
    } else if (phase == "hallucination") {
      out.add(Axis::Curiosity, 0.55f, 0.4f);
      out.add(Axis::Systematicity, 0.2f, 0.4f);
    } else if (trust > 0.3f) {
      out.add(Axis::Persistence, 0.55f, 0.4f);
    }
  } else if (gate == "fail") {
    // A failed gate counts against Systematicity in any phase; the low reward of 0.1 carries that.
    out.add(Axis::Systematicity, 0.1f, 0.5f);
    if (trust > 0.2f) out.add(Axis::Persistence, 0.4f, 0.3f);
  }
}

void emitted_axis_signals(const vm::EpisodicNode& episode, SignalList& out) {
  // An entry is an axis name, a colon and a reward. One without a colon, with an unknown axis or
  // with an unreadable reward is skipped without affecting the others. A reward written as 1.4
  // counts as 1.
  for (const auto& entry : episode.persona_signals_emitted) {
    const auto colon = entry.find(':');
    if (colon == std::string::npos) continue;
    const auto axis = parse_persona_axis(std::string_view(entry).substr(0, colon));
    const auto reward = read_float(std::string_view(entry).substr(colon + 1));
    if (axis && reward) out.add(*axis, clamp01(*reward), 0.8f);
  }
}

// Every distinct tool the episode names: the trace event's tool and those it invoked (or, when
// it lists none, those it called). Names differing only in case are distinct tools; each is
// tested lower-cased.
void tool_signals(const vm::EpisodicNode& episode, SignalList& out) {
  std::set<std::string> tools;
  if (auto named = string_member(episode.trace_event, "tool_name")) tools.insert(*named);
  // The called tools stand in only when no invoked ones are listed; the two lists are never
  // joined. The set then removes exact repeats.
  const auto& listed = episode.tools_invoked.empty() ? episode.tool_calls : episode.tools_invoked;
  tools.insert(listed.begin(), listed.end());
  for (const auto& name : tools) {
    const std::string tool = velmiros::text::to_ascii_lower(name);
    const auto has = [&](std::string_view part) { return tool.find(part) != std::string::npos; };
    // The tests are independent, so one tool can give several signals and each distinct tool gives
    // its own. They look for parts of the name, except that "vesk" alone has to be the whole name.
    if (has("shell") || has("cli") || has("mcp") || has("compile") || tool == "vesk" ||
        has("vesk_")) {
      out.add(Axis::Instrumentality, 0.8f, 0.6f);
    }
    if (has("web_search") || has("web_fetch") || has("web.fetch")) {
      out.add(Axis::Curiosity, 0.7f, 0.5f);
    }
    // The byte count belongs to the episode's trace event, not to the tool, so each distinct
    // file_write tool is tested against the same number. A missing count is 0 and never large.
    if (has("file_write") &&
        count_member(episode.trace_event, "byte_count").value_or(0) >= kLargeWrite) {
      out.add(Axis::Verbosity, 0.6f, 0.4f);
    }
  }
}

std::vector<RawSignal> episode_signals(const vm::VeskMemoryNode& node,
                                       const vm::EpisodicNode& episode) {
  SignalList out(node.id, SourceNodeType::Episodic);
  vitals_signals(episode, out);
  emitted_axis_signals(episode, out);
  tool_signals(episode, out);
  // An absent outcome equals none of these texts, so it adds no signal.
  const auto outcome = string_member(episode.trace_event, "outcome");
  // extract_node_signals lets only episodes marked successful through, so this branch is reached
  // just when a retried or failed episode has emitted persona signals.
  if (outcome == "retry" || outcome == "error") {
    out.add(Axis::Curiosity, 0.5f, 0.5f);
  } else if (outcome == "success") {
    out.add(Axis::Systematicity, 0.6f, 0.5f);
  }
  if (count_member(episode.trace_event, "duration_ms").value_or(0) >= kLongTurnMs) {
    out.add(Axis::Persistence, 0.6f, 0.4f);
  }
  return out.take();
}

// Expects lower-cased text, as the words are searched for exactly. Each group adds at most one
// signal per text: "research reference" gives one for Curiosity, not two.
void semantic_text_signals(std::string_view text, SignalList& out) {
  const auto has = [&](std::string_view part) { return text.find(part) != std::string::npos; };
  if (has("research") || has("reference") || has("documentation")) {
    out.add(Axis::Curiosity, 0.7f, 0.5f);
  }
  if (has("pattern") || has("template") || has("schema")) out.add(Axis::Systematicity, 0.7f, 0.5f);
  if (has("summary") || has("output") || has("result")) out.add(Axis::Verbosity, 0.5f, 0.5f);
}

std::vector<RawSignal> semantic_signals(const vm::VeskMemoryNode& node,
                                        const vm::SemanticNode& fact) {
  SignalList out(node.id, SourceNodeType::Semantic);
  // Each tag, and below each piece of the cluster, is tested by itself, so a word that occurs in
  // two of them adds two signals.
  for (const auto& tag : fact.tags) semantic_text_signals(velmiros::text::to_ascii_lower(tag), out);
  if (fact.topic_cluster) {
    std::string_view rest = *fact.topic_cluster;
    while (true) {
      const auto cut = rest.find_first_of(";,");
      const auto piece = velmiros::text::trim_white_space(rest.substr(0, cut));
      if (!piece.empty()) semantic_text_signals(velmiros::text::to_ascii_lower(piece), out);
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  // Stricter than the entry condition in extract_node_signals: a fact seen twice gives its text
  // signals, and from three on it gives this one too.
  if (fact.recurrence_count > 2) out.add(Axis::Persistence, 0.7f, 0.6f);
  return out.take();
}

std::vector<RawSignal> procedural_signals(const vm::VeskMemoryNode& node,
                                          const vm::ProceduralNode& procedure) {
  SignalList out(node.id, SourceNodeType::Procedural);
  if (procedure.patch_version >= 2) out.add(Axis::Systematicity, 0.8f, 0.55f);
  // The fitness is preferred, and the success rate is read only when there is none: a fitness of
  // 0.6 gives no signal even with a success rate of 0.9.
  if (clamp01(procedure.fitness.value_or(procedure.success_rate)) >= 0.7f) {
    out.add(Axis::Persistence, 0.7f, 0.55f);
  }
  if (!procedure.declared_reads.empty()) out.add(Axis::Instrumentality, 0.6f, 0.5f);
  return out.take();
}

// Takes the scores of a stored persona as rewards, at a weight of 0.3, below that of the signals
// an episode emitted (0.8). Names that are no persona axis are skipped.
std::vector<RawSignal> persona_signals(const vm::VeskMemoryNode& node,
                                       const vm::PersonaNode& persona) {
  SignalList out(node.id, SourceNodeType::Persona);
  for (const auto& [name, score] : persona.axis_scores) {
    if (const auto axis = parse_persona_axis(name)) out.add(*axis, clamp01(score), 0.3f);
  }
  return out.take();
}

}  // namespace

// Emitted persona signals are enough by themselves, even when the trace event records another
// outcome.
bool episode_marked_successful(const memory::EpisodicNode& episode) {
  if (string_member(episode.trace_event, "outcome") == "success") return true;
  return !episode.persona_signals_emitted.empty();
}

// A message stored on the episode wins even if it is empty; the trace event is asked only when
// there is none.
std::string episode_user_text(const memory::EpisodicNode& episode) {
  if (episode.user_message) return *episode.user_message;
  return string_member(episode.trace_event, "user_message").value_or("");
}

std::uint32_t episode_assistant_length(const memory::EpisodicNode& episode) {
  // A count of 0 is taken as not recorded, and the trace event is read instead.
  if (episode.assistant_response_tokens != 0) return episode.assistant_response_tokens;
  // The low 32 bits of the count, as the count is narrowed.
  return static_cast<std::uint32_t>(
      count_member(episode.trace_event, "assistant_response_tokens").value_or(0) & 0xFFFFFFFFu);
}

// Without a token count the words between white space are counted, so "fix the build" has length
// 3. The result is then a number of words, not of tokens.
std::uint64_t episode_user_length(const memory::EpisodicNode& episode) {
  if (episode.user_message_tokens != 0) return episode.user_message_tokens;
  return velmiros::text::split_white_space(episode_user_text(episode)).size();
}

// Decides whether a node may speak at all before its signals are worked out: an episode has to be
// marked successful, a fact seen at least twice and a procedure to have a patch version other than
// 0. Persona nodes pass without a condition, and other kinds give an empty list. The result
// depends on the node alone, so the index can keep it with the row until the row changes.
std::vector<RawSignal> extract_node_signals(const memory::VeskMemoryNode& node) {
  if (const auto* episode = std::get_if<vm::EpisodicNode>(&node.node_type)) {
    return episode_marked_successful(*episode) ? episode_signals(node, *episode)
                                               : std::vector<RawSignal>{};
  }
  if (const auto* fact = std::get_if<vm::SemanticNode>(&node.node_type)) {
    return fact->recurrence_count >= 2 ? semantic_signals(node, *fact) : std::vector<RawSignal>{};
  }
  if (const auto* procedure = std::get_if<vm::ProceduralNode>(&node.node_type)) {
    return procedure->patch_version != 0 ? procedural_signals(node, *procedure)
                                         : std::vector<RawSignal>{};
  }
  if (const auto* persona = std::get_if<vm::PersonaNode>(&node.node_type)) {
    return persona_signals(node, *persona);
  }
  return {};
}

}  // namespace vesk::runtime
