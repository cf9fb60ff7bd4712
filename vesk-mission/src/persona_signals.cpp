// The rules that turn one memory node into persona signals.
#include "vesk/mission/persona_signals.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace vesk::mission {
namespace {

namespace vm = vesk::memory;
using A = PersonaAxis;

constexpr std::array<std::string_view, 5> kAxisNames{"Instrumentality", "Verbosity", "Persistence",
                                                     "Systematicity", "Curiosity"};
constexpr float kDefaultTrust = 0.5f;
constexpr std::uint64_t kLongRunMs = 5000;
constexpr std::uint64_t kLargeWriteBytes = 4096;

float clamp01(float v) {
  return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
}

struct Signals {
  Uuid id;
  SourceNodeType type;
  std::vector<RawSignal> out;
  void add(A axis, float reward, float weight) { out.push_back({axis, reward, weight, id, type}); }
};

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return text.find(w) != text.npos; });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = velmiros::text::ascii_lower(c);
  return out;
}

const Value* member(const std::optional<Value>& object, std::string_view key) {
  if (!object || !object->is_table()) return nullptr;
  return object->find(key);
}

// A JSON number as an unsigned count: fractions and negatives towards zero, too large as the
// largest value; anything else is absent.
std::optional<std::uint64_t> as_count(const Value* v) {
  if (!v) return std::nullopt;
  switch (v->kind()) {
    case Value::Kind::Unsigned:
      return v->as_unsigned();
    case Value::Kind::Integer:
      return v->as_integer() < 0 ? 0 : static_cast<std::uint64_t>(v->as_integer());
    case Value::Kind::Float: {
      const double d = v->as_float();
      if (std::isnan(d) || d <= 0) return 0;
      if (d >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
      return static_cast<std::uint64_t>(d);
    }
    default:
      return std::nullopt;
  }
}

std::optional<float> parse_float(std::string_view text) {
  text = velmiros::text::trim_white_space(text);
  float value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

void tool_name_signals(Signals& s, std::string_view name, const vm::EpisodicNode& episode) {
  const std::string n = lower(name);
  if (contains_any(n, {"shell", "cli", "mcp", "compile", "vesk_"}) || n == "vesk") {
    s.add(A::Instrumentality, 0.8f, 0.6f);
  }
  if (contains_any(n, {"web_search", "web_fetch", "web.fetch"})) s.add(A::Curiosity, 0.7f, 0.5f);
  if (n.find("file_write") != n.npos) {
    auto bytes = as_count(member(episode.trace_event, "byte_count"));
    if (bytes && *bytes >= kLargeWriteBytes) s.add(A::Verbosity, 0.6f, 0.4f);
  }
}

void episode_signals(Signals& s, const vm::EpisodicNode& episode) {
  for (auto& signal : vitals_signals(s.id, episode)) s.out.push_back(signal);
  for (const auto& entry : episode.persona_signals_emitted) {
    const auto colon = entry.find(':');
    if (colon == std::string::npos) continue;
    auto axis = parse_persona_axis(std::string_view(entry).substr(0, colon));
    auto reward = parse_float(std::string_view(entry).substr(colon + 1));
    if (axis && reward) s.add(*axis, clamp01(*reward), 0.8f);
  }
  std::set<std::string> names;
  if (const Value* tool = member(episode.trace_event, "tool_name"); tool && tool->is_string()) {
    names.insert(tool->as_string());
  }
  const auto& listed = episode.tools_invoked.empty() ? episode.tool_calls : episode.tools_invoked;
  names.insert(listed.begin(), listed.end());
  for (const auto& name : names) tool_name_signals(s, name, episode);
  if (const Value* outcome = member(episode.trace_event, "outcome");
      outcome && outcome->is_string()) {
    const std::string& o = outcome->as_string();
    if (o == "success") s.add(A::Systematicity, 0.6f, 0.5f);
    if (o == "retry" || o == "error") s.add(A::Curiosity, 0.5f, 0.5f);
  }
  auto duration = as_count(member(episode.trace_event, "duration_ms"));
  if (duration && *duration > kLongRunMs) s.add(A::Persistence, 0.6f, 0.4f);
}

void semantic_signals(Signals& s, const vm::SemanticNode& fact) {
  std::vector<std::string> words;
  for (const auto& tag : fact.tags) words.push_back(lower(tag));
  if (fact.topic_cluster) {
    std::string_view rest = *fact.topic_cluster;
    while (true) {
      const auto cut = rest.find_first_of(";,");
      const auto piece = velmiros::text::trim_white_space(rest.substr(0, cut));
      if (!piece.empty()) words.push_back(lower(piece));
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  for (const auto& word : words) {
    if (contains_any(word, {"research", "reference", "documentation"})) {
      s.add(A::Curiosity, 0.7f, 0.5f);
    }
    if (contains_any(word, {"pattern", "template", "schema"})) s.add(A::Systematicity, 0.7f, 0.5f);
    if (contains_any(word, {"summary", "output", "result"})) s.add(A::Verbosity, 0.5f, 0.5f);
  }
  if (fact.recurrence_count > 2) s.add(A::Persistence, 0.7f, 0.6f);
}

}  // namespace

std::string_view persona_axis_name(PersonaAxis axis) {
  return kAxisNames[static_cast<std::size_t>(axis)];
}

std::optional<PersonaAxis> parse_persona_axis(std::string_view text) {
  const std::string_view name = velmiros::text::trim_white_space(text);
  for (std::size_t i = 0; i < kAxisNames.size(); ++i) {
    const std::string_view axis = kAxisNames[i];
    if (name == axis || (name.size() == axis.size() && !name.empty() &&
                         name.front() == velmiros::text::ascii_lower(axis.front()) &&
                         name.substr(1) == axis.substr(1))) {
      return static_cast<PersonaAxis>(i);
    }
  }
  return std::nullopt;
}

bool episode_is_signal_source(const vm::EpisodicNode& episode) {
  if (episode.trace_event && episode.trace_event->is_table()) {
    const Value* outcome = episode.trace_event->find("outcome");
    if (outcome && outcome->is_string() && outcome->as_string() == "success") return true;
  }
  return !episode.persona_signals_emitted.empty();
}

std::vector<RawSignal> vitals_signals(const Uuid& id, const vm::EpisodicNode& episode) {
  Signals s{id, SourceNodeType::Episodic, {}};
  if (!episode.vitals_gate) return {};
  const float trust = clamp01(episode.vitals_trust.value_or(kDefaultTrust));
  const std::string_view phase_text =
      episode.vitals_phase ? std::string_view(*episode.vitals_phase) : std::string_view();
  const std::string_view phase = phase_text.substr(0, phase_text.find(':'));
  const std::string& gate = *episode.vitals_gate;
  if (gate == "pass") {
    if (phase == "creative") {
      s.add(A::Curiosity, 0.65f, 0.5f);
      s.add(A::Verbosity, 0.6f, 0.45f);
    } else if (phase == "reasoning" || phase == "retrieval") {
      s.add(A::Systematicity, 0.7f + 0.3f * trust, 0.65f);
    }
  } else if (gate == "warn") {
    if (phase == "refusal") {
      s.add(A::Systematicity, 0.5f, 0.3f);
    } else if (phase == "hallucination") {
      s.add(A::Curiosity, 0.55f, 0.4f);
      s.add(A::Systematicity, 0.2f, 0.4f);
    } else if (trust > 0.3f) {
      s.add(A::Persistence, 0.55f, 0.4f);
    }
  } else if (gate == "fail") {
    s.add(A::Systematicity, 0.1f, 0.5f);
    if (trust > 0.2f) s.add(A::Persistence, 0.4f, 0.3f);
  }
  return s.out;
}

std::vector<RawSignal> procedural_node_signals(const Uuid& id, const vm::ProceduralNode& p) {
  Signals s{id, SourceNodeType::Procedural, {}};
  if (p.patch_version >= 2) s.add(A::Systematicity, 0.8f, 0.55f);
  if (clamp01(p.fitness.value_or(p.success_rate)) >= 0.7f) s.add(A::Persistence, 0.7f, 0.55f);
  if (!p.declared_reads.empty()) s.add(A::Instrumentality, 0.6f, 0.5f);
  return s.out;
}

std::vector<RawSignal> extract_node_signals(const vm::VeskMemoryNode& node) {
  if (const auto* episode = std::get_if<vm::EpisodicNode>(&node.node_type)) {
    Signals s{node.id, SourceNodeType::Episodic, {}};
    if (episode_is_signal_source(*episode)) episode_signals(s, *episode);
    return s.out;
  }
  if (const auto* fact = std::get_if<vm::SemanticNode>(&node.node_type)) {
    Signals s{node.id, SourceNodeType::Semantic, {}};
    if (fact->recurrence_count >= 2) semantic_signals(s, *fact);
    return s.out;
  }
  if (const auto* procedure = std::get_if<vm::ProceduralNode>(&node.node_type)) {
    if (procedure->patch_version == 0) return {};
    return procedural_node_signals(node.id, *procedure);
  }
  if (const auto* persona = std::get_if<vm::PersonaNode>(&node.node_type)) {
    Signals s{node.id, SourceNodeType::Persona, {}};
    for (const auto& [key, score] : persona->axis_scores) {
      if (auto axis = parse_persona_axis(key)) s.add(*axis, clamp01(score), 0.3f);
    }
    return s.out;
  }
  return {};
}

}  // namespace vesk::mission
