// The two choices of a turn's memory context: which facts fit the user's message best (by their
// topics, adjusted by vitals tags), and whether the persona has drifted far enough from neutral
// to be shown.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "vesk/memory/memory_node.hpp"
#include "vesk/runtime/persona/persona_pass.hpp"

namespace vesk::runtime {

// At most `limit` nodes, best first; ties keep the input order.
std::vector<memory::VeskMemoryNode> rank_semantics_by_topic(
    std::string_view query, std::vector<memory::VeskMemoryNode> nodes, std::size_t limit);

std::optional<PersonaSnapshot> persona_snapshot_if_drifted(const GraphExtractorTask& task);

}  // namespace vesk::runtime
