// Node-level reads of recall and learning: the episodes of the newest thread of work, and the
// procedural node that holds a tool sequence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/memory/graph_store.hpp"

namespace vesk::memory {

// The agent's episodes (or nobody's) of the anchor conversation, newest first, then those
// sharing a tag with the anchor tags, up to `limit`; each episode once.
StoreResult<std::vector<EpisodicNode>> related_episodes(
    GraphStore& store, std::string_view agent_id, const std::optional<std::string>& conversation,
    const std::vector<std::string>& anchor_tags, std::size_t limit);

// How far back the tool-sequence lookup looks, and how many procedural rows it reads.
inline constexpr std::int64_t kToolSequenceWindowSecs = 157'680'000;
inline constexpr std::int64_t kProceduralQueryLimit = 500;

// The newest procedural node of exactly this agent whose tool sequence equals the given one,
// names compared after trimming; none for an empty sequence (the store is not read then).
StoreResult<std::optional<VeskMemoryNode>> find_procedural_by_tool_sequence(
    GraphMemoryStore& store, std::string_view agent_id, const std::vector<std::string>& tools);

}  // namespace vesk::memory
