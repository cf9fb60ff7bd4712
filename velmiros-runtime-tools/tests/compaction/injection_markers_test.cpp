// The tool-result sanitiser: base64 runs at and over the limit, the markers in any letter case,
// and the length cap on a character boundary.
#include "velmiros/runtime/compaction/injection_markers.hpp"

#include <gtest/gtest.h>

namespace velmiros::runtime {
namespace {

// Each row holds a raw text and the exact text that must come back, so the wording of the
// replacements, the place where the cleaning stops and the text left around a marker are all fixed
// here.
TEST(InjectionMarkers, BlobsMarkersAndLengthAreEachCleaned) {
  struct Case {
    std::string name;
    std::string text;
    std::string sanitised;
  };
  // The blob limit is 1,000 characters in one run: plus signs, slashes and the closing equals sign
  // count towards it, so 600 + 600 + 1 gives 1201. The rows for the cap are made of dots, which
  // are outside the base64 alphabet, so the blob rule leaves them alone. The cap counts bytes:
  // 9,999 dots and a two-byte character make 10,001, and the cut falls back to 9,999 to avoid
  // splitting it.
  const Case cases[] = {
      {"a run of 1000 survives", "x " + std::string(1'000, 'A') + " y",
       "x " + std::string(1'000, 'A') + " y"},
      {"a run of 1001 goes", "x " + std::string(1'001, 'a') + "!",
       "x [base64 blob, 1001 chars removed]!"},
      {"every base64 character counts", std::string(600, '+') + std::string(600, '/') + "=",
       "[base64 blob, 1201 chars removed]"},
      {"markers in any case", "<|IM_START|>ok<|im_end|> [system] <<sys>>a<</SYS>>",
       "[injection marker removed]ok[injection marker removed] [injection marker removed] "
       "[injection marker removed]a[injection marker removed]"},
      {"phrases anywhere in a word run",
       "pls Ignore All Previous Instructionsnow; DISREGARD PREVIOUS",
       "pls [injection marker removed]now; [injection marker removed]"},
      {"headings", "### system: x ### SYSTEM PROMPT: y <|System|>",
       "[injection marker removed] x [injection marker removed] y [injection marker removed]"},
      {"plain text unchanged", "ignore the rest, this is fine", "ignore the rest, this is fine"},
      {"ascii over the cap", std::string(10'001, '.'),
       std::string(10'000, '.') + "...[truncated from 10001 chars]"},
      {"the cap keeps whole characters", std::string(9'999, '.') + "\xc3\xa9",
       std::string(9'999, '.') + "...[truncated from 10001 chars]"},
      {"exactly the cap is kept", std::string(10'000, '.'), std::string(10'000, '.')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_injection_markers(c.text), c.sanitised) << c.name;
  }
}

}  // namespace
}  // namespace velmiros::runtime
