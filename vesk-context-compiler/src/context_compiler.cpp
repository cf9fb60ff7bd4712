// The context compiler: pinned segments, compression by kind, relevance order within the
// budget, and the summary fold.
#include "vesk/context_compiler/context_compiler.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include "velmiros/base/log/log.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "vesk/compression/prompt_compressor.hpp"
#include "vesk/compression/token_estimate.hpp"

namespace vesk::context_compiler {
namespace {

using compression::estimate_tokens;
using Clock = std::chrono::steady_clock;

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::uint64_t elapsed_ms(Clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
  return static_cast<std::uint64_t>(std::max<std::int64_t>(ms.count(), 0));
}

// floor(budget × share) in single precision, saturating at both ends.
std::uint64_t reserve_of(std::uint64_t budget, float share) {
  const float product = static_cast<float>(budget) * share;
  if (!(product > 0.0f)) return 0;
  if (product >= 18446744073709551615.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(product);
}

std::string_view tier_name(std::uint8_t tier) {
  switch (tier) {
    case 2:
      return "heuristic_summarization_embedding";
    case 1:
      return "heuristic_summarization";
    default:
      return "heuristic";
  }
}

std::string_view capability_label(const ContextCompilerConfig& config) {
  if (config.summarizer && config.embedder) return "summarizer_and_embedder_present";
  if (config.summarizer) return "summarizer_present";
  if (config.embedder) return "embedder_present";
  return "heuristic_only";
}

bool is_pinned(const ContextSegment& segment, std::uint32_t recent_turn_window) {
  switch (segment.kind) {
    case SegmentKind::SystemPrompt:
    case SegmentKind::ToolDefinitions:
    case SegmentKind::UserPrompt:
      return true;
    case SegmentKind::RecentTurn:
      return segment.turns_ago < recent_turn_window;
    default:
      return false;
  }
}

// How a segment's text is compressed for the budget: prose kinds, tool output harder; the
// others compete as they are.
std::optional<compression::EfficientMode> candidate_mode(SegmentKind kind) {
  switch (kind) {
    case SegmentKind::OlderTurn:
    case SegmentKind::RecentTurn:
    case SegmentKind::AnchoredSummaryRecall:
    case SegmentKind::MemoryBlock:
      return compression::EfficientMode::Balanced;
    case SegmentKind::ToolResult:
      return compression::EfficientMode::Aggressive;
    default:
      return std::nullopt;
  }
}

// The text a segment competes with.
std::string candidate_text(const ContextSegment& segment) {
  const auto mode = candidate_mode(segment.kind);
  if (!mode) return segment.text;
  return compression::prompt_compressor(segment.text, *mode).text;
}

// The estimate of candidate_text(segment), without copying a text that is not compressed.
std::uint64_t candidate_tokens(const ContextSegment& segment) {
  const auto mode = candidate_mode(segment.kind);
  // A text below the floor is never compressed: its estimate is its own.
  if (!mode || segment.text.size() < compression::kCompressionFloorBytes) {
    return estimate_tokens(segment.text);
  }
  return compression::prompt_compressor(segment.text, *mode).compressed_tokens;
}

struct Ranked {
  std::size_t index;
  float score;
  bool pinned;
};

// Pinned entries first in score order, then the others by similarity to the prompt. Each
// segment is embedded once before sorting: a model-backed embedder need not answer the same
// way twice, and a comparison that changes its mind mid-sort breaks the sort.
void rerank_by_embedding(std::vector<Ranked>& ranked, const std::vector<ContextSegment>& segments,
                         const Embedder& embedder, std::string_view user_prompt) {
  const auto query = embedder.embed(user_prompt);
  if (!query) return;
  auto others =
      std::stable_partition(ranked.begin(), ranked.end(), [](const Ranked& r) { return r.pinned; });
  std::vector<float> similarity(segments.size(), 0.0f);
  for (auto it = others; it != ranked.end(); ++it) {
    const auto vector = embedder.embed(segments[it->index].text);
    if (vector) similarity[it->index] = cosine_similarity(*query, *vector);
  }
  std::stable_sort(others, ranked.end(), [&](const Ranked& a, const Ranked& b) {
    return similarity[a.index] > similarity[b.index];
  });
}

}  // namespace

void CompileMetrics::record(SegmentKind kind, std::uint64_t original, std::uint64_t kept,
                            bool dropped) {
  outcomes.push_back({snake_name(kind), original, kept, dropped});
  original_tokens = saturating_add(original_tokens, original);
  kept_tokens = saturating_add(kept_tokens, kept);
  tokens_saved = saturating_sub(original_tokens, kept_tokens);
  savings_pct = original_tokens == 0 ? 0.0f
                                     : static_cast<float>(tokens_saved) * 100.0f /
                                           static_cast<float>(original_tokens);
}

std::uint8_t capability_tier(const ContextCompilerConfig& config) {
  if (config.embedder) return 2;
  if (config.summarizer) return 1;
  return 0;
}

namespace {

const velmiros::base::Logger& compiler_log() {
  static const velmiros::base::Logger log{std::string(kCompilerLogTarget)};
  return log;
}

void send(const ContextCompilerConfig& config, CompileEvent event) {
  if (config.telemetry) config.telemetry->record(std::move(event));
}

// The segments by score, best first.
std::vector<Ranked> rank_segments(const ContextCompilerConfig& config, std::string_view user_prompt,
                                  const std::vector<ContextSegment>& segments,
                                  const ScoringSignal* signal) {
  std::vector<Ranked> ranked;
  ranked.reserve(segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    ranked.push_back({i, config.scorer->score(segments[i], user_prompt, signal),
                      is_pinned(segments[i], config.recent_turn_window)});
  }
  std::ranges::stable_sort(ranked,
                           [](const Ranked& a, const Ranked& b) { return a.score > b.score; });
  return ranked;
}

// What is left of the budget once the system prompt, the tool definitions and the user prompt
// have their reserves.
std::uint64_t allocate_budget(const ContextCompilerConfig& config) {
  const std::uint64_t system_reserve = reserve_of(config.total_budget, config.system_reserve);
  const std::uint64_t tools_reserve =
      reserve_of(config.total_budget, config.tool_definitions_reserve);
  const std::uint64_t user_reserve = reserve_of(config.total_budget, config.user_prompt_reserve);
  const std::uint64_t flexible = saturating_sub(
      saturating_sub(saturating_sub(config.total_budget, system_reserve), tools_reserve),
      user_reserve);
  send(config, BudgetAllocatedEvent{config.total_budget,
                                    {{SegmentKind::SystemPrompt, system_reserve},
                                     {SegmentKind::ToolDefinitions, tools_reserve},
                                     {SegmentKind::UserPrompt, user_reserve}}});
  return flexible;
}

// Pinned segments stay whole, whatever the budget.
void keep_pinned(const ContextCompilerConfig& config, const std::vector<Ranked>& ranked,
                 const std::vector<ContextSegment>& segments, std::vector<bool>& kept,
                 CompileMetrics& metrics) {
  for (const auto& entry : ranked) {
    if (!entry.pinned) continue;
    const auto& segment = segments[entry.index];
    const std::uint64_t tokens = estimate_tokens(segment.text);
    kept[entry.index] = true;
    metrics.record(segment.kind, tokens, tokens, false);
    send(config, SegmentKeptEvent{segment.kind, tokens, tokens, snake_name(segment.kind)});
  }
}

// The other segments, best first, while their candidate text fits the flexible budget; the
// older turns that did not fit, set aside for the summary.
std::vector<ContextSegment> fill_budget(const ContextCompilerConfig& config,
                                        const std::vector<Ranked>& ranked,
                                        std::vector<ContextSegment>& segments,
                                        std::uint64_t flexible, std::vector<bool>& kept,
                                        CompileMetrics& metrics) {
  std::vector<ContextSegment> set_aside;
  for (const auto& entry : ranked) {
    if (entry.pinned) continue;
    auto& segment = segments[entry.index];
    const std::uint64_t original = estimate_tokens(segment.text);
    std::string candidate = candidate_text(segment);
    const std::uint64_t cost = estimate_tokens(candidate);
    if (cost <= flexible) {
      flexible -= cost;
      segment.text = std::move(candidate);
      kept[entry.index] = true;
      metrics.record(segment.kind, original, cost, false);
      send(config, SegmentKeptEvent{segment.kind, original, cost, snake_name(segment.kind)});
      continue;
    }
    if (segment.kind == SegmentKind::OlderTurn) set_aside.push_back(segment);
    metrics.record(segment.kind, original, 0, true);
    compiler_log().debug("context_compiler: dropped (over budget)",
                         {{"kind", debug_name(segment.kind)},
                          {"original_tok", original},
                          {"flexible_budget", flexible}});
  }
  return set_aside;
}

// The summariser folds the set-aside turns into the summary; when it fails the summary stays
// as it was for this turn.
void update_summary(const ContextCompilerConfig& config,
                    const std::vector<ContextSegment>& set_aside, AnchoredSummary& summary,
                    CompileMetrics& metrics) {
  const auto summarize_start = Clock::now();
  metrics.summarizer_invoked = true;
  auto updated = config.summarizer->summarize(set_aside, &summary);
  if (updated) {
    summary = std::move(*updated);
    summary.token_estimate = estimate_tokens(render_summary(summary));
    if (summary.update_count < std::numeric_limits<std::uint32_t>::max()) ++summary.update_count;
    send(config,
         SummarizerOkEvent{elapsed_ms(summarize_start), set_aside.size(), summary.token_estimate});
  } else {
    compiler_log().warn("context_compiler: summarizer failed, degrading to Tier 0 for this turn",
                        {{"error", updated.error().text()}});
    send(config, SummarizerFailedEvent{elapsed_ms(summarize_start), updated.error().kind_name()});
    metrics.summarizer_failed = true;
  }
}

// The summary's recall goes after the system prompt and any memory block that leads the prompt,
// before the turns.
void insert_summary_recall(std::vector<ContextSegment>& segments, const AnchoredSummary& summary) {
  ContextSegment recall{.text = render_summary(summary),
                        .turns_ago = 0,
                        .importance = 1.5f,
                        .role = 0,
                        .weight_class = 3,
                        .kind = SegmentKind::AnchoredSummaryRecall};
  auto at = std::ranges::find_if(segments, [](const ContextSegment& s) {
    return s.kind != SegmentKind::SystemPrompt && s.kind != SegmentKind::MemoryBlock;
  });
  segments.insert(at, std::move(recall));
}

}  // namespace

CompiledContext compile(const ContextCompilerConfig& config, std::string_view user_prompt,
                        std::vector<ContextSegment> segments,
                        const AnchoredSummary* previous_summary, const ScoringSignal* signal) {
  const auto start = Clock::now();
  const std::uint8_t tier = capability_tier(config);
  send(config, CapabilityEvent{tier, capability_label(config)});
  CompiledContext result;
  result.metrics.tier = std::string(tier_name(tier));
  result.metrics.total_budget = config.total_budget;
  // Each segment is recorded once and kept at most once; the summary's recall may join them.
  result.metrics.outcomes.reserve(segments.size());
  result.segments.reserve(segments.size() + 1);

  std::vector<Ranked> ranked = rank_segments(config, user_prompt, segments, signal);
  const std::uint64_t flexible = allocate_budget(config);
  if (tier == 2) rerank_by_embedding(ranked, segments, *config.embedder, user_prompt);

  AnchoredSummary summary =
      previous_summary != nullptr ? *previous_summary : default_anchored_summary();
  std::vector<bool> kept(segments.size(), false);
  keep_pinned(config, ranked, segments, kept, result.metrics);
  const std::vector<ContextSegment> set_aside =
      fill_budget(config, ranked, segments, flexible, kept, result.metrics);
  if (config.summarizer && !set_aside.empty()) {
    update_summary(config, set_aside, summary, result.metrics);
  }

  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (kept[i]) result.segments.push_back(std::move(segments[i]));
  }
  if (has_content(summary)) insert_summary_recall(result.segments, summary);

  std::uint64_t total = 0;
  for (const auto& segment : result.segments)
    total = saturating_add(total, estimate_tokens(segment.text));
  if (total > config.hard_limit) send(config, OverHardLimitEvent{total - config.hard_limit});

  result.summary = std::move(summary);
  result.metrics.elapsed_ms = elapsed_ms(start);
  return result;
}

std::optional<CompileMetrics> totals_when_all_fit(const ContextCompilerConfig& config,
                                                  const std::vector<ContextSegment>& segments) {
  if (config.telemetry) return std::nullopt;
  const auto start = Clock::now();
  // Pinned segments are kept whole; the others fit, in any order, when their candidates' sum
  // does: each is then kept at its candidate's estimate, none is set aside for the summary.
  std::uint64_t original = 0;
  std::uint64_t kept = 0;
  std::uint64_t candidates = 0;
  for (const auto& segment : segments) {
    const std::uint64_t tokens = estimate_tokens(segment.text);
    original = saturating_add(original, tokens);
    if (is_pinned(segment, config.recent_turn_window)) {
      kept = saturating_add(kept, tokens);
    } else {
      candidates = saturating_add(candidates, candidate_tokens(segment));
    }
  }
  if (candidates > allocate_budget(config)) return std::nullopt;
  CompileMetrics metrics;
  metrics.tier = std::string(tier_name(capability_tier(config)));
  metrics.total_budget = config.total_budget;
  if (!segments.empty()) {
    // The sums and savings as record() leaves them after the last segment.
    metrics.original_tokens = original;
    metrics.kept_tokens = saturating_add(kept, candidates);
    metrics.tokens_saved = saturating_sub(metrics.original_tokens, metrics.kept_tokens);
    metrics.savings_pct = metrics.original_tokens == 0
                              ? 0.0f
                              : static_cast<float>(metrics.tokens_saved) * 100.0f /
                                    static_cast<float>(metrics.original_tokens);
  }
  metrics.elapsed_ms = elapsed_ms(start);
  return metrics;
}

}  // namespace vesk::context_compiler
