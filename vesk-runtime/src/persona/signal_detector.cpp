// The turn signal detector: one pass over an agent's episodes and facts, with the runs and
// cool-downs that carry over between passes, and the write-back of the "det:" tags it finds.
#include <algorithm>
#include <limits>
#include <unordered_map>

#include "velmiros/text/unicode_text.hpp"
#include "vesk/memory/memory_node.hpp"
#include "vesk/runtime/persona/turn_signals.hpp"
#include "vesk/tagger/semantic_tagger.hpp"

namespace vesk::runtime {

namespace {

namespace vm = vesk::memory;
namespace tg = vesk::tagger;
using Axis = PersonaAxis;

// Counted in episodes scanned, with both kinds of brevity signal sharing it: after one at index 5,
// indexes 6 and 7 are refused and 8 is allowed.
constexpr std::uint32_t kBrevityCooldown = 3;
constexpr std::uint64_t kShortQuestionWords = 11;
constexpr std::uint32_t kLongAnswerTokens = 301;
constexpr std::uint8_t kImplicitBrevityRun = 2;
constexpr std::uint8_t kFormalityRun = 3;
constexpr std::uint32_t kTopicRecurrence = 3;
constexpr std::uint32_t kTopicStrongRecurrence = 6;
// Counted in passes: a topic signalled in pass 4 is held back in pass 5 and may signal again in
// pass 6.
constexpr std::uint64_t kTopicCooldownPasses = 2;

// Adds one but stays at the type's maximum, since a run counter that wrapped to 0 would drop below
// its threshold again. The cast undoes the promotion to int of narrow types.
template <class N>
N saturating_add(N value) {
  return value == std::numeric_limits<N>::max() ? value : static_cast<N>(value + 1);
}

// An index below the last signalled one counts as no distance and is refused; plain unsigned
// subtraction would wrap to a huge distance and let it through.
bool brevity_allowed(const TurnSignalDetector& d, std::uint32_t idx) {
  if (!d.last_brevity_episode) return true;
  const auto since = idx >= *d.last_brevity_episode ? idx - *d.last_brevity_episode : 0;
  return since >= kBrevityCooldown;
}

// In the general case the tag's own colons become underscores, so "a:b" is stored as "det:a_b" and
// the colon after "det" stays the only one.
std::string tone_tag_text(const tg::SemanticTag& tag) {
  if (tag.ns == tg::TagNamespace::Correction) return "det:correction:" + tag.value;
  if (tag.ns == tg::TagNamespace::Behavior) return "det:behavior:" + tag.value;
  auto text = tg::tag_text(tag);
  std::replace(text.begin(), text.end(), ':', '_');
  return "det:" + text;
}

// Lives for one scan_episode call and merely refers to its arguments; whatever must outlast the
// episode is kept in the detector.
struct EpisodeScan {
  TurnSignalDetector& detector;
  std::vector<RawSignal>& signals;

  // Reward and weight are multiplied into the target that ingest_signals pulls the axis towards.
  // An explicit brevity request gives 0.22 * 0.75 = 0.165, so a Verbosity score of 0.5 moves to
  // 0.8 * 0.5 + 0.2 * 0.165 = 0.433.
  void add(const vm::Uuid& id, Axis axis, float reward, float weight) {
    signals.push_back({axis, reward, weight, id, SourceNodeType::Episodic});
  }

  // Steps 4 and 5: an explicit request for brevity, else the shape of short questions with long
  // answers.
  void brevity(const EpisodeFeatures& episode, std::uint32_t idx, std::vector<std::string>& tags) {
    auto& d = detector;
    // An explicit request still inside the cool-down is not dropped here: it falls through and is
    // judged by its shape like any other episode.
    if (episode.asks_brevity && brevity_allowed(d, idx)) {
      add(episode.id, Axis::Verbosity, 0.22f, 0.75f);
      tags.emplace_back("det:brevity:explicit");
      d.last_brevity_episode = idx;
      d.implicit_brevity_run = 0;
      return;
    }
    if (!episode.brevity_shape) {
      d.implicit_brevity_run = 0;
      return;
    }
    d.implicit_brevity_run = saturating_add(d.implicit_brevity_run);
    // A run that fills up during the cool-down is kept. With a signal at index 5 and the shape at
    // 6, 7 and 8, the run grows to 3 and the signal comes at 8.
    if (d.implicit_brevity_run >= kImplicitBrevityRun && brevity_allowed(d, idx)) {
      add(episode.id, Axis::Verbosity, 0.24f, 0.7f);
      tags.emplace_back("det:brevity:implicit_shape");
      d.last_brevity_episode = idx;
      d.implicit_brevity_run = 0;
    }
  }

  void formality(const EpisodeFeatures& episode, std::vector<std::string>& tags) {
    // No value leaves the run as it is, whereas None, handled below, breaks it.
    if (!episode.formality) return;
    auto& d = detector;
    const FormalityState found = *episode.formality;
    if (found == FormalityState::None) {
      // The run counter may keep its old value: the next formal or informal episode differs from
      // None and restarts it at 1.
      d.formality_state = FormalityState::None;
      return;
    }
    if (d.formality_state != found) {
      d.formality_state = found;
      d.formality_run = 1;
      return;
    }
    d.formality_run = saturating_add(d.formality_run);
    if (d.formality_run < kFormalityRun) return;
    const bool formal = found == FormalityState::Formal;
    add(episode.id, Axis::Systematicity, formal ? 0.78f : 0.28f, 0.65f);
    tags.emplace_back(formal ? "det:formality:formal_run" : "det:formality:informal_run");
    // Forgetting the state makes the next signal need a full new run: six formal episodes in a row
    // signal at the third and the sixth.
    d.formality_state = FormalityState::None;
  }

  void episode(const EpisodeFeatures& episode, std::vector<EpisodeTagUpdate>& updates) {
    auto& d = detector;
    // The index is taken before the count goes up. The count carries on from pass to pass, so it
    // is not a position in the agent's list of episodes.
    const auto idx = d.episode_count;
    d.episode_count = saturating_add(d.episode_count);
    std::vector<std::string> tags;
    // Tool signals add no tag, so an episode can yield signals without an update.
    for (std::size_t i = 0; i < episode.tool_tags; ++i) {
      add(episode.id, Axis::Instrumentality, 0.68f, 0.5f);
    }
    if (episode.tone_tag) {
      add(episode.id, Axis::Systematicity, 0.84f, 0.85f);
      tags.push_back(*episode.tone_tag);
    }
    brevity(episode, idx, tags);
    formality(episode, tags);
    // At most one update per episode, appended last; detect_from_index relies on this when it
    // inspects or removes the back element.
    if (!tags.empty()) updates.push_back({episode.id, std::move(tags)});
  }
};

// Persistence signals for topics the agent's facts keep coming back to.
vm::StoreResult<void> topic_signals(vm::GraphMemoryStore& store, std::string_view agent_id,
                                    TurnSignalDetector& detector, std::vector<RawSignal>& signals) {
  auto facts = store.query_nodes_by_type("semantic");
  if (!facts) return std::unexpected(facts.error());
  std::vector<TopicFact> topics;
  for (const auto& node : *facts) {
    const auto* fact = std::get_if<vm::SemanticNode>(&node.node_type);
    if (node.agent_id != agent_id || !fact) continue;
    if (auto key = fact_topic_key(*fact)) {
      topics.push_back({std::move(*key), fact->recurrence_count, fact->source_turn_id});
    }
  }
  // Pointers are taken once the topics are complete, because a growing vector could move its
  // elements and leave them dangling.
  std::vector<const TopicFact*> listed;
  listed.reserve(topics.size());
  for (const auto& topic : topics) listed.push_back(&topic);
  recurring_topic_signals(listed, detector, signals);
  return {};
}

}  // namespace

// Gathers what can be told from the node alone, with no detector state, so the result can be kept
// and scanned in a later pass.
EpisodeFeatures episode_features(const memory::VeskMemoryNode& node,
                                 const memory::EpisodicNode& episode) {
  EpisodeFeatures features;
  features.id = node.id;
  features.marked_successful = episode_marked_successful(episode);
  if (!features.marked_successful) {
    // The second list of tools is a fallback, read when the first is empty; the two are never
    // added together.
    const auto& names = episode.tools_invoked.empty() ? episode.tool_calls : episode.tools_invoked;
    features.tool_tags = tg::tag_tools(names).size();
  }
  const auto text = episode_user_text(episode);
  if (const auto tone = tg::tag_tone_phrases(text)) features.tone_tag = tone_tag_text(*tone);
  features.asks_brevity = !text.empty() && tg::detect_brevity(text);
  // Both bounds are inclusive: lengths of 11 and 301 have the shape, 12 or 300 do not.
  features.brevity_shape = episode_user_length(episode) <= kShortQuestionWords &&
                           episode_assistant_length(episode) >= kLongAnswerTokens;
  // An episode without user text leaves formality unset, which passes over a run; text with no
  // formal or informal tone sets None, which ends it.
  if (!text.empty()) {
    const auto tone = tg::detect_tone(text);
    FormalityState found = FormalityState::None;
    if (tone && tone->value == "formal") found = FormalityState::Formal;
    if (tone && tone->value == "informal") found = FormalityState::Informal;
    features.formality = found;
  }
  return features;
}

// Episodes must come oldest first, since runs and cool-downs follow the order of the calls.
void scan_episode(TurnSignalDetector& detector, const EpisodeFeatures& episode,
                  std::vector<RawSignal>& signals, std::vector<EpisodeTagUpdate>& updates) {
  EpisodeScan{detector, signals}.episode(episode, updates);
}

// Facts share a topic when their keys match after trimming and lowering of ASCII letters: " Rust "
// and "rust" both give "rust". Other letters keep their case, and a blank cluster gives no key.
std::optional<std::string> fact_topic_key(const memory::SemanticNode& fact) {
  if (!fact.topic_cluster) return std::nullopt;
  const auto trimmed = velmiros::text::trim_white_space(*fact.topic_cluster);
  if (trimmed.empty()) return std::nullopt;
  std::string key(trimmed);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

// Groups are keyed by views into the facts, which must outlive the call. The separate order list
// makes signals follow first appearance, as the hash map's own order is unspecified.
void recurring_topic_signals(const std::vector<const TopicFact*>& facts,
                             TurnSignalDetector& detector, std::vector<RawSignal>& signals) {
  std::vector<std::string_view> order;
  std::unordered_map<std::string_view, std::vector<const TopicFact*>> groups;
  for (const auto* fact : facts) {
    auto& group = groups[fact->key];
    if (group.empty()) order.push_back(fact->key);
    group.push_back(fact);
  }
  for (const auto key : order) {
    const auto& group = groups[key];
    std::size_t recurring = 0;
    std::uint32_t most = 0;
    for (const auto* fact : group) {
      if (fact->recurrence >= kTopicRecurrence) ++recurring;
      most = std::max(most, fact->recurrence);
    }
    // Two facts at 3 or more, or one at 6, are enough: counts of 3 and 4 pass, 5 and 2 do not.
    if (recurring < 2 && most < kTopicStrongRecurrence) continue;
    const std::string owned(key);
    if (auto seen = detector.emitted_topics.find(owned); seen != detector.emitted_topics.end()) {
      const auto since =
          detector.pass_count >= seen->second ? detector.pass_count - seen->second : 0;
      if (since < kTopicCooldownPasses) continue;
    }
    // Set only when a signal goes out, so a held-back pass does not prolong the cool-down.
    detector.emitted_topics[owned] = detector.pass_count;
    signals.push_back(
        {Axis::Persistence, 0.72f, 0.6f, group.front()->source_turn_id, SourceNodeType::Semantic});
  }
}

std::expected<TurnSignals, VeskRuntimeError> detect_persona_signals(memory::GraphMemoryStore& store,
                                                                    std::string_view agent_id,
                                                                    TurnSignalDetector& detector) {
  // Raised before any read, so a pass that fails still counts towards topic cool-downs.
  detector.pass_count = saturating_add(detector.pass_count);
  auto episodes = store.query_nodes_by_type("episode");
  if (!episodes) return std::unexpected(VeskRuntimeError::store(episodes.error()));
  std::vector<const vm::VeskMemoryNode*> own;
  for (const auto& node : *episodes) {
    if (node.agent_id == agent_id) own.push_back(&node);
  }
  // A node that holds no episode sorts as time 0 and is skipped by the scan below.
  const auto time_of = [](const vm::VeskMemoryNode* node) {
    const auto* episode = std::get_if<vm::EpisodicNode>(&node->node_type);
    return episode ? episode->timestamp : std::int64_t{0};
  };
  // Stable, so episodes with equal timestamps keep the store's order.
  std::stable_sort(own.begin(), own.end(),
                   [&](const auto* a, const auto* b) { return time_of(a) < time_of(b); });
  TurnSignals result;
  for (const auto* node : own) {
    const auto* episode = std::get_if<vm::EpisodicNode>(&node->node_type);
    if (episode)
      scan_episode(detector, episode_features(*node, *episode), result.signals, result.updates);
  }
  if (auto topics = topic_signals(store, agent_id, detector, result.signals); !topics) {
    return std::unexpected(VeskRuntimeError::store(topics.error()));
  }
  return result;
}

// Repeating an update is harmless, as held tags are not added again. The first store failure ends
// the loop, and episodes written before it keep their new tags.
std::expected<void, VeskRuntimeError> append_signal_tags(
    memory::GraphMemoryStore& store, const std::vector<EpisodeTagUpdate>& updates) {
  for (const auto& update : updates) {
    if (update.tags.empty()) continue;
    // The store's parsed node of the episode's row, copied only when a tag is new to it.
    auto read = store.read_shared_node(update.id);
    if (!read) return std::unexpected(VeskRuntimeError::store(read.error()));
    if (!*read) continue;
    const auto* seen = std::get_if<vm::EpisodicNode>(&(*read)->node_type);
    if (!seen) continue;
    const auto& held = seen->persona_signals_emitted;
    const bool adds = std::any_of(update.tags.begin(), update.tags.end(), [&](const auto& tag) {
      return std::find(held.begin(), held.end(), tag) == held.end();
    });
    if (!adds) continue;
    vm::VeskMemoryNode node = **read;
    auto& emitted = std::get<vm::EpisodicNode>(node.node_type).persona_signals_emitted;
    for (const auto& tag : update.tags) {
      // Checked against the growing list, so a tag that occurs twice in one update is stored once.
      if (std::find(emitted.begin(), emitted.end(), tag) != emitted.end()) continue;
      emitted.push_back(tag);
    }
    if (auto written = store.write_node(node); !written) {
      return std::unexpected(VeskRuntimeError::store(written.error()));
    }
  }
  return {};
}

}  // namespace vesk::runtime
