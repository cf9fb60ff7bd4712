// A mission in its agent's memory graph: one "mission" node joined by "HAS_FEATURE" and
// "HAS_ASSERTION" edges to its feature and assertion nodes, each feature node joined by
// "HANDED_OFF_BY" edges to its hand-offs. Loading gathers one mission; creating writes a new
// one; saving rewrites the mission record of its node.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/types/orchestration/mission_handoff.hpp"
#include "vesk/memory/graph_store.hpp"
#include "vesk/mission/assertion.hpp"
#include "vesk/mission/feature.hpp"
#include "vesk/mission/mission.hpp"

namespace vesk::mission {

inline constexpr std::string_view kHasFeature = "HAS_FEATURE";
inline constexpr std::string_view kHasAssertion = "HAS_ASSERTION";
inline constexpr std::string_view kHandedOffBy = "HANDED_OFF_BY";
inline constexpr std::string_view kFixes = "FIXES";
inline constexpr std::string_view kMissionNotFound = "mission not found: ";

// Lets the node model read the payloads of mission, feature, assertion and hand-off nodes as
// these records, wherever a node comes from (the store, a request body, a snapshot), and hold
// them as the records write themselves. Called once when the kernel starts.
void install_mission_node_readers();

struct MissionSubgraph {
  Mission mission;
  std::vector<Feature> features;
  std::vector<Assertion> assertions;
  std::vector<velmiros::types::Handoff> handoffs;
  Uuid mission_node_id;
};

// One mission node of the graph with its decoded record.
struct MissionNode {
  vesk::memory::VeskMemoryNode node;
  Mission mission;
};

// The agent's (and nobody's) mission nodes, newest first. A node whose mission record does not
// decode is logged and passed over, so that one damaged node does not hide the others.
vesk::memory::StoreResult<std::vector<MissionNode>> mission_nodes(vesk::memory::GraphStore& store,
                                                                  std::string_view agent_id);

// The newest mission node of the agent carrying `mission_id`, with what its edges reach.
// Fails with NotFound ("mission not found: <id>") or Store (the store's text).
std::expected<MissionSubgraph, MissionError> load_mission_subgraph(vesk::memory::GraphStore& store,
                                                                   std::string_view agent_id,
                                                                   std::string_view mission_id);

// Writes the feature nodes, then the mission node with one "HAS_FEATURE" edge per feature, so
// that no edge points at a node not stored. `visibility`, when not blank, is kept in the mission
// node's plugin data as "bootstrap_visibility".
std::expected<void, MissionError> create_mission(vesk::memory::GraphStore& store,
                                                 std::string_view agent_id, const Mission& mission,
                                                 const std::vector<Feature>& features,
                                                 const std::optional<std::string>& visibility);

// Rewrites the mission record of the mission's node; the node keeps its id, edges and the rest.
std::expected<void, MissionError> save_mission_record(vesk::memory::GraphStore& store,
                                                      std::string_view agent_id,
                                                      const Mission& mission);

inline constexpr std::string_view kProgressFor = "PROGRESS_FOR";
inline constexpr std::int64_t kProgressEpisodeLimit = 10'000;

// A worker's hand-off, from a tool argument or a stored node, with its discovered issues read as
// issue records (object or array form) and kept in their written form; an issue that does not
// read fails the whole hand-off. Only a stored node's issue may give its severity as the name
// over an empty object; a tool argument's takes null there.
std::expected<velmiros::types::Handoff, ReadError> read_handoff_record(const Value& value,
                                                                       bool stored_node = true);

// The feature or assertion record a node carries; none for other kinds or a record that does
// not decode.
std::optional<Feature> node_as_feature(const vesk::memory::VeskMemoryNode& node);
std::optional<Assertion> node_as_assertion(const vesk::memory::VeskMemoryNode& node);

// The "PROGRESS_FOR" links from the episodes recorded at or after `since` (Unix seconds; the
// 10,000 newest) to the mission's features; 0 for a mission without features.
std::expected<std::uint64_t, MissionError> mission_progress_since(vesk::memory::GraphStore& store,
                                                                  std::string_view agent_id,
                                                                  std::string_view mission_id,
                                                                  std::int64_t since);

// Whether the agent has a mission node carrying `mission_id`.
vesk::memory::StoreResult<bool> mission_exists(vesk::memory::GraphStore& store,
                                               std::string_view agent_id,
                                               std::string_view mission_id);

}  // namespace vesk::mission
