// The context compiler: fits the segments of a prompt into a token budget. Segments that must
// not be lost are pinned; the others are compressed by kind and kept in order of relevance
// while the budget lasts; older turns that did not fit are folded into the running summary
// when a summariser is configured. Every decision can be reported to a telemetry sink.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vesk/context_compiler/anchored_summary.hpp"
#include "vesk/context_compiler/context_segment.hpp"
#include "vesk/context_compiler/embedder.hpp"
#include "vesk/context_compiler/segment_scorer.hpp"
#include "vesk/context_compiler/summarizer.hpp"

namespace vesk::context_compiler {

// Log target of the compiler's events.
inline constexpr std::string_view kCompilerLogTarget = "vesk_context_compiler::orchestrator";

struct SegmentKeptEvent {
  SegmentKind kind;
  std::uint64_t original_tokens = 0;
  std::uint64_t kept_tokens = 0;
  std::string_view kind_name;
};
struct BudgetAllocatedEvent {
  std::uint64_t total_budget = 0;
  std::vector<std::pair<SegmentKind, std::uint64_t>> reserves;
};
struct CapabilityEvent {
  std::uint8_t tier = 0;
  std::string_view label;
};
struct SummarizerOkEvent {
  std::uint64_t elapsed_ms = 0;
  std::uint64_t turns_summarized = 0;
  std::uint64_t summary_tokens = 0;
};
struct SummarizerFailedEvent {
  std::uint64_t elapsed_ms = 0;
  std::string_view error_kind;
};
struct OverHardLimitEvent {
  std::uint64_t excess_tokens = 0;
};

using CompileEvent = std::variant<SegmentKeptEvent, BudgetAllocatedEvent, CapabilityEvent,
                                  SummarizerOkEvent, SummarizerFailedEvent, OverHardLimitEvent>;

class CompileTelemetrySink {
 public:
  virtual ~CompileTelemetrySink() = default;
  virtual void record(CompileEvent event) = 0;
};

struct ContextCompilerConfig {
  std::shared_ptr<const Summarizer> summarizer;
  std::shared_ptr<const Embedder> embedder;
  std::shared_ptr<CompileTelemetrySink> telemetry;
  std::shared_ptr<const SegmentScorer> scorer;
  std::uint64_t total_budget = 0;
  std::uint32_t recent_turn_window = 0;
  std::uint64_t hard_limit = 0;  // only reported when exceeded
  float system_reserve = 0.0f;
  float tool_definitions_reserve = 0.0f;
  float user_prompt_reserve = 0.0f;
};

struct SegmentOutcome {
  std::string_view kind;  // snake name
  std::uint64_t original_tokens = 0;
  std::uint64_t kept_tokens = 0;
  bool dropped = false;
};

struct CompileMetrics {
  std::string tier;
  std::vector<SegmentOutcome> outcomes;
  std::uint64_t total_budget = 0;
  std::uint64_t original_tokens = 0;
  std::uint64_t kept_tokens = 0;
  std::uint64_t tokens_saved = 0;
  std::uint64_t elapsed_ms = 0;
  float savings_pct = 0.0f;
  bool summarizer_invoked = false;
  bool summarizer_failed = false;

  // Appends one outcome and brings the sums and savings up to date.
  void record(SegmentKind kind, std::uint64_t original, std::uint64_t kept, bool dropped);
};

struct CompiledContext {
  std::vector<ContextSegment> segments;
  AnchoredSummary summary;
  CompileMetrics metrics;
};

// Tiers by what is configured: 0 "heuristic", 1 "heuristic_summarization" (a summariser),
// 2 "heuristic_summarization_embedding" (an embedder).
std::uint8_t capability_tier(const ContextCompilerConfig& config);

// Never fails: a failing summariser leaves the summary as it was, a failing embedder only
// disables re-ranking. `config.scorer` must be set.
CompiledContext compile(const ContextCompilerConfig& config, std::string_view user_prompt,
                        std::vector<ContextSegment> segments,
                        const AnchoredSummary* previous_summary = nullptr,
                        const ScoringSignal* signal = nullptr);

// The metrics compile() gives for `segments` when every one of them fits the budget, which no
// order of the segments changes, without the outcome of each (`outcomes` is left empty) and
// without compiling them: nothing when one would be dropped, or when events are to be told
// (only compile() tells them, in the order of its ranking).
std::optional<CompileMetrics> totals_when_all_fit(const ContextCompilerConfig& config,
                                                  const std::vector<ContextSegment>& segments);

}  // namespace vesk::context_compiler
