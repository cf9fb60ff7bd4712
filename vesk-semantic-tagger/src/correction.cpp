// The correction detector: a user telling the assistant to stop doing something, found by cue
// phrases, six patterns and a small classification of the phrase the patterns capture.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <unicode/uchar.h>

#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "vesk/tagger/semantic_tagger.hpp"

namespace vesk::tagger {

namespace {

// Turns a complaint about the assistant's behaviour into at most one tag. A cheap search for cue
// phrases in the lower-cased text comes first, and text without a cue never reaches the regular
// expressions. The patterns are then tried in order on the original text; a captured phrase is
// cleaned, and the first one that survives is classified by the words it holds. The compiled
// patterns are shared by the whole process, while the data of each match belongs to its call.
constexpr float kCorrectionConfidence = 0.85f;
// Counted in bytes after trimming and stripping end marks, so a three-letter ASCII phrase is
// dropped and a four-letter one passes on to the other checks.
constexpr std::size_t kMinPhraseBytes = 4;

// Written in lower case because they are searched for in the lowered text, anywhere in it; a new
// cue in upper case would never match.
constexpr std::array<std::string_view, 12> kCuePhrases = {
    "don't do that",   "don't use",   "stop doing",  "you keep",
    "i told you",      "i said",      "please stop", "i asked you not to",
    "why do you keep", "stop saying", "quit doing",  "i don't want you to"};

// Whole messages that command something without saying what. They are compared exactly, which is
// why the form with a full stop has its own entry; "i said so" has to be here because it contains
// the cue "i said".
constexpr std::array<std::string_view, 5> kBareCommands = {"stop", "don't", "i said so",
                                                           "don't do that", "don't do that."};

// ASCII case folding, ASCII \s and \b: the patterns work on UTF-8 characters without Unicode
// properties.
constexpr std::array<std::string_view, 6> kPatterns = {
    R"((?i)\bstop\s+([a-z][a-z]+ing)\b)",
    R"((?i)\byou\s+keep\s+([a-z][a-z]+ing(?:\s+[a-z][a-z]+){0,4})\b)",
    R"((?i)\bi\s+told\s+you\s+not\s+to\s+([a-z][^\n.!?]{1,48}))",
    R"((?i)\bi\s+asked\s+you\s+not\s+to\s+([a-z][^\n.!?]{1,48}))",
    "(?i)\\bi\\s+don['\u2019]?t\\s+want\\s+you\\s+to\\s+([a-z][^\\n.!?]{1,48})",
    "(?i)\\bdon['\u2019]?t\\s+([a-z][a-z0-9]*(?:\\s+[a-z][a-z0-9]*){0,8})\\b",
};

struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using Code = std::unique_ptr<pcre2_code, CodeFree>;

// Compiled once for the process; read only afterwards.
const std::array<Code, 6>& correction_patterns() {
  // Initialising a local static is thread-safe, so concurrent first calls compile the patterns
  // once.
  static const std::array<Code, 6> patterns = [] {
    std::array<Code, 6> compiled;
    for (std::size_t i = 0; i < kPatterns.size(); ++i) {
      int error = 0;
      PCRE2_SIZE offset = 0;
      // The length is passed, so the pattern need not end in a zero byte. PCRE2_MATCH_INVALID_UTF
      // lets a text with broken UTF-8 be searched around the bad bytes instead of failing the
      // match.
      compiled[i].reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPatterns[i].data()),
                                      kPatterns[i].size(), PCRE2_UTF | PCRE2_MATCH_INVALID_UTF,
                                      &error, &offset, nullptr));
      // The patterns are constants: one that does not compile is a fault of this file.
      if (!compiled[i]) std::abort();
    }
    return compiled;
  }();
  return patterns;
}

// Returns group 1 of the first match only; later matches of the same pattern in the text are not
// looked at.
std::optional<std::string> first_capture(const pcre2_code* code, std::string_view text) {
  struct DataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
  };
  std::unique_ptr<pcre2_match_data, DataFree> data(
      pcre2_match_data_create_from_pattern(code, nullptr));
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                             data.get(), nullptr);
  // The result is one more than the highest group that was set, or negative for no match or an
  // error, so 2 is the least that includes group 1.
  if (rc < 2) return std::nullopt;
  // Pairs of byte offsets: entries 0 and 1 are the whole match, 2 and 3 are group 1. For "stop
  // shouting" they are 5 and 13, which cuts out "shouting".
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  if (ovector[2] == PCRE2_UNSET) return std::nullopt;
  return std::string(text.substr(ovector[2], ovector[3] - ovector[2]));
}

bool has_alphabetic(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto c = velmiros::text::decode_utf8(text, at);
    if (c.valid && u_isUAlphabetic(static_cast<UChar32>(c.code_point))) return true;
    // Progress depends on the decoder giving a length of at least one, for an invalid byte too.
    at += c.length;
  }
  return false;
}

// The captured phrase without its end punctuation, when it says something.
std::optional<std::string> clean_correction_phrase(std::string_view capture) {
  auto phrase = velmiros::text::trim_white_space(capture);
  const auto is_end_mark = [](char c) { return c == '.' || c == '!' || c == '?'; };
  while (!phrase.empty() && is_end_mark(phrase.front())) phrase.remove_prefix(1);
  while (!phrase.empty() && is_end_mark(phrase.back())) phrase.remove_suffix(1);
  if (phrase.size() < kMinPhraseBytes) return std::nullopt;
  const auto lowered = velmiros::text::unicode_lower(phrase);
  // Phrases that only point back at something. "Don't do that!" is not among the bare commands,
  // yet its capture "do that" ends here.
  if (lowered == "that" || lowered == "do that") return std::nullopt;
  if (!has_alphabetic(phrase)) return std::nullopt;
  return std::string(phrase);
}

// The order of the tests decides: a phrase naming both bullets and emojis becomes avoid_bullets.
// What no test recognises is named by its slug, so "use tabs" gives the correction "use_tabs".
SemanticTag classify(std::string_view phrase) {
  const auto lowered = velmiros::text::unicode_lower(phrase);
  const auto has = [&](std::string_view part) { return lowered.find(part) != std::string::npos; };
  if (has("bullet")) return {TagNamespace::Correction, "avoid_bullets", kCorrectionConfidence};
  if (has("caveat")) return {TagNamespace::Behavior, "adding_caveats", kCorrectionConfidence};
  // The last condition takes the two parts anywhere and in either order, so "explaining it over
  // and over" counts as well.
  if (has("over-explain") || has("overexplain") || (has("over") && has("explain"))) {
    return {TagNamespace::Behavior, "overexplaining", kCorrectionConfidence};
  }
  if (has("emoji")) return {TagNamespace::Correction, "avoid_emojis", kCorrectionConfidence};
  auto value = slug(lowered);
  if (value.empty()) value = "unspecified";
  return {TagNamespace::Correction, std::move(value), kCorrectionConfidence};
}

}  // namespace

// For "you keep adding caveats" the cue is "you keep", the second pattern captures "adding
// caveats", and classify makes it the behaviour adding_caveats.
std::optional<SemanticTag> tag_tone_phrases(std::string_view text) {
  const auto lowered = velmiros::text::unicode_lower(text);
  bool cued = false;
  for (const auto cue : kCuePhrases) cued = cued || lowered.find(cue) != std::string::npos;
  if (!cued) return std::nullopt;
  const auto trimmed = velmiros::text::trim_white_space(lowered);
  for (const auto bare : kBareCommands) {
    if (trimmed == bare) return std::nullopt;
  }
  for (const auto& pattern : correction_patterns()) {
    // Runs on the text as given, since the patterns ignore ASCII case themselves; the capture's
    // offsets then belong to this text and not to the lowered copy, whose length may differ.
    const auto capture = first_capture(pattern.get(), text);
    if (!capture) continue;
    if (auto phrase = clean_correction_phrase(*capture)) return classify(*phrase);
  }
  return std::nullopt;
}

}  // namespace vesk::tagger
