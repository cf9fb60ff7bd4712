// The prompt compressor on representative texts: the budget, text passed through, paragraphs and
// fences kept whole, joined lines, and the sentences each mode must keep.
#include "vesk/compression/prompt_compressor.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::compression {
namespace {

// Runs the compressor on whole prompts and compares the output byte for byte. A text is split into
// prose and fenced code; code is copied and charged to the budget first, and prose sentences then
// compete for what is left, with must-keep sentences exempt from the limit. The early tests cover
// the choice of sentences and the cases where the text comes back unchanged, the later ones the
// joints between pieces and the must-keep rule on its own. The sample texts are shared, so editing
// one changes the expected results of several tests.
constexpr auto kBalanced = EfficientMode::Balanced;
constexpr auto kAggressive = EfficientMode::Aggressive;

// Mixes plain statements, filler openings and one sentence with an error code. The pass-through
// test also cuts its first 316 bytes, so the opening must keep several full sentences.
const std::string kImportReport =
    "Our nightly import job reads customer invoices from the shared drive and loads them into "
    "the reporting database. The import job has been slow for a week and the reporting team "
    "keeps asking about it. I think the slowdown started after the storage migration. The "
    "drive now sits behind a new gateway. Basically, nobody has looked at the gateway logs "
    "yet. The job fails with error 504 after 30 minutes. It is really quite frustrating for "
    "everyone involved. Please find out why the import job is slow and suggest a fix.";

const std::string kWeeklyReport =
    "I think we should move the weekly report to the new dashboard. The report collects sales "
    "figures from every region and mails a summary to the managers. Right now it takes a long "
    "time to build. The managers would like it earlier on Monday mornings. Nobody objected at "
    "the last meeting. We could also add a chart per region. Please draft a plan for the move "
    "and list what could go wrong.";

// Prose on both sides of a fence, with a duration in the middle and a link in the last sentence:
// the two modes treat the duration differently and the link alike.
const std::string kCodeReview =
    "Please review this function and tell me why it is slow. It runs once per request and the "
    "service handles a lot of requests. Here it is:\n```python\ndef total(rows):\n    s = 0\n"
    "    for r in rows:\n        s += r.amount\n    return s\n```\nThe rows come from the "
    "orders table. Each call takes about 120 ms on a warm cache. The table has two million rows. "
    "We never profiled it properly. It used to be fine last year. Docs are at "
    "https://example.com/orders for reference.";

// The fenced block of the review text without the line breaks around it. It must stay identical to
// the block above, because the expected results are assembled from it.
const std::string kCode =
    "```python\ndef total(rows):\n    s = 0\n    for r in rows:\n        s += r.amount\n    "
    "return s\n```";

TEST(PromptCompressor, RepresentativeTextsKeepTheirBestSentencesWithinTheBudget) {
  struct Case {
    const std::string& text;
    EfficientMode mode;
    std::string expected;
  };
  // Sentences lose their final period when the text is split and are joined again with ". ". A
  // result that ends with a middle sentence therefore has no period, while the last sentence of
  // the source keeps its own.
  const Case cases[] = {
      {kImportReport, kBalanced,
       "Our nightly import job reads customer invoices from the shared drive and loads them into "
       "the reporting database. The import job has been slow for a week and the reporting team "
       "keeps asking about it. The job fails with error 504 after 30 minutes"},
      // The error sentence is kept past the budget; the second sentence no longer fits.
      {kImportReport, kAggressive,
       "Our nightly import job reads customer invoices from the shared drive and loads them into "
       "the reporting database. The job fails with error 504 after 30 minutes"},
      // A later, shorter sentence still fits after a longer one was skipped; the leading
      // filler goes and the next word is capitalised.
      {kWeeklyReport, kBalanced,
       "We should move the weekly report to the new dashboard. The report collects sales figures "
       "from every region and mails a summary to the managers. We could also add a chart per "
       "region"},
      {kWeeklyReport, kAggressive,
       "We should move the weekly report to the new dashboard. Please draft a plan for the move "
       "and list what could go wrong."},
      // Code is paid first and kept whole; a duration and a link survive in Balanced mode.
      {kCodeReview, kBalanced,
       "Please review this function and tell me why it is slow. It runs once per request and the "
       "service handles a lot of requests. Here it is:\n\n" +
           kCode +
           "\n\nEach call takes about 120 ms on a warm cache. Docs are at "
           "https://example.com/orders for reference."},
      // Aggressive mode only rates the duration higher; the sentence opening "It " is weak.
      {kCodeReview, kAggressive,
       "Please review this function and tell me why it is slow\n\n" + kCode +
           "\n\nDocs are at https://example.com/orders for reference."},
  };
  for (const auto& c : cases) {
    const auto result = prompt_compressor(c.text, c.mode);
    EXPECT_EQ(result.text, c.expected) << efficient_mode_name(c.mode);
    // Both counts are estimates from the byte length with integer division, plus one, so even an
    // empty text counts as one token.
    EXPECT_EQ(result.original_tokens, c.text.size() / 4 + 1);
    EXPECT_EQ(result.compressed_tokens, c.expected.size() / 4 + 1);
  }
}

TEST(PromptCompressor, PassesTextThroughWhenThereIsNothingToGain) {
  // 315 bytes, one below the shortest length that is compressed.
  const std::string floor_minus_one(315, 'a');
  // Well above the length floor, so it is the lack of prose that makes the compressor return it
  // unchanged.
  const std::string code_only = "```\n" + std::string(400, 'x') + "\n```";
  // A fence that is never closed counts as code up to the end of the text, which leaves no prose
  // here either.
  const std::string unclosed = "```\n" + std::string(400, 'x');
  // Two sentences of prose do not count as enough to choose from.
  const std::string two_sentences = std::string(200, 'a') + ". " + std::string(200, 'b');
  struct Case {
    std::string text;
    EfficientMode mode;
  };
  const Case cases[] = {{kImportReport, EfficientMode::Off},
                        {floor_minus_one, kBalanced},
                        {floor_minus_one, kAggressive},
                        {code_only, kAggressive},
                        {unclosed, kBalanced},
                        {two_sentences, kAggressive}};
  for (const auto& c : cases) {
    const auto result = prompt_compressor(c.text, c.mode);
    EXPECT_EQ(result.text, c.text);
    // Equal counts are how a caller sees that nothing was gained.
    EXPECT_EQ(result.original_tokens, result.compressed_tokens);
  }
  // 316 bytes is the first length that is compressed.
  const std::string at_floor = kImportReport.substr(0, 316);
  // The cut falls inside a sentence but leaves more than two to choose from, so length is the only
  // condition being tested.
  EXPECT_LT(prompt_compressor(at_floor, kAggressive).text.size(), at_floor.size());
}

TEST(PromptCompressor, ShortParagraphsAndUnclosedFencesStayWhole) {
  // Two sentences, yet copied as one piece, including its period and line break.
  const std::string short_paragraph = "Keep this line. And this one.";
  const std::string tail = "\n```sh\nmake test\n# never closed";
  // Four pieces in a row: short prose, closed fence, long prose, unclosed fence. Only the long
  // prose can shrink, which is what makes the final token comparison hold.
  const std::string text = short_paragraph + "\n```\ncode\n```\n" + kWeeklyReport + tail;
  const auto result = prompt_compressor(text, kAggressive);
  // A piece copied unchanged keeps its own line break before the fence.
  EXPECT_TRUE(result.text.starts_with(short_paragraph + "\n\n\n```\ncode\n```\n\n")) << result.text;
  // The line break before the opening fence belongs to the prose piece, so the unclosed piece
  // starts at the backticks and the first character of tail is left out.
  EXPECT_TRUE(result.text.ends_with(tail.substr(1))) << result.text;
  EXPECT_LT(result.compressed_tokens, result.original_tokens);
}

TEST(PromptCompressor, LinesOfOneParagraphAreJoinedAsSentences) {
  // No line ends in a period, so the line breaks alone separate the sentences. The three long
  // lines at the end do not make it into the result.
  const std::string text =
      "Checklist for the release:\nBuild the installer\nRun the smoke tests\nUpload the "
      "artefacts\nTell the support team\nUpdate the changelog with the new features and the "
      "fixed bugs from this sprint\nArchive the old installers on the file server so that "
      "nobody downloads them by accident\nClose the milestone in the tracker once everything "
      "above is done and checked by a second person";
  // Each line break becomes ". ", even after a colon, which gives "release:." in the result.
  EXPECT_EQ(prompt_compressor(text, kAggressive).text,
            "Checklist for the release:. Build the installer. Run the smoke tests. Upload the "
            "artefacts. Tell the support team");
}

TEST(PromptCompressor, ProseAfterTheBudgetIsSpentKeepsOnlyMustKeepSentences) {
  // The code blocks use up the whole target, so every later prose piece has a budget of 0.
  const std::string code = "```\n" + std::string(1200, 'x') + "\n```\n";
  // Four sentences, enough for the compressor to choose among them, with the error in the third,
  // so it is not kept merely for standing first or last.
  const std::string with_error =
      "First plain sentence here. Second plain sentence here. The "
      "build failed with an error. Fourth plain sentence here.";
  const std::string without = "Alpha sentence one. Beta sentence two. Gamma sentence three.";
  // The line break after the closing fence is not part of the code piece, hence the size minus
  // one; pieces are then joined by a blank line.
  EXPECT_EQ(prompt_compressor(code + with_error, kBalanced).text,
            code.substr(0, code.size() - 1) + "\n\nThe build failed with an error");
  // A prose piece from which nothing is kept disappears together with its separator, so the output
  // ends at the closing fence.
  EXPECT_EQ(prompt_compressor(code + without, kBalanced).text, code.substr(0, code.size() - 1));
}

TEST(PromptCompressor, MustKeepSentencesByMode) {
  struct Case {
    std::string_view sentence;
    bool balanced;
    bool aggressive;
  };
  // Errors, links, code-like tokens and file names hold in both modes. Durations, sizes and
  // headings hold in Balanced mode only, which is why the 120 ms sentence of the review text is
  // missing from its aggressive result.
  const Case cases[] = {
      {"The request ended with an ERROR", true, true},
      {"See https://example.com for details", true, true},
      {"Edge a -> b and std::vector", true, true},
      {"Open the flow in main.vesk", true, true},
      {"It took 30 ms to answer", true, false},
      {"The file is 20 kb large", true, false},
      {"## Heading", true, false},
      {"Nothing special in this sentence", false, false},
      {"We will RESTART it tomorrow", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_must_keep_sentence(c.sentence, kBalanced), c.balanced) << c.sentence;
    EXPECT_EQ(is_must_keep_sentence(c.sentence, kAggressive), c.aggressive) << c.sentence;
  }
  EXPECT_TRUE(has_technical_marker("Read the VelmirOS MANIFEST"));
  EXPECT_FALSE(has_technical_marker("plain words"));
}

}  // namespace
}  // namespace vesk::compression
