// The two choices of a turn's memory context: which facts fit the user's message best (by their
// topics, adjusted by vitals tags), and whether the persona has drifted far enough from neutral
// to be shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/memory/memory_node.hpp"
#include "vesk/runtime/persona/persona_pass.hpp"

namespace vesk::runtime {

// What the ranking reads of one fact: its topic pieces and "topic:" tags lower-cased, the
// vitals tags' terms in tag order, and its recurrence; all empty for a node that is no fact.
struct FactRankFeatures {
  bool is_fact = false;
  std::vector<std::string> topic_pieces;
  std::vector<std::string> topic_tags;
  std::vector<float> vitals;
  std::uint32_t recurrence = 0;
  bool operator==(const FactRankFeatures&) const = default;
};
FactRankFeatures fact_rank_features(const memory::VeskMemoryNode& node);
// The fact's score for the message's topics: one for each topic piece among them, else a half
// for a "topic:" tag among them, then each vitals term added in order.
float fact_topic_score(const FactRankFeatures& fact, const std::set<std::string>& topics);
// The message's topics, lower-cased; whether the facts are ranked by them at all.
std::set<std::string> query_topics(std::string_view query);
bool ranks_by_topic(std::string_view query, const std::set<std::string>& topics);

// The text by which the memory block takes a fact once: trimmed, ASCII letters lower-cased.
std::string fact_dedupe_key(std::string_view fact);

// At most `limit` nodes, best first; ties keep the input order.
std::vector<memory::VeskMemoryNode> rank_semantics_by_topic(
    std::string_view query, std::vector<memory::VeskMemoryNode> nodes, std::size_t limit);

std::optional<PersonaSnapshot> persona_snapshot_if_drifted(const GraphExtractorTask& task);

}  // namespace vesk::runtime
