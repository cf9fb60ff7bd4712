// Composed-prompt scoring, the snapshot map and the compose switches.
#include "velmiros/runtime/prompt/compose_telemetry.hpp"

#include <memory>
#include <optional>

#include "velmiros/base/concurrency/concurrent_map.hpp"
#include "velmiros/base/env/env_switch.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/runtime/hardening/turn_switches.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "vesk/context_compiler/context_compiler.hpp"

namespace velmiros::runtime {
namespace {

namespace cc = vesk::context_compiler;

// Made on the first call, and C++ makes that initialization safe when several threads arrive at
// once.
const base::Logger& logger() {
  static const base::Logger instance{std::string(kComposeTelemetryLogTarget)};
  return instance;
}

// One snapshot per agent id, shared by the recording and taking functions below.
base::ConcurrentMap<std::string, ComposeSnapshot>& snapshots() {
  static base::ConcurrentMap<std::string, ComposeSnapshot> map;
  return map;
}

// Read through the process environment map, as the turn's other switches are, so that a value
// loaded after start counts the same everywhere.
bool switch_on(std::string_view name) {
  // A name that is not set counts as off.
  const auto value = process_env()(name);
  return value && base::is_switch_on(*value);
}

// Importance 1.5 puts the prompt above a recent turn (1.0) and below the user's request (2.0).
// `kNotATurn` stands in place of an age, since the prompt belongs to no turn.
PromptSegment system_segment(std::string text) {
  PromptSegment segment;
  segment.text = std::move(text);
  segment.turns_ago = cc::kNotATurn;
  segment.importance = 1.5f;
  segment.role = static_cast<std::uint8_t>(SegmentRole::system);
  segment.weight_class = 3;
  segment.kind = cc::SegmentKind::SystemPrompt;
  return segment;
}

// Built anew for each scoring, so the summarizer and embedder switches are asked each time. With a
// switch off, that member keeps the config's own default.
cc::ContextCompilerConfig compiler_config() {
  cc::ContextCompilerConfig config;
  if (compose_summarizer_enabled()) config.summarizer = std::make_shared<cc::HeuristicSummarizer>();
  if (compose_embed_enabled()) config.embedder = std::make_shared<cc::HashEmbedder>();
  config.scorer = std::make_shared<cc::HeuristicScorer>(0.35f, 0.9f);
  config.total_budget = 30'000;
  config.recent_turn_window = 6;
  config.hard_limit = 30'000;
  config.system_reserve = 0.10f;
  config.tool_definitions_reserve = 0.10f;
  config.user_prompt_reserve = 0.05f;
  return config;
}

}  // namespace

// A later record for the same agent replaces the earlier one, so only the latest composition waits
// to be taken.
void record_compose_snapshot(std::string_view agent_id, std::uint64_t original_tokens,
                             std::uint64_t compressed_tokens, std::string_view tier) {
  snapshots().insert_or_assign(
      std::string(agent_id),
      ComposeSnapshot{std::string(tier), original_tokens, compressed_tokens});
}

// Taking removes the snapshot: a second call with no record between them finds nothing.
std::optional<ComposeSnapshot> take_compose_snapshot(std::string_view agent_id) {
  return snapshots().remove(std::string(agent_id));
}

// While this is off, scoring still records its snapshot but leaves the prompt and messages as they
// were.
bool compose_apply_enabled() {
  return switch_on("VESK_CONTEXT_COMPOSE_APPLY");
}
bool compose_summarizer_enabled() {
  return switch_on("VESK_CONTEXT_COMPOSE_SUMMARIZER");
}
bool compose_embed_enabled() {
  return switch_on("VESK_CONTEXT_COMPOSE_EMBED");
}

// Lays out the prompt, failure recall, graph sections, history and request as segments, records
// their token totals, and may then swap the composed text into `system_prompt` and `messages`.
// Both are changed in place, but every early return leaves them with the content they came with.
// The optional arguments are consumed.
void score_composed_prompt(std::string_view agent_id, std::string& system_prompt,
                           std::vector<types::Message>& messages, std::string_view user_message,
                           std::optional<PromptSegment> failure_recall,
                           std::optional<std::vector<PromptSegment>> graph_memory_sections,
                           std::optional<std::string> base_system_prompt) {
  // Made only for a line that is written.
  const auto agent = [&] { return base::LogField{"agent_id", agent_id}; };
  // The swap at the end writes messages of plain text only, so a history with tool calls or images
  // would lose its blocks. Such a history is scored but not replaced.
  const bool has_blocks = std::any_of(messages.begin(), messages.end(), [](const auto& message) {
    return !std::holds_alternative<std::string>(message.content);
  });
  // All of these must hold, or the whole `system_prompt` is scored as one segment. In graph mode
  // the base prompt and the sections take its place, and `system_prompt` itself is not lent.
  const bool graph_mode = compose_graph_memory_as_segments_enabled() && base_system_prompt &&
                          graph_memory_sections && !graph_memory_sections->empty();

  std::vector<PromptSegment> segments;
  // Room for the prompt, the sections, a segment per message (a message of content blocks may
  // make more) and the failure recall.
  segments.reserve(2 + messages.size() +
                   (graph_mode ? graph_memory_sections->size() : std::size_t{0}));
  // The prompt is lent to its segment rather than copied (it is the largest text scored) and
  // taken back once compiled: a system segment is pinned, so the compiler keeps it whole and
  // first.
  bool lent = false;
  if (graph_mode) {
    if (!base_system_prompt->empty()) {
      segments.push_back(system_segment(std::move(*base_system_prompt)));
    }
    for (auto& section : *graph_memory_sections) segments.push_back(std::move(section));
  } else if (!system_prompt.empty()) {
    segments.push_back(system_segment(std::move(system_prompt)));
    lent = true;
  }
  segments_from_history(messages, user_message, segments);
  if (failure_recall) {
    // The recall goes directly behind the prompt, or first when there is none. It must not go
    // ahead of a lent prompt, whose text is taken back from the front segment.
    auto at = !segments.empty() && segments.front().kind == cc::SegmentKind::SystemPrompt
                  ? segments.begin() + 1
                  : segments.begin();
    segments.insert(at, std::move(*failure_recall));
  }
  // A lent prompt is itself a segment, so this return cannot be reached with `system_prompt` still
  // moved out.
  if (segments.empty()) {
    logger().debug("compose_telemetry: no segments to score", {agent()});
    return;
  }

  // Only a prompt swapped for the composed one needs the compiled segments; the snapshot's
  // figures are the compilation's totals, which need no compilation while every segment fits.
  const bool apply = !has_blocks && compose_apply_enabled();
  const auto config = compiler_config();
  std::optional<cc::CompileMetrics> totals;
  // When this gives nothing, the compilation below runs even though no swap will follow. Past that
  // point exactly one of `totals` and `composed` is set.
  if (!apply) totals = cc::totals_when_all_fit(config, segments);
  std::optional<cc::CompiledContext> composed;
  if (totals) {
    if (lent) system_prompt = std::move(segments.front().text);
  } else {
    // The segments are moved into the compiler, so from here the lent text can only come back from
    // the compiled list, and `segments` must not be read again.
    composed = cc::compile(config, user_message, std::move(segments));
    if (lent) system_prompt = std::move(composed->segments.front().text);
  }
  const auto& metrics = totals ? *totals : composed->metrics;
  // An earlier snapshot for the agent stays in place here, as nothing is recorded over it.
  if (metrics.original_tokens == 0) {
    logger().warn("compose_telemetry: original token estimate was zero, skipping record",
                  {agent()});
    return;
  }
  // Tested first so that the fields are not built when debug lines are off.
  if (logger().enabled(base::LogLevel::debug)) {
    logger().debug("compose_telemetry: recorded whole-prompt snapshot",
                   {agent(),
                    {"original_tokens", metrics.original_tokens},
                    {"compressed_tokens", metrics.kept_tokens},
                    {"tier", metrics.tier}});
  }
  // Recorded before the swap is decided, so a snapshot exists even when the prompt is left alone.
  record_compose_snapshot(agent_id, metrics.original_tokens, metrics.kept_tokens, metrics.tier);

  if (has_blocks) {
    logger().debug("compose M2: skipping prompt swap (non-text `MessageContent` in history)",
                   {agent()});
    return;
  }
  if (!apply) return;

  std::vector<std::string> system_parts;
  std::vector<types::Message> mapped;
  for (std::size_t i = 0; i < composed->segments.size(); ++i) {
    const PromptSegment& segment = composed->segments[i];
    // The first segment's text was moved back into `system_prompt` above, so a lent prompt is read
    // from there; its segment no longer holds it.
    const std::string& segment_text = lent && i == 0 ? system_prompt : segment.text;
    if (text::trim_white_space(segment_text).empty()) continue;
    // The role is tested as well as the kind: the failure recall is a MemoryBlock with the system
    // role, and it joins the system text here, as do system messages from the history.
    if (segment.kind == cc::SegmentKind::SystemPrompt ||
        segment.role == static_cast<std::uint8_t>(SegmentRole::system)) {
      system_parts.push_back(segment_text);
      continue;
    }
    // Every remaining role but the assistant's, the tool tag included, becomes a user message.
    mapped.push_back(types::Message{
        segment.role == static_cast<std::uint8_t>(SegmentRole::assistant) ? types::Role::assistant
                                                                          : types::Role::user,
        segment_text});
  }
  std::string new_system;
  if (system_parts.empty()) {
    new_system = system_prompt;
  } else {
    // A blank line parts the pieces: prompt "P" and recall "R" become "P\n\nR".
    for (std::size_t i = 0; i < system_parts.size(); ++i) {
      if (i > 0) new_system += "\n\n";
      new_system += system_parts[i];
    }
  }
  if (new_system.empty() && mapped.empty()) {
    logger().debug("compose M2: empty mapping, keeping host prompt", {agent()});
    return;
  }
  // System text alone is not enough for a swap, since it would leave the turn without messages.
  if (mapped.empty()) {
    logger().debug("compose M2: no messages in composed output, keeping host prompt", {agent()});
    return;
  }
  // Both are replaced together, after the last return that keeps the old ones.
  system_prompt = std::move(new_system);
  messages = std::move(mapped);
}

// Gives the segment that `score_composed_prompt` takes as its failure recall. The switch, a null
// pointer and an empty callable are checked before the search is called, so none runs when recall
// is off.
std::optional<PromptSegment> compose_telemetry_hook(std::string_view agent_id,
                                                    std::string_view user_message,
                                                    const FailureRecallSearch* graph_memory) {
  if (!compose_failure_recall_enabled() || graph_memory == nullptr || !*graph_memory) {
    return std::nullopt;
  }
  auto section = (*graph_memory)(agent_id, user_message, 8);
  // A section of white space alone counts as no recall.
  if (!section || text::trim_white_space(*section).empty()) return std::nullopt;
  PromptSegment segment;
  segment.text = std::move(*section);
  segment.tool_name = "failure_recall_fts";
  segment.turns_ago = 0;
  segment.importance = 1.0f;
  // The system role sends this text into the system prompt on a swap, while the MemoryBlock kind
  // keeps it from being taken for the prompt itself.
  segment.role = static_cast<std::uint8_t>(SegmentRole::system);
  segment.weight_class = 3;
  segment.kind = cc::SegmentKind::MemoryBlock;
  return segment;
}

}  // namespace velmiros::runtime
