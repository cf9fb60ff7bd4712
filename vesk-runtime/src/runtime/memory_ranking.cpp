// The ranking of an agent's facts against the user's message, and the drifted persona.
#include "vesk/runtime/runtime/memory_ranking.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "velmiros/text/unicode_text.hpp"
#include "vesk/tagger/semantic_tagger.hpp"

namespace vesk::runtime {

namespace {

namespace vm = vesk::memory;

// Ranks memory nodes against the topics tagged in the user's message, and takes a persona snapshot
// once an axis has left neutral. The query's topics become a lowercased set, semantic facts are
// scored against it, and a stable sort puts higher scores first with recurrence settling ties.
// With a blank query or no topics, recurrence alone decides.
constexpr float kTopicTagScore = 0.5f;
constexpr float kVitalsPassFactor = 0.2f;
constexpr float kVitalsElevated = -0.1f;
constexpr float kDriftAbove = 0.001f;

std::uint32_t recurrence_of(const vm::VeskMemoryNode& node) {
  const auto* fact = std::get_if<vm::SemanticNode>(&node.node_type);
  return fact ? fact->recurrence_count : 0;
}

std::string lowered(std::string_view text) {
  return velmiros::text::unicode_lower(text);
}

float topic_score(const vm::SemanticNode& fact, const std::set<std::string>& topics) {
  float score = 0;
  if (fact.topic_cluster) {
    std::string_view rest = *fact.topic_cluster;
    // Splits on either separator: "Work; Travel,food" against the topics work and food scores 2.
    while (true) {
      const auto cut = rest.find_first_of(";,");
      const auto piece = lowered(velmiros::text::trim_white_space(rest.substr(0, cut)));
      if (topics.contains(piece)) score += 1.0f;
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  // Topic tags are a fallback for facts whose cluster matched nothing, and stop at the first hit,
  // so they add at most 0.5.
  if (score == 0) {
    for (const auto& tag : fact.tags) {
      const auto lower = lowered(tag);
      if (!lower.starts_with("topic:")) continue;
      const auto rest =
          lowered(velmiros::text::trim_white_space(std::string_view(lower).substr(6)));
      if (topics.contains(rest)) {
        score = kTopicTagScore;
        break;
      }
    }
  }
  // Vitals tags count even without a topic match: confidence 0.5 with a pass adds 0.1, while a
  // lone elevated tag leaves -0.1, below unscored nodes.
  for (const auto& tag : fact.tags) {
    const auto lower = lowered(tag);
    if (!lower.starts_with("vitals:")) continue;
    if (lower.ends_with(":pass")) {
      score += fact.confidence * kVitalsPassFactor;
    } else if (lower == "vitals:elevated") {
      score += kVitalsElevated;
    }
  }
  return score;
}

}  // namespace

std::vector<memory::VeskMemoryNode> rank_semantics_by_topic(
    std::string_view query, std::vector<memory::VeskMemoryNode> nodes, std::size_t limit) {
  std::set<std::string> topics;
  for (const auto& tag : tagger::tag_topics(query)) topics.insert(lowered(tag.value));
  std::vector<std::pair<float, std::size_t>> order;
  order.reserve(nodes.size());
  const bool by_topic = !velmiros::text::is_blank(query) && !topics.empty();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto* fact = std::get_if<vm::SemanticNode>(&nodes[i].node_type);
    order.emplace_back(by_topic && fact ? topic_score(*fact, topics) : 0.0f, i);
  }
  // The comparator reads nodes through their indices, so nodes must stay in place until the sort
  // is done.
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (by_topic && a.first != b.first) return a.first > b.first;
    return recurrence_of(nodes[a.second]) > recurrence_of(nodes[b.second]);
  });
  std::vector<memory::VeskMemoryNode> ranked;
  for (std::size_t i = 0; i < order.size() && ranked.size() < limit; ++i) {
    // Each index occurs once in order, so no node is moved from twice.
    ranked.push_back(std::move(nodes[order[i].second]));
  }
  return ranked;
}

std::optional<PersonaSnapshot> persona_snapshot_if_drifted(const GraphExtractorTask& task) {
  auto snapshot = take_snapshot(task.engine);
  for (const auto axis : kPersonaAxes) {
    const auto found = snapshot.axes.find(axis);
    // An axis absent from the snapshot counts as neutral and cannot signal drift.
    const float score = found == snapshot.axes.end() ? kNeutralAxisScore : found->second.score;
    if (std::abs(score - kNeutralAxisScore) > kDriftAbove) return snapshot;
  }
  return std::nullopt;
}

}  // namespace vesk::runtime
