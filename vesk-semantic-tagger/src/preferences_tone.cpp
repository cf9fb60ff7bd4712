// The preference detector (brevity, detail, examples, directness) and the tone score.
#include <algorithm>
#include <array>
#include <initializer_list>

#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "vesk/tagger/semantic_tagger.hpp"

namespace vesk::tagger {

namespace {

// Judges how a text is written, in two separate ways. Preferences come from fixed phrases looked
// up as plain substrings of the lower-cased text, each row giving at most one tag. Tone comes from
// a score between 0 and 1 that combines word length, punctuation, contractions and casual words;
// detect_tone turns it into a tag only near either end. Nothing is kept between calls except the
// constant phrase table.
constexpr float kToneConfidence = 0.75f;
// Both bounds are inclusive; a score strictly between them gives no tone tag.
constexpr float kInformalAtMost = 0.38f;
constexpr float kFormalFrom = 0.62f;

struct PreferenceRow {
  std::string_view value;
  float confidence;
  std::initializer_list<std::string_view> phrases;
};

// The row order is the order of the resulting tags. A phrase may stand in two rows: "get to the
// point" yields both brevity at 0.9 and directness at 0.85. A phrase repeated within a row changes
// nothing, as one hit is enough.
const std::array<PreferenceRow, 4>& preference_rows() {
  // The brevity row joins its two phrase lists: either one suffices.
  static const std::array<PreferenceRow, 4> kRows{{
      {"brevity",
       0.9f,
       {"keep it short", "be concise", "brief", "tl;dr", "don't over-explain",
        "do not over-explain", "shorter", "brief", "concise", "too long", "tldr", "tl;dr",
        "summarize", "less detail", "get to the point", "keep it short"}},
      {"detail", 0.9f, {"more detail", "elaborate", "explain more", "go deeper", "in depth"}},
      {"examples",
       0.9f,
       {"give me an example", "show me an example", "example please", "with examples"}},
      {"directness",
       0.85f,
       {"just tell me", "tell me directly", "get to the point", "bottom line"}},
  }};
  return kRows;
}

// Searched as substrings, so the space after "yo" is what keeps "you" from counting.
constexpr std::array<std::string_view, 7> kCasualMarkers = {"gonna", "wanna", "gotta", "lol",
                                                            "cool",  "yeah",  "yo "};
// Two entries can hit the same place: "so i'm here" holds both " i'm" and "i'm " and counts twice.
constexpr std::array<std::string_view, 8> kContractionMarkers = {
    "n't ", "'nt ", "'re ", "'ve ", "'ll ", " i'm", "i'm ", "i\u2019m "};

bool holds_letter_or_digit(std::string_view word) {
  for (std::size_t at = 0; at < word.size();) {
    const auto c = velmiros::text::decode_utf8(word, at);
    // The underscore and hyphen are ruled out explicitly, so a piece such as "--" or "__" is not a
    // word.
    if (c.valid && c.code_point != U'_' && c.code_point != U'-' &&
        velmiros::text::is_word_character(c.code_point)) {
      return true;
    }
    at += c.length;
  }
  return false;
}

// The four ranges are the printable ASCII characters that are neither letters, digits nor the
// space.
bool is_ascii_punctuation(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 33 && u <= 47) || (u >= 58 && u <= 64) || (u >= 91 && u <= 96) ||
         (u >= 123 && u <= 126);
}

// Counts how many different markers occur, not how often: "lol lol" gives 1.
template <std::size_t N>
float markers_in(std::string_view lowered, const std::array<std::string_view, N>& markers) {
  float count = 0;
  for (const auto marker : markers) {
    if (lowered.find(marker) != std::string_view::npos) count += 1;
  }
  return count;
}

}  // namespace

std::vector<SemanticTag> detect_preferences(std::string_view text) {
  const auto lowered = velmiros::text::unicode_lower(text);
  std::vector<SemanticTag> tags;
  for (const auto& row : preference_rows()) {
    const bool found = std::any_of(row.phrases.begin(), row.phrases.end(), [&](auto phrase) {
      return lowered.find(phrase) != std::string::npos;
    });
    if (found) tags.push_back({TagNamespace::Preference, std::string(row.value), row.confidence});
  }
  return tags;
}

std::optional<SemanticTag> detect_brevity(std::string_view text) {
  for (auto& tag : detect_preferences(text)) {
    if (tag.value == "brevity") return std::move(tag);
  }
  return std::nullopt;
}

// Word length is measured in bytes and includes attached punctuation, so "Yes," counts as 4.
std::optional<float> formality_score(std::string_view text) {
  float words = 0;
  float word_bytes = 0;
  for (const auto piece : velmiros::text::split_white_space(text)) {
    if (!holds_letter_or_digit(piece)) continue;
    words += 1;
    word_bytes += static_cast<float>(piece.size());
  }
  // Also guards the divisions below: with at least one word, neither the word count nor the byte
  // count is zero.
  if (words == 0) return std::nullopt;
  const auto lowered = velmiros::text::unicode_lower(text);
  const float mean_length = word_bytes / words;
  const float casual = markers_in(lowered, kCasualMarkers);
  const float contractions = markers_in(lowered, kContractionMarkers);
  const float punctuation =
      static_cast<float>(std::count_if(text.begin(), text.end(), is_ascii_punctuation));
  const float bytes = static_cast<float>(text.size());
  // The weights add up to 1 and each part is capped at 1. Punctuation is full at one mark per ten
  // bytes; contractions lose their share at one per five words, casual words at one per four.
  // "yeah lol" has mean length 3.5 and two casual markers: 0.38 * 0.318 + 0 + 0.22 + 0 is about
  // 0.34, so informal.
  const float score = 0.38f * std::min(mean_length / 11.0f, 1.0f) +
                      0.22f * std::min(10.0f * punctuation / bytes, 1.0f) +
                      0.22f * (1.0f - std::min(5.0f * contractions / words, 1.0f)) +
                      0.18f * (1.0f - std::min(4.0f * casual / words, 1.0f));
  return std::clamp(score, 0.0f, 1.0f);
}

std::optional<SemanticTag> detect_tone(std::string_view text) {
  const auto score = formality_score(text);
  // No words means no score, which has to stay apart from a low score, or an empty text would be
  // tagged informal.
  if (!score) return std::nullopt;
  if (*score <= kInformalAtMost)
    return SemanticTag{TagNamespace::Tone, "informal", kToneConfidence};
  if (*score >= kFormalFrom) return SemanticTag{TagNamespace::Tone, "formal", kToneConfidence};
  return std::nullopt;
}

}  // namespace vesk::tagger
