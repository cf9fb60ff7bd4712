// What a turn writes into the agent's memory graph once its answer is accepted, as data: the
// episode, the facts and tool pattern drawn from it, the session goal's turn, the trajectory and
// the background pass after them. The data can be kept as JSON and written again from it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/base/uuid.hpp"
#include "velmiros/runtime/agent_loop_seams.hpp"
#include "velmiros/runtime/env_lookup.hpp"

namespace velmiros::runtime {

struct GraphTurnWrites {
  EpisodeRecord episode;
  // What every fact of the turn is tagged with before its own topics (the trace tag).
  std::vector<std::string> fact_tags;
  // The message the facts are read from when it is not the episode's: the streaming turn reads
  // them from the message as its model was sent it (compressed in eco mode).
  std::optional<std::string> facts_user_message;
  // The turn's tool calls, for the session goal.
  std::uint32_t tool_calls = 0;
  // Its episode id is the episode's, once that is written; none when trajectories are off.
  std::optional<TrajectoryRecord> trajectory;
  bool streaming = false;
  // The turn's learning switch that lets a pattern it promotes be proposed on its own (the
  // agent's opt-out and a switched-off learning included); none for a turn journalled without
  // it, which asks the environment alone, as such turns did.
  std::optional<bool> auto_submit_patterns;
  // What the turn reports once its episode is written and committed (how its reused procedures
  // fared): a turn whose episode failed reports nothing. Not journalled: a daemon killed before
  // the commit redoes the graph writes at its next start, without it.
  std::function<void()> after_episode;
};

// Writes the turn through `writer` (its calls, in the order above; `env` gives the facts' topic
// tags). An episode that cannot be written leaves out what hangs on it (the facts, the pattern,
// the trajectory); the session goal's turn and the background pass still follow. The trajectory
// takes the id of the episode written. True when the episode was written.
bool write_graph_turn(GraphMemoryWriter& writer, GraphTurnWrites& turn, const EnvLookup& env);

nlohmann::json graph_turn_to_json(const GraphTurnWrites& turn);

// What a journalled turn keeps of its writer: the turn it was begun for and the facts owed a
// reference with the time they were shown.
struct GraphTurnWriterState {
  const std::optional<std::string>& session_id;
  const std::optional<std::string>& project_id;
  const std::optional<std::string>& trace_id;
  std::span<const base::Uuid> owed_references;
  std::int64_t owed_references_at = 0;
};
// The journal text of a turn: graph_turn_to_json(turn) with a "writer" member holding `writer`,
// as the library's compact dump writes it (members in key order), written without the document
// tree. Like that dump it throws nlohmann's type error for a text that is not UTF-8.
std::string graph_turn_journal_text(const GraphTurnWrites& turn,
                                    const GraphTurnWriterState& writer);
// None when `json` is not what graph_turn_to_json makes.
std::optional<GraphTurnWrites> graph_turn_from_json(const nlohmann::json& json);

}  // namespace velmiros::runtime
