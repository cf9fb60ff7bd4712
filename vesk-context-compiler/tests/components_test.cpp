// The context compiler's parts: the heuristic scorer, the anchored summary, the heuristic
// summariser, the hash embedder's digests and vectors, batches and cosine similarity.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numeric>
#include <string>
#include <unordered_set>

#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "vesk/context_compiler/anchored_summary.hpp"
#include "vesk/context_compiler/embedder.hpp"
#include "vesk/context_compiler/segment_scorer.hpp"
#include "vesk/context_compiler/summarizer.hpp"

namespace vesk::context_compiler {
namespace {

// The default kNotATurn stands for a segment with no place in the conversation, which the scorer
// gives a recency of 1. Importance and weight class keep their defaults unless a test sets them
// afterwards.
ContextSegment segment(SegmentKind kind, std::string text, std::uint32_t turns_ago = kNotATurn) {
  return ContextSegment{.text = std::move(text), .turns_ago = turns_ago, .kind = kind};
}

TEST(HeuristicScorer, PromptsAreNeverDroppedAndOthersWeighRecencyAndWeights) {
  const HeuristicScorer scorer(0.35f, 0.9f);
  EXPECT_EQ(scorer.score(segment(SegmentKind::SystemPrompt, ""), "anything", nullptr), kNeverDrop);
  EXPECT_EQ(scorer.score(segment(SegmentKind::UserPrompt, "x"), "", nullptr), kNeverDrop);

  // With a prompt that has no terms the score is the base alone.
  EXPECT_FLOAT_EQ(scorer.score(segment(SegmentKind::OlderTurn, "text", 2), "a b", nullptr), 0.81f);
  // The segment carries no turn number, so no power of 0.9 is applied and the base stays 1.0.
  EXPECT_FLOAT_EQ(scorer.score(segment(SegmentKind::MemoryBlock, "text"), "", nullptr), 1.0f);

  // Recency is 0.9^0 = 1, so an importance of 2.0 and an expected score of 1.0 pin the factor of
  // weight class 1 at 0.5.
  auto weighted = segment(SegmentKind::OlderTurn, "text", 0);
  weighted.importance = 2.0f;
  weighted.weight_class = 1;
  EXPECT_FLOAT_EQ(scorer.score(weighted, "", nullptr), 1.0f);
  const ScoringSignal doubtful{0.4f};
  const ScoringSignal sure{0.5f};
  // A signal of 0.4 brings 1.0 down to 0.85 while 0.5 leaves it alone, so the threshold lies above
  // 0.4 and no higher than 0.5.
  EXPECT_FLOAT_EQ(scorer.score(weighted, "", &doubtful), 0.85f);
  EXPECT_FLOAT_EQ(scorer.score(weighted, "", &sure), 1.0f);
}

TEST(HeuristicScorer, RecencyIsThePowerOfTheBaseForEveryBaseAndTurn) {
  // Bases one after another on the same thread (the kept powers of one must not serve the next,
  // -0 and 0 included), turns on both sides of those kept, each asked twice.
  const float bases[] = {0.9f, 0.5f, 0.9f, 0.0f, -0.0f, 1.0f, -0.5f, 1.5f, std::nanf("")};
  const std::uint32_t turns[] = {0, 1, 2, 3, 7, 31, 62, 63, 64, 65, 200, 100'000};
  for (const float base : bases) {
    const HeuristicScorer scorer(0.35f, base);
    for (int pass = 0; pass < 2; ++pass) {
      for (const std::uint32_t turn : turns) {
        // The power is taken in double and rounded to float once at the end. Multiplying floats
        // step by step could round differently and fail the bit comparison below.
        const float expected = static_cast<float>(std::pow(base, static_cast<double>(turn)));
        const float scored =
            scorer.score(segment(SegmentKind::OlderTurn, "text", turn), "", nullptr);
        // The base alone: importance 1, weight class 0, no signal, no terms.
        if (std::isnan(expected)) {
          // NaN equals nothing, itself included, so it needs its own check. A NaN base at turn 0
          // still takes the other branch, since pow(NaN, 0) is 1.
          EXPECT_TRUE(std::isnan(scored)) << base << "^" << turn;
        } else {
          // Comparing bits tells -0 from 0, which a float comparison calls equal: a base of -0
          // gives -0 at turn 1 and +0 at turn 2.
          EXPECT_EQ(std::bit_cast<std::uint32_t>(scored), std::bit_cast<std::uint32_t>(expected))
              << base << "^" << turn << " = " << expected << ", scored " << scored;
        }
      }
    }
  }
}

TEST(HeuristicScorer, SharedTermsAndToolNamesRaiseTheScore) {
  const HeuristicScorer scorer(0.35f, 0.9f);
  // Prompt terms: deploy, the, service (two-letter words are no terms); two of three shared.
  const auto turn = segment(SegmentKind::OlderTurn, "We DEPLOY the thing", 0);
  // "to" and "us" are too short to count, so the divisor is 3 and the score is 2/3 * 0.35 + 1.0,
  // about 1.233. DEPLOY matches because case is ignored.
  EXPECT_FLOAT_EQ(scorer.score(turn, "deploy the service to us", nullptr), 2.0f / 3 * 0.35f + 1.0f);

  // The text shares no term with the prompt, so the extra 0.5 over the base of 1.0 comes from the
  // tool name alone, matched without regard to case.
  auto result = segment(SegmentKind::ToolResult, "no shared words");
  result.tool_name = "Web_Fetch";
  EXPECT_FLOAT_EQ(scorer.score(result, "please web_fetch it", nullptr), 1.5f);
  // An empty prompt has no terms, so there is no bonus either.
  EXPECT_FLOAT_EQ(scorer.score(result, "", nullptr), 1.0f);
}

// The score with the shared terms counted from a set of every word of the segment, as the
// scorer counted them before it compared the words as it met them.
float score_from_word_sets(const ContextSegment& segment, std::string_view prompt) {
  // Gives the distinct words of three or more bytes in ASCII lower case. The length is counted in
  // bytes, and letters outside ASCII keep their case, so "Ünïcode" and "ünïcode" stay different
  // terms.
  const auto words = [](std::string_view text) {
    std::unordered_set<std::string> terms;
    for (auto part : velmiros::text::split_at_non_word(text)) {
      if (part.size() >= 3) terms.insert(velmiros::text::to_ascii_lower(part));
    }
    return terms;
  };
  // The 0.9 here and the 0.35 below repeat the arguments of the scorer in the next test and must
  // change together with them. Tool names and signals have no part in this formula, so it fits
  // segments without either.
  const float base =
      (segment.turns_ago == kNotATurn
           ? 1.0f
           : static_cast<float>(std::pow(0.9f, static_cast<double>(segment.turns_ago)))) *
      segment.importance * weight_class_factor(segment.weight_class);
  const auto prompt_terms = words(prompt);
  // Returning here also keeps the division below from becoming 0 / 0.
  if (prompt_terms.empty()) return base;
  const auto segment_terms = words(segment.text);
  std::size_t shared = 0;
  // Counts over the prompt's distinct terms, so repeats on either side add nothing. For "deploy
  // deploy deploy the" against "the end" there are two terms and one is shared, giving a bonus of
  // 1/2 * 0.35.
  for (const auto& term : prompt_terms) shared += segment_terms.contains(term) ? 1 : 0;
  // The test asks for exact equality, so the order of the float operations matters: divide,
  // multiply by 0.35, then add the base.
  return static_cast<float>(shared) / static_cast<float>(prompt_terms.size()) * 0.35f + base;
}

TEST(HeuristicScorer, SharedTermsCountAsFromSetsOfAllWords) {
  const HeuristicScorer scorer(0.35f, 0.9f);
  const std::string many_terms =
      "alpha beta gamma delta epsilon zeta theta iota kappa lambda omicron sigma";
  std::string long_prompt;  // past what a thread keeps of the last prompt
  for (int i = 0; i < 800; ++i) long_prompt += "term" + std::to_string(i) + " ";
  struct Case {
    // Some cases point into many_terms and long_prompt, so both strings must be complete before
    // the table is built and stay unchanged while it is used.
    const char* prompt;
    std::string text;
  };
  const Case cases[] = {
      {"ping", "User asked: ping\nI responded: pong"},
      {"ping", "no match here"},
      {"Deploy the SERVICE", "we deploy, deploy and DEPLOY the service-mesh service"},
      {"deploy deploy deploy the", "the end"},
      {"to be or not", "short words only: to be or"},
      {"snake_case kebab-case", "snake_case and kebab-case and kebab case"},
      {"ünïcode café", "Ünïcode CAFÉ café ünïcode"},
      {"tide high harbour", "The TIDE is high at the harbour; tide, tide"},
      {"", "anything at all"},
      {"one two three four five six seven eight", "eight seven six five four three two one"},
      {"one two three four five six seven eight nine",
       "nine eight seven six five four three two one"},
      {many_terms.c_str(), "Gamma rays, the Lambda calculus and a SIGMA of kappa"},
      {many_terms.c_str(), many_terms + " " + many_terms},
      {many_terms.c_str(), ""},
      {"words\twith\ntabs and lines", "tabs\nlines\twords"},
      {long_prompt.c_str(), "term7 and term799, not term5000"},
      {long_prompt.c_str(), ""},
      {"ping", "ping again, after a long prompt"},
  };
  // The order of the cases matters: the same scorer sees equal prompts in a row, then different
  // ones, and the closing "ping" checks that nothing of the long prompt lingers.
  for (const auto& c : cases) {
    for (const std::uint32_t turns_ago : {0u, 3u, kNotATurn}) {
      auto turn = segment(SegmentKind::OlderTurn, c.text, turns_ago);
      // The remainder keeps the weight class between 0 and 3, so the base changes along with the
      // turn number.
      turn.weight_class = static_cast<std::uint8_t>(turns_ago % 4);
      EXPECT_EQ(scorer.score(turn, c.prompt, nullptr), score_from_word_sets(turn, c.prompt))
          << c.prompt << " | " << c.text << " | " << turns_ago;
    }
  }
}

// Default sections start with empty bodies, which render to nothing. Bodies are trimmed, one of
// blanks alone is left out with its heading, and a blank line separates the remaining sections.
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
  // Stops the test before the result is dereferenced, which is undefined for an expected that
  // holds an error.
  ASSERT_TRUE(summary);
  const std::string rendered = "## Current state\n[older_turn] first\n\n[older_turn] second";
  EXPECT_EQ(render_summary(*summary), rendered);
  // The rendered text has 56 bytes, so the estimate is 56 / 4 + 1 = 15. The headings and the kind
  // labels count too.
  EXPECT_EQ(summary->token_estimate, rendered.size() / 4 + 1);
  // The summariser leaves the count alone. compile raises it after a successful fold.
  EXPECT_EQ(summary->update_count, 0u);

  AnchoredSummary previous = default_anchored_summary();
  previous.sections[0].body = "keep";
  // The intent comes through from the previous summary, and the new turn goes into the current
  // state.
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
  // The \xff must end the literal, because a hex digit right after it would be read as part of the
  // escape.
  EXPECT_EQ(siphash13("hello\xff"), 16156531084128653017ULL);
  EXPECT_EQ(siphash13("The quick brown fox\xff"), 12195402210773593042ULL);
}

TEST(HashEmbedder, GivesTheSameUnitVectorForTheSameText) {
  const HashEmbedder embedder;
  const auto a = embedder.embed("hello");
  ASSERT_TRUE(a);
  // A 64-bit digest split into 4-bit groups gives 16 components.
  ASSERT_EQ(a->size(), 16u);
  EXPECT_EQ(*a, *embedder.embed("hello"));
  // The 0.0f start value makes the sum a float; an integer 0 would cut off the fraction at each
  // step.
  const float norm = std::sqrt(std::inner_product(a->begin(), a->end(), a->begin(), 0.0f));
  EXPECT_NEAR(norm, 1.0f, 1e-6);
  // The components are the 4-bit groups of the digest of "hello" + 0xFF, least significant first.
  const std::uint64_t digest = siphash13("hello\xff");
  // Dividing one component by another cancels the scaling to unit length, so the raw groups can be
  // compared. This needs a second group that is not zero.
  EXPECT_NEAR((*a)[0] / (*a)[1], static_cast<float>(digest & 0xF) / ((digest >> 4) & 0xF), 1e-5);
  EXPECT_NE(*a, *embedder.embed("hellp"));
}

// A batch embeds each text in order and stops at the first failure.
TEST(Embedder, ABatchStopsAtTheFirstFailure) {
  // Overrides embed alone, so embed_batch is the base class's own. The record is mutable because
  // embed is const.
  struct Counting final : Embedder {
    mutable std::vector<std::string> asked;
    std::expected<std::vector<float>, EmbedderError> embed(std::string_view text) const override {
      asked.emplace_back(text);
      if (text == "bad") return std::unexpected(EmbedderError::failed("no vector for bad"));
      return std::vector<float>{static_cast<float>(text.size())};
    }
  };
  const Counting embedder;
  const std::vector<std::string> texts = {"a", "bad", "ccc"};
  EXPECT_EQ(embedder.embed_batch(texts).error(), EmbedderError::failed("no vector for bad"));
  // "ccc" was not asked for after the failure. This check must come before the next batch, which
  // adds to the same record.
  EXPECT_EQ(embedder.asked, (std::vector<std::string>{"a", "bad"}));
  const std::vector<std::string> good = {"a", "ccc"};
  EXPECT_EQ(*embedder.embed_batch(good), (std::vector<std::vector<float>>{{1.0f}, {3.0f}}));
  // An empty batch is a success with no vectors, not an error.
  EXPECT_TRUE(embedder.embed_batch({})->empty());
}

TEST(CosineSimilarity, OfVectorsOfEqualAndUnequalLength) {
  const std::vector<float> x = {1, 0};
  const std::vector<float> y = {0, 2};
  const std::vector<float> zero = {0, 0};
  const std::vector<float> longer = {1, 0, 0};
  EXPECT_FLOAT_EQ(cosine_similarity(x, x), 1.0f);
  EXPECT_FLOAT_EQ(cosine_similarity(x, y), 0.0f);
  // A zero vector has no direction, and dividing by its length would give NaN, so the result is
  // fixed at 0.
  EXPECT_FLOAT_EQ(cosine_similarity(x, zero), 0.0f);
  // Different lengths give 0 too. Comparing just the two shared components would have given 1.
  EXPECT_FLOAT_EQ(cosine_similarity(x, longer), 0.0f);
}

}  // namespace
}  // namespace vesk::context_compiler
