// The shared memory of all agents: the key-value tools (`memory_store`, `memory_recall`,
// `memory_list`) over one reserved owner of the key-value store, and the knowledge-graph tools
// (`knowledge_add_entity`, `knowledge_add_relation`, `knowledge_query`) over the entity and
// relation tables. Both work on the memory substrate of the call's context.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/memory/knowledge/knowledge.hpp"
#include "velmiros/runtime/tools/tool_context.hpp"
#include "velmiros/types/learning/knowledge_graph.hpp"

namespace velmiros::runtime::tools {

// The owner id under which every agent's shared entries are filed; no agent has it.
inline constexpr std::string_view kSharedMemoryOwner = "00000000-0000-0000-0000-000000000001";

// The kind a word names (full Unicode lower-casing, no trimming); other words, the empty one
// included, become a custom kind holding the lower-cased word.
types::EntityType parse_entity_type(std::string_view text);
types::RelationType parse_relation_type(std::string_view text);

ToolResult memory_store(const nlohmann::json& input, const ToolContext& context);
ToolResult memory_recall(const nlohmann::json& input, const ToolContext& context);
ToolResult memory_list(const nlohmann::json& input, const ToolContext& context);

// The knowledge graph's operations on a substrate, waiting at most `wait` (or until `stop`),
// failing as Storage with their failure texts: what the kernel's handle runs for the tools.
HandleResult<std::string> add_knowledge_entity(const memory::MemorySubstrate& substrate,
                                               memory::KnowledgeEntity entity,
                                               std::chrono::milliseconds wait,
                                               std::stop_token stop = {});
HandleResult<std::string> add_knowledge_relation(const memory::MemorySubstrate& substrate,
                                                 memory::KnowledgeRelation relation,
                                                 std::chrono::milliseconds wait,
                                                 std::stop_token stop = {});
HandleResult<std::vector<memory::KnowledgeMatch>> query_knowledge(
    const memory::MemorySubstrate& substrate, memory::KnowledgePattern pattern,
    std::chrono::milliseconds wait, std::stop_token stop = {});

// Through the kernel's handle when the call has one, else on the context's substrate.
ToolResult knowledge_add_entity(const nlohmann::json& input, const ToolContext& context);
ToolResult knowledge_add_relation(const nlohmann::json& input, const ToolContext& context);
ToolResult knowledge_query(const nlohmann::json& input, const ToolContext& context);

}  // namespace velmiros::runtime::tools
