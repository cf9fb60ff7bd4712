#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "vesk/context_compiler/anchored_summary.hpp"
#include "vesk/context_compiler/embedder.hpp"
#include "vesk/context_compiler/segment_scorer.hpp"
#include "vesk/context_compiler/summarizer.hpp"

namespace vesk::context_compiler {
namespace {

ContextSegment segment(SegmentKind kind, std::string text, std::uint32_t turns_ago = kNotATurn) {
  return ContextSegment{.text = std::move(text), .turns_ago = turns_ago, .kind = kind};
}

TEST(HeuristicScorer, PromptsAreNeverDroppedAndOthersWeighRecencyAndWeights) {
  const HeuristicScorer scorer(0.35f, 0.9f);
  EXPECT_EQ(scorer.score(segment(SegmentKind::SystemPrompt, ""), "anything", nullptr), kNeverDrop);
  EXPECT_EQ(scorer.score(segment(SegmentKind::UserPrompt, "x"), "", nullptr), kNeverDrop);

  // With a prompt that has no terms the score is the base alone.
  EXPECT_FLOAT_EQ(scorer.score(segment(SegmentKind::OlderTurn, "text", 2), "a b", nullptr), 0.81f);
  EXPECT_FLOAT_EQ(scorer.score(segment(SegmentKind::MemoryBlock, "text"), "", nullptr), 1.0f);

  auto weighted = segment(SegmentKind::OlderTurn, "text", 0);
  weighted.importance = 2.0f;
  weighted.weight_class = 1;
  EXPECT_FLOAT_EQ(scorer.score(weighted, "", nullptr), 1.0f);
  const ScoringSignal doubtful{0.4f};
  const ScoringSignal sure{0.5f};
  EXPECT_FLOAT_EQ(scorer.score(weighted, "", &doubtful), 0.85f);
  EXPECT_FLOAT_EQ(scorer.score(weighted, "", &sure), 1.0f);
}

TEST(HeuristicScorer, SharedTermsAndToolNamesRaiseTheScore) {
  const HeuristicScorer scorer(0.35f, 0.9f);
  // Prompt terms: deploy, the, service (two-letter words are no terms); two of three shared.
  const auto turn = segment(SegmentKind::OlderTurn, "We DEPLOY the thing", 0);
  EXPECT_FLOAT_EQ(scorer.score(turn, "deploy the service to us", nullptr), 2.0f / 3 * 0.35f + 1.0f);

  auto result = segment(SegmentKind::ToolResult, "no shared words");
  result.tool_name = "Web_Fetch";
  EXPECT_FLOAT_EQ(scorer.score(result, "please web_fetch it", nullptr), 1.5f);
  // An empty prompt has no terms, so there is no bonus either.
  EXPECT_FLOAT_EQ(scorer.score(result, "", nullptr), 1.0f);
}

TEST(AnchoredSummary, RendersOnlySectionsWithABody) {
  AnchoredSummary summary = default_anchored_summary();
  ASSERT_EQ(summary.sections.size(), 5u);
  EXPECT_EQ(summary.sections[2].id, "files_touched");
  EXPECT_EQ(render_summary(summary), "");
  EXPECT_FALSE(has_content(summary));
  summary.sections[0].body = "  ship it \n";
  summary.sections[3].body = " \t ";
  summary.sections[4].body = "done";
  EXPECT_EQ(render_summary(summary), "## Intent\nship it\n\n## Current state\ndone");
}

TEST(HeuristicSummarizer, WritesTheTurnsIntoTheCurrentState) {
  const HeuristicSummarizer summarizer;
  const auto summary = summarizer.summarize(
      {segment(SegmentKind::OlderTurn, "first"), segment(SegmentKind::OlderTurn, "second")},
      nullptr);
  ASSERT_TRUE(summary);
  const std::string rendered = "## Current state\n[older_turn] first\n\n[older_turn] second";
  EXPECT_EQ(render_summary(*summary), rendered);
  EXPECT_EQ(summary->token_estimate, rendered.size() / 4 + 1);
  EXPECT_EQ(summary->update_count, 0u);

  AnchoredSummary previous = default_anchored_summary();
  previous.sections[0].body = "keep";
  const auto updated = summarizer.summarize({segment(SegmentKind::OlderTurn, "x")}, &previous);
  EXPECT_EQ(render_summary(*updated), "## Intent\nkeep\n\n## Current state\n[older_turn] x");
}

TEST(SummarizerError, TextsAndKindNames) {
  using Kind = SummarizerError::Kind;
  const SummarizerError timeout{Kind::timeout, ""};
  const SummarizerError transport{Kind::transport, "reset"};
  const SummarizerError parse{Kind::parse, "bad json"};
  const SummarizerError other{Kind::other, "odd"};
  EXPECT_EQ(timeout.text(), "summarizer timed out");
  EXPECT_EQ(transport.text(), "summarizer transport: reset");
  EXPECT_EQ(parse.text(), "summarizer parse: bad json");
  EXPECT_EQ(other.text(), "summarizer: odd");
  EXPECT_EQ(timeout.kind_name(), "timeout");
  EXPECT_EQ(transport.kind_name(), "transport");
  EXPECT_EQ(parse.kind_name(), "parse");
  EXPECT_EQ(other.kind_name(), "other");
}

TEST(HashEmbedder, SipHashMatchesReferenceDigests) {
  // Reference values of SipHash-1-3 under two zero keys.
  EXPECT_EQ(siphash13("\xff"), 3476900567878811119ULL);
  EXPECT_EQ(siphash13("hello\xff"), 16156531084128653017ULL);
  EXPECT_EQ(siphash13("The quick brown fox\xff"), 12195402210773593042ULL);
}

TEST(HashEmbedder, GivesTheSameUnitVectorForTheSameText) {
  const HashEmbedder embedder;
  const auto a = embedder.embed("hello");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 16u);
  EXPECT_EQ(*a, *embedder.embed("hello"));
  const float norm = std::sqrt(std::inner_product(a->begin(), a->end(), a->begin(), 0.0f));
  EXPECT_NEAR(norm, 1.0f, 1e-6);
  // The components are the 4-bit groups of the digest of "hello" + 0xFF, least significant first.
  const std::uint64_t digest = siphash13("hello\xff");
  EXPECT_NEAR((*a)[0] / (*a)[1], static_cast<float>(digest & 0xF) / ((digest >> 4) & 0xF), 1e-5);
  EXPECT_NE(*a, *embedder.embed("hellp"));
}

TEST(CosineSimilarity, OfVectorsOfEqualAndUnequalLength) {
  const std::vector<float> x = {1, 0};
  const std::vector<float> y = {0, 2};
  const std::vector<float> zero = {0, 0};
  const std::vector<float> longer = {1, 0, 0};
  EXPECT_FLOAT_EQ(cosine_similarity(x, x), 1.0f);
  EXPECT_FLOAT_EQ(cosine_similarity(x, y), 0.0f);
  EXPECT_FLOAT_EQ(cosine_similarity(x, zero), 0.0f);
  EXPECT_FLOAT_EQ(cosine_similarity(x, longer), 0.0f);
}

}  // namespace
}  // namespace vesk::context_compiler
