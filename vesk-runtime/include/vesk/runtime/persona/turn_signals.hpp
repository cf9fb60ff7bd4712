// The persona signals read off an agent's memory graph: those of single nodes (a successful
// episode, a recurring fact, a versioned procedure, a persona node's axis scores) and those the
// turn signal detector finds across the agent's episodes and facts (tool use, corrections,
// brevity, formality runs, recurring topics), with the "det:" tags it leaves on the episodes.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/memory/graph_store.hpp"
#include "vesk/runtime/persona/persona_axes.hpp"
#include "vesk/runtime/vesk_runtime_error.hpp"

namespace vesk::runtime {

// ---- single nodes --------------------------------------------------------------------------

// The signals of one node by its kind; every one names the node as its source.
std::vector<RawSignal> extract_node_signals(const memory::VeskMemoryNode& node);

// An episode whose trace event says "outcome": "success", else one with tags recorded on it.
bool episode_marked_successful(const memory::EpisodicNode& episode);
// The user's message of an episode, else the trace event's "user_message", else "".
std::string episode_user_text(const memory::EpisodicNode& episode);
// The assistant's reply length in tokens: recorded, else the trace event's count, else 0.
std::uint32_t episode_assistant_length(const memory::EpisodicNode& episode);
// The user's message length in tokens: recorded, else its word count.
std::uint64_t episode_user_length(const memory::EpisodicNode& episode);

// ---- the detector ------------------------------------------------------------------------

enum class FormalityState : std::uint8_t { None, Informal, Formal };

// What the detector carries from one pass to the next.
struct TurnSignalDetector {
  std::optional<std::uint32_t> last_brevity_episode;
  std::map<std::string, std::uint64_t> emitted_topics;  // topic key -> pass of its last signal
  std::uint64_t pass_count = 0;
  std::uint32_t episode_count = 0;
  FormalityState formality_state = FormalityState::None;
  std::uint8_t formality_run = 0;
  std::uint8_t implicit_brevity_run = 0;
};

struct EpisodeTagUpdate {
  memory::Uuid id;
  std::vector<std::string> tags;
  bool operator==(const EpisodeTagUpdate&) const = default;
};

struct TurnSignals {
  std::vector<RawSignal> signals;
  std::vector<EpisodeTagUpdate> updates;
};

// What the detector reads of one episode, kept per episode by the graph's index.
struct EpisodeFeatures {
  memory::Uuid id;
  bool marked_successful = false;
  std::size_t tool_tags = 0;            // its tools' tags, counted when it is not marked successful
  std::optional<std::string> tone_tag;  // the "det:" tag of a tone phrase in the user's text
  bool asks_brevity = false;            // the user's text asks for brevity
  bool brevity_shape = false;           // a short question with a long answer
  std::optional<FormalityState> formality;  // none when there is no user text
  bool operator==(const EpisodeFeatures&) const = default;
};
EpisodeFeatures episode_features(const memory::VeskMemoryNode& node,
                                 const memory::EpisodicNode& episode);
// The detector's step over one episode (oldest first): its signals and "det:" tags.
void scan_episode(TurnSignalDetector& detector, const EpisodeFeatures& episode,
                  std::vector<RawSignal>& signals, std::vector<EpisodeTagUpdate>& updates);

// A fact with a topic, as the recurring-topic signals read it.
struct TopicFact {
  std::string key;  // the topic, trimmed and lower-cased in ASCII
  std::uint32_t recurrence = 0;
  memory::Uuid source_turn_id;
};
// The fact's topic key; none without a topic that is not blank.
std::optional<std::string> fact_topic_key(const memory::SemanticNode& fact);
// The Persistence signals of topics the facts (newest first) keep coming back to.
void recurring_topic_signals(const std::vector<const TopicFact*>& facts,
                             TurnSignalDetector& detector, std::vector<RawSignal>& signals);

// One pass over the agent's episodes (oldest first) and semantic facts; a failed query fails it
// with the store's text.
std::expected<TurnSignals, VeskRuntimeError> detect_persona_signals(memory::GraphMemoryStore& store,
                                                                    std::string_view agent_id,
                                                                    TurnSignalDetector& detector);
// Appends each update's new tags to its episode's `persona_signals_emitted`; stops at the first
// read or write error.
std::expected<void, VeskRuntimeError> append_signal_tags(
    memory::GraphMemoryStore& store, const std::vector<EpisodeTagUpdate>& updates);

}  // namespace vesk::runtime
