// Conversation compaction: all but the newest messages of a long session are replaced by a
// summary written by the agent's own LLM — one pass over everything, else chunks merged into
// one, else a fixed text that needs no LLM. Nothing here stores anything; the kernel's entry
// keeps the summary and the retained messages.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/runtime/compaction/compaction_error.hpp"
#include "velmiros/runtime/compaction/session_repair.hpp"
#include "velmiros/runtime/llm/llm_driver.hpp"
#include "velmiros/types/messages/message.hpp"

namespace velmiros::runtime {

inline constexpr std::string_view kCompactorLogTarget = "velmiros_runtime::compactor";

// Fixed parameters, built anew at every use and read from no configuration.
struct CompactionSettings {
  std::uint64_t message_threshold = 30;  // only a session with more messages is compacted
  std::uint64_t recent_to_keep = 10;
  double chunk_ratio_ceiling = 0.4;
  double chunk_ratio_floor = 0.15;
  double text_safety_divisor = 1.2;
  std::uint64_t text_budget_chars = 80'000;
  double token_trigger_fraction = 0.7;
  std::uint64_t assumed_window_tokens = 200'000;
  std::uint32_t summary_max_tokens = 1'024;
  std::uint32_t summarizer_attempts = 3;
};

struct CompactionOutcome {
  std::string summary;
  std::vector<types::Message> retained_messages;
  std::uint64_t summarized_count = 0;
};

// The conversation as the summariser reads it: "User: ...", "[Used tool '...' with params:
// ...]", "[Tool result (OK): ...]" entries, each followed by two line feeds; very long texts of
// very long messages are cut.
std::string render_summary_transcript(std::span<const types::Message> messages,
                                      const CompactionSettings& settings);

// Where the summarised part ends: n - keep, one earlier when that would part an assistant's
// tool use from the user message holding its result.
std::size_t compaction_split_point(std::span<const types::Message> messages,
                                   const CompactionSettings& settings);

// One summariser request, tried up to `summarizer_attempts` times; the error is the last
// attempt's: "LLM summarization failed: ..." or "LLM returned empty summary".
std::expected<std::string, CompactionError> summarize_messages(
    const LlmDriver& driver, std::string_view model, std::span<const types::Message> messages,
    const CompactionSettings& settings);

// Messages per chunk for the chunked phase: a share of `count` that shrinks as the average
// message grows, at least 5.
std::size_t compaction_chunk_size(std::span<const types::Message> messages,
                                  const CompactionSettings& settings);

// The chunked phase: each chunk summarised (a failed one leaves a placeholder), then merged.
// Fails only when every chunk failed.
std::expected<std::string, CompactionError> summarize_by_chunks(
    const LlmDriver& driver, std::string_view model, std::span<const types::Message> messages,
    const CompactionSettings& settings);

// One merge call; when it fails or answers nothing, the partials joined by blank lines.
std::string merge_partial_summaries(const LlmDriver& driver, std::string_view model,
                                    std::span<const std::string> partials,
                                    const CompactionSettings& settings);

// Splits, summarises the older part (single pass, chunked, fallback text) and keeps the rest.
CompactionOutcome compact_messages(const LlmDriver& driver, std::string_view model,
                                   std::span<const types::Message> messages,
                                   const CompactionSettings& settings);

// compact_messages without the copy of the retained messages: they are the caller's, from
// `summarized_count` on.
struct CompactionSummary {
  std::string summary;
  std::uint64_t summarized_count = 0;
};
CompactionSummary summarize_older_messages(const LlmDriver& driver, std::string_view model,
                                           std::span<const types::Message> messages,
                                           const CompactionSettings& settings);

// "Compacted N messages into summary (C chars), kept K recent messages. Post-audit: ..."
std::string compaction_report(std::uint64_t summarized_count, std::size_t summary_bytes,
                              std::size_t kept, const RepairStats& repairs);

// "No compaction needed (N messages, threshold T)"
std::string no_compaction_needed_text(std::size_t messages, const CompactionSettings& settings);

}  // namespace velmiros::runtime
