// What the graph-memory block of a turn's prompt costs: a receipt of token counts with and
// without the block, per section and per left-out section, content digests, and which memory
// nodes the turn injected again after earlier turns had already shown them. Deterministic and
// without any model call; the kernel stores the receipt with the turn's metered usage.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/memory/usage/prompt_accounting.hpp"
#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/runtime/graph_memory/graph_memory_controls.hpp"
#include "velmiros/runtime/graph_memory/memory_block.hpp"

namespace velmiros::runtime {

// VESK_GRAPH_MEMORY_ACCOUNTING and VESK_GRAPH_MEMORY_UTILIZATION, read at every call: on when
// unset; off for an empty value and "0", "no", "off", "false" (trimmed, any letter case).
bool graph_memory_accounting_enabled(const EnvLookup& env = process_env());
bool graph_memory_utilization_enabled(const EnvLookup& env = process_env());

// The BLAKE3 digest of the compact JSON text of the value (object keys in key order).
std::string json_value_digest(const nlohmann::json& value);
// The receipt's query digest: `json_value_digest` of the object holding the context's eight line
// lists under their keys.
std::string memory_query_digest(const MemoryPromptContext& sections);

// The turn's receipt; none when accounting is off, memory is off or temporary, the read gate
// is closed, the block and persona text are both empty, or the tokenizers are not available.
std::optional<memory::PromptReceipt> measure_graph_memory_prompt(
    const GraphMemoryControls& controls, const MemoryPromptContext& sections,
    const std::optional<std::string>& persona_text, std::string_view model_id,
    std::string_view agent_id, const EnvLookup& env = process_env());
// The same with the sections as render_each_memory_section renders them, rendered already (for
// the prompt that shows them).
std::optional<memory::PromptReceipt> measure_graph_memory_prompt(
    const GraphMemoryControls& controls, const MemoryPromptContext& sections,
    const std::array<std::string, 8>& rendered, const std::optional<std::string>& persona_text,
    std::string_view model_id, std::string_view agent_id, const EnvLookup& env = process_env());

// Which nodes the turn injected and which of them earlier turns had injected; adds one turn
// appearance per distinct node to the process-wide counts. None for an empty selection list or
// with utilization off (the counts then stay as they were).
std::optional<memory::PromptUtilization> measure_graph_memory_utilization(
    std::string_view agent_id, const std::vector<InjectedMemoryLine>& selection,
    const EnvLookup& env = process_env());

// Sets the process-wide counts from stored rows (a later row of the same node wins); kernel
// boot calls it once with what the usage store holds.
void seed_cross_turn_node_counts(std::vector<memory::NodeTurnCount> rows);

}  // namespace velmiros::runtime
