// The ranking of an agent's facts against the user's message, and the drifted persona.
#include "vesk/runtime/persona/memory_ranking.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "vesk/tagger/semantic_tagger.hpp"

namespace vesk::runtime {

namespace {

namespace vm = vesk::memory;

// A matching topic tag counts half as much as a matching piece of the topic cluster, which adds 1.
constexpr float kTopicTagScore = 0.5f;
constexpr float kVitalsPassFactor = 0.2f;
constexpr float kVitalsElevated = -0.1f;
constexpr float kDriftAbove = 0.001f;

std::string lowered(std::string_view text) {
  return velmiros::text::unicode_lower(text);
}

}  // namespace

// Only ASCII letters are folded: "  Likes Tea " gives "likes tea", while facts that differ in the
// case of an accented letter keep separate keys.
std::string fact_dedupe_key(std::string_view fact) {
  return velmiros::text::to_ascii_lower(velmiros::text::trim_white_space(fact));
}

FactRankFeatures fact_rank_features(const memory::VeskMemoryNode& node) {
  FactRankFeatures features;
  const auto* fact = std::get_if<vm::SemanticNode>(&node.node_type);
  if (!fact) return features;
  features.is_fact = true;
  features.recurrence = fact->recurrence_count;
  if (fact->topic_cluster) {
    std::string_view rest = *fact->topic_cluster;
    // Splits at either separator: "Rust; async,db" gives "rust", "async" and "db". Empty pieces
    // are kept as well.
    while (true) {
      const auto cut = rest.find_first_of(";,");
      features.topic_pieces.push_back(
          lowered(velmiros::text::trim_white_space(rest.substr(0, cut))));
      // This has to come before remove_prefix: npos + 1 wraps to 0, and the loop would never end.
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  for (const auto& tag : fact->tags) {
    const auto lower = lowered(tag);
    if (lower.starts_with("topic:")) {
      features.topic_tags.push_back(
          lowered(velmiros::text::trim_white_space(std::string_view(lower).substr(6))));
    }
    if (!lower.starts_with("vitals:")) continue;
    // A tag such as "vitals:x:pass" on a fact of confidence 0.8 adds 0.16. Each vitals tag adds
    // its own term, so several add up.
    if (lower.ends_with(":pass")) {
      features.vitals.push_back(fact->confidence * kVitalsPassFactor);
    } else if (lower == "vitals:elevated") {
      features.vitals.push_back(kVitalsElevated);
    }
  }
  return features;
}

// Each matching piece adds 1. Tags are looked at only when no piece matched and give 0.5 once,
// however many match. Two matching pieces and a vitals term of 0.16 make 2.16.
float fact_topic_score(const FactRankFeatures& fact, const std::set<std::string>& topics) {
  if (!fact.is_fact) return 0.0f;
  float score = 0;
  for (const auto& piece : fact.topic_pieces) {
    if (topics.contains(piece)) score += 1.0f;
  }
  if (score == 0) {
    for (const auto& tag : fact.topic_tags) {
      if (topics.contains(tag)) {
        score = kTopicTagScore;
        break;
      }
    }
  }
  for (const float term : fact.vitals) score += term;
  return score;
}

// Lower-cased in the same way as the pieces and tags of the facts, since the two are compared for
// exact equality.
std::set<std::string> query_topics(std::string_view query) {
  std::set<std::string> topics;
  for (const auto& tag : tagger::tag_topics(query)) topics.insert(lowered(tag.value));
  return topics;
}

bool ranks_by_topic(std::string_view query, const std::set<std::string>& topics) {
  return !velmiros::text::is_blank(query) && !topics.empty();
}

// Nodes that are no facts are ranked too, with a score of 0. With a blank message or one without
// topics the recurrence alone decides.
std::vector<memory::VeskMemoryNode> rank_semantics_by_topic(
    std::string_view query, std::vector<memory::VeskMemoryNode> nodes, std::size_t limit) {
  const auto topics = query_topics(query);
  const bool by_topic = ranks_by_topic(query, topics);
  struct Ranked {
    float score = 0;
    std::uint32_t recurrence = 0;
    std::size_t index = 0;
  };
  std::vector<Ranked> order;
  order.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto features = fact_rank_features(nodes[i]);
    order.push_back({by_topic ? fact_topic_score(features, topics) : 0.0f, features.recurrence, i});
  }
  // The sort is stable, so nodes that tie keep the order in which they were passed.
  std::stable_sort(order.begin(), order.end(), [&](const Ranked& a, const Ranked& b) {
    if (by_topic && a.score != b.score) return a.score > b.score;
    return a.recurrence > b.recurrence;
  });
  std::vector<memory::VeskMemoryNode> ranked;
  for (std::size_t i = 0; i < order.size() && ranked.size() < limit; ++i) {
    ranked.push_back(std::move(nodes[order[i].index]));
  }
  return ranked;
}

// One axis off neutral is enough to return the snapshot, which then holds all its axes. An axis
// missing from it counts as neutral, and a difference of 0.0005 is no drift.
std::optional<PersonaSnapshot> persona_snapshot_if_drifted(const GraphExtractorTask& task) {
  auto snapshot = take_snapshot(task.engine);
  for (const auto axis : kPersonaAxes) {
    const auto found = snapshot.axes.find(axis);
    const float score = found == snapshot.axes.end() ? kNeutralAxisScore : found->second.score;
    if (std::abs(score - kNeutralAxisScore) > kDriftAbove) return snapshot;
  }
  return std::nullopt;
}

}  // namespace vesk::runtime
