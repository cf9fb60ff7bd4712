// The composed-prompt scoring of each agent turn: the turn's whole prompt is laid out as
// segments and composed by the context compiler; the outcome is logged and kept per agent for
// the turn's compression record, and with VESK_CONTEXT_COMPOSE_APPLY on (and a text-only
// history) the loop sends the composed prompt instead of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/runtime/prompt/compose_segments.hpp"
#include "velmiros/types/messages/message.hpp"

namespace velmiros::runtime {

inline constexpr std::string_view kComposeTelemetryLogTarget =
    "velmiros_runtime::compose_telemetry";

struct ComposeSnapshot {
  std::string tier;
  std::uint64_t original_tokens = 0;
  std::uint64_t compressed_tokens = 0;
  bool operator==(const ComposeSnapshot&) const = default;
};

// The process-wide snapshot of each agent; a new one replaces the old.
void record_compose_snapshot(std::string_view agent_id, std::uint64_t original_tokens,
                             std::uint64_t compressed_tokens, std::string_view tier);
// Takes the agent's snapshot out of the map.
std::optional<ComposeSnapshot> take_compose_snapshot(std::string_view agent_id);

// The switches, read at every use. The graph-memory and failure-recall switches are read by
// hardening/turn_switches.hpp, which the turn's other memory switches share.
bool compose_apply_enabled();
bool compose_summarizer_enabled();
bool compose_embed_enabled();

// Composes and scores the turn's prompt; may replace `system_prompt` and `messages`.
void score_composed_prompt(std::string_view agent_id, std::string& system_prompt,
                           std::vector<types::Message>& messages, std::string_view user_message,
                           std::optional<PromptSegment> failure_recall,
                           std::optional<std::vector<PromptSegment>> graph_memory_sections,
                           std::optional<std::string> base_system_prompt);

// What the failure-recall search gives: the rendered "Failure recall (compose)" section for the
// agent's failures matching the message (at most `limit`), or nothing.
using FailureRecallSearch = std::function<std::optional<std::string>(
    std::string_view agent_id, std::string_view user_message, std::size_t limit)>;

// The failure-recall segment of a turn: none unless VESK_COMPOSE_FAILURE_RECALL is on and the
// agent has graph memory (a search); otherwise the search's section, at most 8 hits, as a
// system MemoryBlock segment from "failure_recall_fts".
std::optional<PromptSegment> compose_telemetry_hook(std::string_view agent_id,
                                                    std::string_view user_message,
                                                    const FailureRecallSearch* graph_memory);

}  // namespace velmiros::runtime
