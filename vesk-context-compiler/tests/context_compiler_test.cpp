// The context compiler with a recording telemetry sink and failing summariser and embedder fakes:
// tiers and budgets, pinned prompts and turns, drops, summaries, reranking and totals.
#include "vesk/context_compiler/context_compiler.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "velmiros/base/log/log.hpp"

namespace vesk::context_compiler {
namespace {

// Keeps the events in the order they are told, which the tests rely on when they look at the
// first, second or last one. A test holds its own shared pointer to read them after compile.
struct RecordingSink : CompileTelemetrySink {
  std::vector<CompileEvent> events;
  void record(CompileEvent event) override { events.push_back(std::move(event)); }
};

// Fails whatever it is given, with the transport kind, so that a test can look for that kind's
// name in the telemetry.
struct FailingSummarizer : Summarizer {
  std::expected<AnchoredSummary, SummarizerError> summarize(const std::vector<ContextSegment>&,
                                                            const AnchoredSummary*) const override {
    return std::unexpected(SummarizerError{SummarizerError::Kind::transport, "connection reset"});
  }
};

struct FailingEmbedder : Embedder {
  std::expected<std::vector<float>, EmbedderError> embed(std::string_view) const override {
    return std::unexpected(EmbedderError::unavailable("no model"));
  }
};

// The importance multiplies the score, so tests use it to set the ranking without touching the
// text or its token count.
ContextSegment seg(SegmentKind kind, std::string text, std::uint32_t turns_ago = kNotATurn,
                   float importance = 1.0f) {
  return ContextSegment{
      .text = std::move(text), .turns_ago = turns_ago, .importance = importance, .kind = kind};
}

// A text whose estimate (bytes / 4 + 1) is `tokens`; short enough never to be compressed.
std::string text_of_tokens(std::uint64_t tokens) {
  // For 10 tokens this makes 36 bytes, and 36 / 4 + 1 = 10. One token is the empty text. The count
  // must be at least 1, since 0 would wrap around in the unsigned subtraction.
  return std::string((tokens - 1) * 4, 'q');
}

// Total budget and hard limit are the same number, so whatever pinned segments take beyond the
// budget also counts towards the limit. The reserves keep their defaults unless a test sets them.
ContextCompilerConfig config_with_budget(std::uint64_t budget) {
  ContextCompilerConfig config;
  config.scorer = std::make_shared<HeuristicScorer>(0.35f, 0.9f);
  config.total_budget = budget;
  config.hard_limit = budget;
  // Recent turns with turns_ago from 0 to 5 are pinned; one at 6 must compete for the budget.
  config.recent_turn_window = 6;
  return config;
}

std::uint64_t estimate_tokens_of(std::string_view text) {
  return text.size() / 4 + 1;
}

// Gives the texts in the order of the compiled context, which follows the input and not the
// ranking.
std::vector<std::string> texts(const CompiledContext& compiled) {
  std::vector<std::string> out;
  for (const auto& s : compiled.segments) out.push_back(s.text);
  return out;
}

TEST(ContextCompiler, ReportsItsTierAndBudgetsFirst) {
  // The reserves set below take 3000, 3000 and 1500 of the 30000 tokens, which leaves 22500 for
  // the segments that are not pinned.
  auto config = config_with_budget(30000);
  config.system_reserve = 0.1f;
  config.tool_definitions_reserve = 0.1f;
  config.user_prompt_reserve = 0.05f;
  auto sink = std::make_shared<RecordingSink>();
  config.telemetry = sink;

  struct Case {
    bool summarizer;
    bool embedder;
    std::uint8_t tier;
    std::string_view name;
    std::string_view label;
  };
  const Case cases[] = {
      {false, false, 0, "heuristic", "heuristic_only"},
      {true, false, 1, "heuristic_summarization", "summarizer_present"},
      {false, true, 2, "heuristic_summarization_embedding", "embedder_present"},
      {true, true, 2, "heuristic_summarization_embedding", "summarizer_and_embedder_present"},
  };
  // An embedder alone is enough for tier 2. Tier and name are then the same with or without a
  // summariser, and the label tells the two apart.
  for (const auto& c : cases) {
    config.summarizer = c.summarizer ? std::make_shared<HeuristicSummarizer>() : nullptr;
    config.embedder = c.embedder ? std::make_shared<HashEmbedder>() : nullptr;
    // All cases share one sink, so without clearing it the indexes below would find the first
    // case's events again.
    sink->events.clear();
    const auto compiled = compile(config, "hello", {});
    EXPECT_EQ(compiled.metrics.tier, c.name);
    // Guards the two indexed reads that follow.
    ASSERT_GE(sink->events.size(), 2u);
    const auto& capability = std::get<CapabilityEvent>(sink->events[0]);
    EXPECT_EQ(capability.tier, c.tier);
    EXPECT_EQ(capability.label, c.label);
    const auto& budget = std::get<BudgetAllocatedEvent>(sink->events[1]);
    EXPECT_EQ(budget.total_budget, 30000u);
    ASSERT_EQ(budget.reserves.size(), 3u);
    EXPECT_EQ(budget.reserves[0], std::pair(SegmentKind::SystemPrompt, std::uint64_t{3000}));
    EXPECT_EQ(budget.reserves[1], std::pair(SegmentKind::ToolDefinitions, std::uint64_t{3000}));
    EXPECT_EQ(budget.reserves[2], std::pair(SegmentKind::UserPrompt, std::uint64_t{1500}));
  }

  // The flexible budget of 22500 takes exactly one segment of 22500 tokens (text kept as is
  // since a run of one letter has no sentences to drop), not two.
  config.summarizer = nullptr;
  // The last case left both parts set. Clearing them makes this compilation rank by score alone.
  config.embedder = nullptr;
  // Both results score 1.0. The first uses up all 22500 tokens, so even the empty text, estimated
  // at 1 token, no longer fits.
  const auto compiled = compile(config, "",
                                {seg(SegmentKind::ToolResult, text_of_tokens(22500)),
                                 seg(SegmentKind::ToolResult, text_of_tokens(1))});
  ASSERT_EQ(compiled.metrics.outcomes.size(), 2u);
  EXPECT_FALSE(compiled.metrics.outcomes[0].dropped);
  EXPECT_TRUE(compiled.metrics.outcomes[1].dropped);
}

TEST(ContextCompiler, PinsPromptsAndRecentTurnsAndFillsTheRestByScore) {
  // The budget of 10 binds the unpinned segments alone. The pinned ones here come to 50 + 3 + 2 +
  // 3 = 58 tokens and are all kept.
  auto config = config_with_budget(10);
  const std::string big = text_of_tokens(50);
  // The unpinned scores are 5 * 0.9^7, about 2.39, for the weighted older turn, 0.9^6, about 0.53,
  // for the recent turn outside the window, and 0.9^8, about 0.43, for the last older turn.
  const auto compiled = compile(
      config, "",
      {seg(SegmentKind::SystemPrompt, big), seg(SegmentKind::RecentTurn, "recent five", 5),
       seg(SegmentKind::RecentTurn, text_of_tokens(8), 6),
       seg(SegmentKind::OlderTurn, text_of_tokens(10), 7, 5.0f),
       seg(SegmentKind::OlderTurn, text_of_tokens(10), 8),
       seg(SegmentKind::ToolDefinitions, "tools"), seg(SegmentKind::UserPrompt, "question")});
  // Budget pass in score order: the heavy older turn (10 tokens) fits exactly; after it
  // nothing else fits, not even the 8-token recent turn outside the window.
  EXPECT_EQ(texts(compiled), (std::vector<std::string>{big, "recent five", text_of_tokens(10),
                                                       "tools", "question"}));
  const auto& m = compiled.metrics;
  // Dropped segments have outcomes too, so there are seven outcomes for five kept texts.
  ASSERT_EQ(m.outcomes.size(), 7u);
  // Pinned outcomes come first, in score order: the two prompts, then the others by score.
  EXPECT_EQ(m.outcomes[0].kind, "system_prompt");
  EXPECT_EQ(m.outcomes[1].kind, "user_prompt");
  // Index 4 is the first unpinned outcome: the two prompts, the tool definitions and the recent
  // turn inside the window come before it.
  EXPECT_EQ(m.outcomes[4].kind, "older_turn");
  EXPECT_FALSE(m.outcomes[4].dropped);
  EXPECT_EQ(m.outcomes[5].kind, "recent_turn");
  EXPECT_TRUE(m.outcomes[5].dropped);
  EXPECT_EQ(m.outcomes[5].kept_tokens, 0u);
  // The sum is 68, in input order. Adding the dropped 8 and 10 gives 86 original tokens, so the
  // saving is 18 of 86, about 20.9 percent.
  EXPECT_EQ(m.kept_tokens, 50u + 3 + 10 + 2 + 3);
  EXPECT_EQ(m.original_tokens, m.kept_tokens + 8 + 10);
  EXPECT_EQ(m.tokens_saved, 18u);
  EXPECT_FLOAT_EQ(m.savings_pct, 18.0f * 100.0f / static_cast<float>(m.original_tokens));
}

TEST(ContextCompiler, LaterSmallerSegmentsStillFitAfterADrop) {
  auto config = config_with_budget(10);
  // The 11-token block scores 2.0 and is tried first, but it exceeds the budget of 10. The fill
  // goes on past it, and the second block, scoring 1.0, takes the whole budget.
  const auto compiled = compile(config, "",
                                {seg(SegmentKind::MemoryBlock, text_of_tokens(11), kNotATurn, 2.0f),
                                 seg(SegmentKind::MemoryBlock, text_of_tokens(10))});
  EXPECT_EQ(texts(compiled), (std::vector<std::string>{text_of_tokens(10)}));
}

TEST(ContextCompiler, ReportsATotalOverTheHardLimit) {
  auto config = config_with_budget(100);
  auto sink = std::make_shared<RecordingSink>();
  config.telemetry = sink;
  // A system prompt is pinned, so it stays although its 130 tokens pass the limit of 100. The
  // excess of 30 is reported and nothing is cut.
  const auto compiled = compile(config, "", {seg(SegmentKind::SystemPrompt, text_of_tokens(130))});
  EXPECT_EQ(compiled.segments.size(), 1u);
  // The event is the last one told. std::get throws if another kind stands there, which fails the
  // test.
  const auto& last = std::get<OverHardLimitEvent>(sink->events.back());
  EXPECT_EQ(last.excess_tokens, 30u);
}

TEST(ContextCompiler, FoldsDroppedOlderTurnsIntoTheSummary) {
  // "memory" is estimated at 2 tokens and fits into 5. The older turn needs 20 and is dropped,
  // which gives the summariser something to fold.
  auto config = config_with_budget(5);
  config.summarizer = std::make_shared<HeuristicSummarizer>();
  auto sink = std::make_shared<RecordingSink>();
  config.telemetry = sink;
  AnchoredSummary previous = default_anchored_summary();
  // A start value other than 0 shows that the count goes on from the previous summary: 4 becomes
  // 5.
  previous.update_count = 4;
  const std::string old_turn = text_of_tokens(20);
  const auto compiled =
      compile(config, "",
              {seg(SegmentKind::SystemPrompt, "system"), seg(SegmentKind::MemoryBlock, "memory"),
               seg(SegmentKind::OlderTurn, old_turn, 9), seg(SegmentKind::RecentTurn, "now", 0),
               seg(SegmentKind::UserPrompt, "question")},
              &previous);
  const std::string rendered = "## Current state\n[older_turn] " + old_turn;
  EXPECT_EQ(texts(compiled),
            (std::vector<std::string>{"system", "memory", rendered, "now", "question"}));
  // The recall stands after the memory block and before the recent turn, where the dropped turn
  // was in the input.
  const auto& recall = compiled.segments[2];
  EXPECT_EQ(recall.kind, SegmentKind::AnchoredSummaryRecall);
  EXPECT_EQ(recall.turns_ago, 0u);
  EXPECT_FLOAT_EQ(recall.importance, 1.5f);
  EXPECT_EQ(recall.weight_class, 3);
  EXPECT_EQ(compiled.summary.update_count, 5u);
  // The rendered summary has 106 bytes, so the estimate is 106 / 4 + 1 = 27, well over the budget
  // of 5.
  EXPECT_EQ(compiled.summary.token_estimate, rendered.size() / 4 + 1);
  EXPECT_TRUE(compiled.metrics.summarizer_invoked);
  EXPECT_FALSE(compiled.metrics.summarizer_failed);
  // The summary segment is neither counted nor charged.
  EXPECT_EQ(compiled.metrics.outcomes.size(), 5u);
  // The loop alone would pass if no such event had been told, so the flag makes its absence a
  // failure.
  bool reported = false;
  for (const auto& event : sink->events) {
    if (const auto* ok = std::get_if<SummarizerOkEvent>(&event)) {
      EXPECT_EQ(ok->turns_summarized, 1u);
      EXPECT_EQ(ok->summary_tokens, compiled.summary.token_estimate);
      reported = true;
    }
  }
  EXPECT_TRUE(reported);
}

TEST(ContextCompiler, WithoutASummariserDroppedTurnsVanishAndBlankSummariesStayOut) {
  auto config = config_with_budget(5);
  AnchoredSummary blank = default_anchored_summary();
  // A body of blanks is not content, so the previous summary adds no segment of its own to the
  // result.
  blank.sections[1].body = "  \n ";
  const auto compiled = compile(config, "",
                                {seg(SegmentKind::OlderTurn, text_of_tokens(20), 9),
                                 seg(SegmentKind::UserPrompt, "question")},
                                &blank);
  EXPECT_EQ(texts(compiled), (std::vector<std::string>{"question"}));
  // With no summariser set, the dropped turn leaves no trace in the compiled text, and the metrics
  // report no call.
  EXPECT_FALSE(compiled.metrics.summarizer_invoked);
}

TEST(ContextCompiler, ASummariserFailureStillGivesACompleteCompilation) {
  // The capture must exist before compile runs, or it would miss the warning checked below.
  velmiros::base::LogCapture logs;
  auto config = config_with_budget(5);
  config.summarizer = std::make_shared<FailingSummarizer>();
  auto sink = std::make_shared<RecordingSink>();
  config.telemetry = sink;
  AnchoredSummary previous = default_anchored_summary();
  // The previous summary needs a body here, so that the test can see it survive the failure.
  previous.sections[0].body = "earlier intent";
  const auto compiled = compile(config, "",
                                {seg(SegmentKind::OlderTurn, text_of_tokens(20), 9),
                                 seg(SegmentKind::UserPrompt, "question")},
                                &previous);
  // Invoked and failed are separate marks: a failed call still counts as invoked.
  EXPECT_TRUE(compiled.metrics.summarizer_invoked);
  EXPECT_TRUE(compiled.metrics.summarizer_failed);
  // The earlier summary is still rendered into the context, but the dropped turn is lost from it
  // and the update count does not rise.
  EXPECT_EQ(texts(compiled), (std::vector<std::string>{"## Intent\nearlier intent", "question"}));
  EXPECT_EQ(compiled.summary.update_count, 0u);
  EXPECT_TRUE(logs.contains(velmiros::base::LogLevel::warn,
                            "context_compiler: summarizer failed, degrading to Tier 0"));
  bool reported = false;
  for (const auto& event : sink->events) {
    if (const auto* failed = std::get_if<SummarizerFailedEvent>(&event)) {
      EXPECT_EQ(failed->error_kind, "transport");
      reported = true;
    }
  }
  EXPECT_TRUE(reported);
}

TEST(ContextCompiler, AnEmbedderReranksTheUnpinnedSegmentsBySimilarity) {
  // The estimates are 4 tokens for the zebra text, 12 for the one with filler and 7 for the bare
  // prompt. The filler text cannot fit into 10 at all, and the other two need 11 together.
  auto config = config_with_budget(10);
  const std::string prompt = "summarise the meeting notes";
  // Only one of the two fits. By score the weighty unrelated one wins; by similarity the one
  // whose text equals the prompt (similarity 1) does.
  const std::vector<ContextSegment> segments = {
      seg(SegmentKind::MemoryBlock, "zebra crossing", kNotATurn, 5.0f),
      seg(SegmentKind::MemoryBlock, prompt + " plus filler text", kNotATurn, 0.1f),
      seg(SegmentKind::MemoryBlock, prompt, kNotATurn, 0.1f),
  };
  // The zebra text scores 5.0. The other two share every prompt term but reach just 0.1 + 0.35 =
  // 0.45.
  EXPECT_EQ(texts(compile(config, prompt, segments))[0], "zebra crossing");
  config.embedder = std::make_shared<HashEmbedder>();
  // Equal texts get equal vectors, so the bare prompt ranks first and its 7 tokens leave too
  // little room for the zebra text.
  EXPECT_EQ(texts(compile(config, prompt, segments))[0], prompt);
  // A failing embedder leaves the score order in place.
  config.embedder = std::make_shared<FailingEmbedder>();
  EXPECT_EQ(texts(compile(config, prompt, segments))[0], "zebra crossing");
}

// Prose of `sentences` plain sentences, long enough to be compressed.
std::string prose(int sentences) {
  std::string text;
  for (int i = 0; i < sentences; ++i) {
    // The number makes each sentence different, while the rest of the wording repeats.
    text += "The committee met again on day " + std::to_string(i) +
            " and talked at length about the weather and the garden. ";
  }
  return text;
}

// While every segment fits, the totals are the compilation's whatever the order its ranking
// would give; once one would be dropped (or events are told), only the compilation answers.
TEST(ContextCompiler, TotalsOfSegmentsThatAllFitAreTheCompilationsOwn) {
  enum class Tools { none, summarizer, embedder };
  struct Case {
    // Names the case in the trace of a failed check.
    const char* what;
    std::uint64_t budget;
    Tools tools;
    std::vector<ContextSegment> segments;
    // Says both whether totals are expected and whether compile should keep all segments. The two
    // must agree.
    bool fits;
  };
  const std::string long_prose = prose(40);
  // With a budget of a million nothing is dropped, so the kept tokens are the size of the one
  // segment after compression.
  const auto compressed_tokens = [](const ContextSegment& segment) {
    return compile(config_with_budget(1'000'000), "", {segment}).metrics.kept_tokens;
  };
  const auto memory = seg(SegmentKind::MemoryBlock, long_prose);
  const auto tool = seg(SegmentKind::ToolResult, long_prose, 2);
  // The cases take their budgets from these measured sizes, so they stay exactly on the edge if
  // the compression changes.
  const auto memory_kept = compressed_tokens(memory);
  const auto tool_kept = compressed_tokens(tool);
  // The cases below rely on compression taking something off both texts, more off tool output.
  ASSERT_LT(memory_kept, estimate_tokens_of(long_prose));
  ASSERT_LT(tool_kept, memory_kept);
  // Pinned tokens are not charged here either: the exact case fills 20 with 12 + 8 beside a system
  // prompt of 50. The same 12 + 8 against 19 is one token too many.
  const Case cases[] = {
      {"nothing to fit", 10, Tools::none, {}, true},
      {"pinned only, over the budget",
       10,
       Tools::none,
       {seg(SegmentKind::SystemPrompt, text_of_tokens(50)),
        seg(SegmentKind::RecentTurn, text_of_tokens(20), 1), seg(SegmentKind::UserPrompt, "q")},
       true},
      {"the others fill the budget exactly",
       20,
       Tools::none,
       {seg(SegmentKind::SystemPrompt, text_of_tokens(50)),
        seg(SegmentKind::OlderTurn, text_of_tokens(12), 7),
        seg(SegmentKind::MemoryBlock, text_of_tokens(8))},
       true},
      {"one token over",
       19,
       Tools::none,
       {seg(SegmentKind::OlderTurn, text_of_tokens(12), 7),
        seg(SegmentKind::MemoryBlock, text_of_tokens(8))},
       false},
      {"fits only once compressed",
       memory_kept + tool_kept,
       Tools::none,
       {seg(SegmentKind::SystemPrompt, "system"), memory, tool},
       true},
      {"one token short of the compressed texts",
       memory_kept + tool_kept - 1,
       Tools::none,
       {memory, tool},
       false},
      {"a summariser has nothing to fold",
       1000,
       Tools::summarizer,
       {seg(SegmentKind::OlderTurn, text_of_tokens(30), 9), memory},
       true},
      {"an embedder's order changes nothing",
       1000,
       Tools::embedder,
       {seg(SegmentKind::MemoryBlock, "zebra crossing"), tool,
        seg(SegmentKind::RecentTurn, "older", 8)},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto config = config_with_budget(c.budget);
    if (c.tools == Tools::summarizer) config.summarizer = std::make_shared<HeuristicSummarizer>();
    if (c.tools == Tools::embedder) config.embedder = std::make_shared<HashEmbedder>();
    // Takes no prompt, while the compilation below gets one. That can agree because a prompt
    // affects the ranking, and the ranking does not matter when nothing is dropped.
    const auto totals = totals_when_all_fit(config, c.segments);
    ASSERT_EQ(totals.has_value(), c.fits);
    const auto compiled = compile(config, "the weather", c.segments);
    // Comparing the counts is enough, since no summary segment is added when no turn is folded and
    // there is no previous summary.
    const bool all_kept = compiled.segments.size() == c.segments.size();
    EXPECT_EQ(all_kept, c.fits);
    // When something does not fit there are no totals to compare, and the two checks above are the
    // whole test.
    if (!totals) continue;
    const auto& m = compiled.metrics;
    EXPECT_EQ(totals->tier, m.tier);
    EXPECT_EQ(totals->total_budget, m.total_budget);
    EXPECT_EQ(totals->original_tokens, m.original_tokens);
    EXPECT_EQ(totals->kept_tokens, m.kept_tokens);
    EXPECT_EQ(totals->tokens_saved, m.tokens_saved);
    // Compared exactly, so the totals must compute the percentage in the same way as the
    // compilation.
    EXPECT_EQ(totals->savings_pct, m.savings_pct);
    EXPECT_EQ(totals->summarizer_invoked, m.summarizer_invoked);
    EXPECT_EQ(totals->summarizer_failed, m.summarizer_failed);
    // Outcomes are listed in ranking order, which the totals do not work out, so the list stays
    // empty even when segments were given.
    EXPECT_TRUE(totals->outcomes.empty());
  }
  // Told events come in the ranking's order: the totals leave them to the compilation.
  auto config = config_with_budget(1000);
  config.telemetry = std::make_shared<RecordingSink>();
  EXPECT_FALSE(totals_when_all_fit(config, {seg(SegmentKind::MemoryBlock, "fits")}).has_value());
}

}  // namespace
}  // namespace vesk::context_compiler
