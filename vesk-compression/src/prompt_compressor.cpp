// The prompt compressor: code kept whole, the most informative sentences kept within the
// budget, filler dropped.
#include "vesk/compression/prompt_compressor.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "velmiros/base/log/log.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/replace.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "vesk/compression/token_estimate.hpp"

namespace vesk::compression {
namespace {

// Shortens a prompt by choosing whole sentences, without a model. split_fences separates prose
// from fenced code; prompt_compressor charges the code to the token budget first and hands the
// remainder to compress_prose, one prose piece after another. There sentence_score ranks the
// sentences, the best are taken while they fit, and the chosen ones are joined again in input
// order. Sentences with a must-keep marker are taken even beyond the budget, so the budget is a
// goal and not a limit. If the estimate does not fall, the input comes back unchanged.
constexpr std::string_view kFence = "```";
// Marks a sentence that must stay, and compress_prose recognises it by equality. Ordinary scores
// cannot reach it: the largest is 1.2 * 2.5 * 1.4 * 1.3 = 5.46.
constexpr float kMustKeepScore = std::numeric_limits<float>::max();

// Lower case, as they are compared with the lower-cased sentence.
constexpr std::array<std::string_view, 24> kPreservationMarkers = {"exact",
                                                                   "steps",
                                                                   "already tried",
                                                                   "already restarted",
                                                                   "already checked",
                                                                   "restart",
                                                                   "daemon",
                                                                   "error",
                                                                   "http://",
                                                                   "https://",
                                                                   "r http",
                                                                   "r web",
                                                                   "l_",
                                                                   "->",
                                                                   "::",
                                                                   ".vesk",
                                                                   "opcode",
                                                                   "r queue",
                                                                   "r llm",
                                                                   "r core",
                                                                   "r solana",
                                                                   "r postgres",
                                                                   "r redis",
                                                                   kFence};

// The units begin with a space, so "20 ms" matches and "20ms" does not. Entries must be lower
// case, as the text is lowered before the search.
constexpr std::array<std::string_view, 9> kTechnicalMarkers = {
    "##", " ms", " kb", " mb", " gb", " %", "marlquin", "velmiros", "manifest"};

// Matched with case and replaced one after another in this order. The spaces are part of each
// phrase and keep it from matching inside a longer word: " just " does not touch "adjust" or
// "justify".
constexpr std::array<std::string_view, 23> kFillerPhrases = {"I think ",
                                                             "I believe ",
                                                             "Basically, ",
                                                             "Essentially, ",
                                                             "Of course, ",
                                                             "Please note that ",
                                                             "It is worth noting that ",
                                                             "It's worth noting that ",
                                                             "I would like to ",
                                                             "I'd like to ",
                                                             "Don't hesitate to ",
                                                             "Feel free to ",
                                                             "As you know, ",
                                                             "As mentioned earlier, ",
                                                             "That being said, ",
                                                             "To be honest, ",
                                                             "Needless to say, ",
                                                             " basically ",
                                                             " essentially ",
                                                             " simply ",
                                                             " just ",
                                                             " very ",
                                                             " really "};

// Openings that lean on the sentence before them, which may have been dropped. The trailing space
// keeps "It " from matching "Items".
constexpr std::array<std::string_view, 4> kWeakOpenings = {"This ", "These ", "It ", "Which "};

// Prose uses `text`, a view into the input, which must outlive the piece. Code uses `fenced`, its
// own copy, and leaves `text` empty.
struct Piece {
  bool code = false;
  std::string_view text;
  std::string fenced;  // a code piece's text with its fences
};

// Budgets are unsigned; an overspent one becomes 0 and does not wrap to an almost endless one.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

bool contains_any(std::string_view text, std::span<const std::string_view> needles) {
  return std::ranges::any_of(needles, [&](auto n) { return text.find(n) != text.npos; });
}

// The decimal syntax of a float: optional sign, then "inf", "infinity" or "nan" in any case,
// or digits with an optional point and an optional exponent ("1.", ".5", "2e-3").
bool parses_as_float(std::string_view word) {
  if (!word.empty() && (word.front() == '+' || word.front() == '-')) word.remove_prefix(1);
  if (velmiros::text::iequals_ascii(word, "inf") ||
      velmiros::text::iequals_ascii(word, "infinity") || velmiros::text::iequals_ascii(word, "nan"))
    return true;
  auto digits = [&](std::size_t& i) {
    const std::size_t start = i;
    while (i < word.size() && word[i] >= '0' && word[i] <= '9') ++i;
    return i - start;
  };
  std::size_t i = 0;
  // Digits on both sides of the point are added up, so "1." and ".5" pass while "." alone has none
  // and fails.
  std::size_t mantissa = digits(i);
  if (i < word.size() && word[i] == '.') {
    ++i;
    mantissa += digits(i);
  }
  if (mantissa == 0) return false;
  if (i < word.size() && (word[i] == 'e' || word[i] == 'E')) {
    ++i;
    if (i < word.size() && (word[i] == '+' || word[i] == '-')) ++i;
    // An exponent letter needs digits after it: "2e" and "2e+" are no numbers.
    if (digits(i) == 0) return false;
  }
  // Anything left over rejects the word, so "12ms" and "3,000" do not count as numbers.
  return i == word.size();
}

// Cuts the text into prose and code pieces in input order. Fences are paired as they come, the
// first opening and the next closing, wherever they stand in a line.
std::vector<Piece> split_fences(std::string_view text) {
  std::vector<Piece> pieces;
  std::string_view rest = text;
  while (true) {
    const auto open = rest.find(kFence);
    if (open == rest.npos) {
      if (!rest.empty()) pieces.push_back({.text = rest});
      break;
    }
    if (open > 0) pieces.push_back({.text = rest.substr(0, open)});
    const std::string_view after = rest.substr(open + kFence.size());
    const auto close = after.find(kFence);
    if (close == after.npos) {
      // A fence that is never closed makes all the remaining text code, so it is kept whole; no
      // closing fence is added.
      pieces.push_back({.code = true, .fenced = std::string(kFence) + std::string(after)});
      break;
    }
    pieces.push_back({.code = true,
                      .fenced = std::string(kFence) + std::string(after.substr(0, close)) +
                                std::string(kFence)});
    // The search goes on behind the closing fence, so that fence cannot be taken for the next
    // opening one.
    rest = after.substr(close + kFence.size());
  }
  return pieces;
}

// Sentences end at ". " and at line feeds; blank parts are no sentences. Each keeps its
// surrounding white space.
std::vector<std::string_view> split_sentences(std::string_view prose) {
  std::vector<std::string_view> sentences;
  auto add_lines = [&](std::string_view part) {
    std::size_t start = 0;
    while (true) {
      const auto feed = part.find('\n', start);
      const std::string_view line =
          part.substr(start, feed == part.npos ? part.npos : feed - start);
      if (!velmiros::text::is_blank(line)) sentences.push_back(line);
      if (feed == part.npos) break;
      start = feed + 1;
    }
  };
  std::size_t start = 0;
  while (true) {
    const auto stop = prose.find(". ", start);
    // The part between two stops is split further at its line feeds. A point without a space after
    // it, as in "3.5" or "main.cpp", does not end a sentence.
    add_lines(prose.substr(start, stop == prose.npos ? prose.npos : stop - start));
    if (stop == prose.npos) break;
    // Skips both characters of ". "; compress_prose puts the separator back when it joins the
    // chosen sentences.
    start = stop + 2;
  }
  return sentences;
}

float sentence_score(std::string_view sentence, std::size_t index, std::size_t count,
                     const std::unordered_set<std::string_view>& lead_keywords,
                     EfficientMode mode) {
  if (is_must_keep_sentence(sentence, mode)) return kMustKeepScore;
  const auto words = velmiros::text::split_white_space(sentence);
  const auto hits = std::ranges::count_if(words, [&](auto w) { return lead_keywords.contains(w); });
  // Words are compared exactly, with their case and punctuation. The lower bound of 1 keeps the
  // division defined for a sentence without words.
  const float density =
      static_cast<float>(hits) / static_cast<float>(std::max<std::size_t>(words.size(), 1));
  float position = 1.0f;
  // Favours the start and, less, the end of a piece. Of 20 sentences, index 0 gets 2.5, indexes 1
  // to 4 get 1.5, 17 to 19 get 1.2 and the rest 1. The integer divisions leave the 1.5 band empty
  // for fewer than 8 sentences.
  if (index == 0) {
    position = 2.5f;
  } else if (index < count / 4) {
    position = 1.5f;
  } else if (index > (4 * count) / 5) {
    position = 1.2f;
  }
  const bool detailed = std::ranges::any_of(words, [](std::string_view w) {
    return parses_as_float(w) || (w.size() >= 4 && w.starts_with("http"));
  });
  const float detail = detailed ? 1.4f : 1.0f;
  float marker = 1.0f;
  float opening = 1.0f;
  // In Balanced mode a technical marker has already returned the must-keep score above, so the
  // bonus matters only in Aggressive mode, where such a sentence has to compete.
  if (mode == EfficientMode::Aggressive) {
    if (has_technical_marker(sentence)) marker = 1.3f;
    const auto trimmed = velmiros::text::trim_white_space(sentence);
    if (std::ranges::any_of(kWeakOpenings, [&](auto o) { return trimmed.starts_with(o); }))
      opening = 0.65f;
  }
  // The added 0.2 keeps a sentence that shares no word with the opening from scoring zero, so its
  // other factors still count. Ten words with 2 hits and a number, in the middle of a Balanced
  // text, score (0.2 + 0.2) * 1.4 = 0.56.
  return opening * (density + 0.2f) * position * detail * marker;
}

// Keeps the best sentences of one prose piece within `budget` tokens.
std::string compress_prose(std::string_view prose, std::uint64_t budget, EfficientMode mode) {
  const auto sentences = split_sentences(prose);
  // With fewer than three sentences there is little to choose from, so the piece is returned as it
  // is, filler included and whatever the budget. This also guarantees the two sentences read
  // below.
  if (sentences.size() < 3) return std::string(prose);

  // The first two sentences stand for the topic: their words of four bytes or more are what the
  // others are measured against. The set holds views into `prose`.
  std::unordered_set<std::string_view> lead_keywords;
  for (std::size_t i = 0; i < 2; ++i) {
    for (auto word : velmiros::text::split_white_space(sentences[i])) {
      if (word.size() >= 4) lead_keywords.insert(word);
    }
  }

  std::vector<std::pair<std::size_t, float>> scored;
  scored.reserve(sentences.size());
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    scored.emplace_back(i, sentence_score(sentences[i], i, sentences.size(), lead_keywords, mode));
  }
  // Equal scores keep their input order, so the result does not depend on the sort.
  std::ranges::stable_sort(scored,
                           [](const auto& a, const auto& b) { return a.second > b.second; });

  std::vector<bool> selected(sentences.size(), false);
  std::uint64_t used = 0;
  for (const auto& [index, score] : scored) {
    // Each sentence is estimated on its own, so each carries the extra token of the estimate, and
    // many short sentences cost more than one long one of the same size.
    const std::uint64_t cost = estimate_tokens(sentences[index]);
    const bool must_keep = score == kMustKeepScore;
    // A sentence that does not fit is passed over, not the end of the search: with a budget of 50
    // and 45 used, one of 10 tokens is skipped and a later one of 5 is taken.
    if (must_keep || used + cost <= budget) {
      selected[index] = true;
      used += cost;
    }
    // Must-keep sentences have the highest score and were sorted to the front, so stopping at an
    // ordinary one leaves none of them out.
    if (!must_keep && used >= budget) break;
  }

  std::string text;
  // Walking the flags instead of the ranking restores the input order.
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    if (!selected[i]) continue;
    if (!text.empty()) text += ". ";
    text += velmiros::text::trim_white_space(sentences[i]);
  }
  // Each phrase leaves one space, so a neighbouring phrase can still match: " just very " becomes
  // " very " and then " ". The doubled spaces this can leave are halved again and again until none
  // remain, as one pass over four spaces still leaves two.
  for (auto filler : kFillerPhrases) text = velmiros::text::replace_all(text, filler, " ");
  while (text.find("  ") != text.npos) text = velmiros::text::replace_all(text, "  ", " ");
  return velmiros::text::upper_first(velmiros::text::trim_white_space(text));
}

}  // namespace

std::string_view efficient_mode_name(EfficientMode mode) {
  switch (mode) {
    case EfficientMode::Off:
      return "";
    case EfficientMode::Aggressive:
      return "aggressive";
    // Any other byte value is named like Balanced, matching how the compressor treats it.
    default:
      return "balanced";
  }
}

// Lowering the text first lets "20 MB" match " mb".
bool has_technical_marker(std::string_view text) {
  return contains_any(velmiros::text::unicode_lower(text), kTechnicalMarkers);
}

bool is_must_keep_sentence(std::string_view sentence, EfficientMode mode) {
  const std::string lower = velmiros::text::unicode_lower(sentence);
  if (contains_any(lower, kPreservationMarkers)) return true;
  // Preservation markers hold in both modes; technical ones bind only outside Aggressive, where
  // they merely raise the score in sentence_score.
  if (mode == EfficientMode::Aggressive) return false;
  return contains_any(lower, kTechnicalMarkers);
}

CompressedPrompt prompt_compressor(std::string_view text, EfficientMode mode) {
  const std::uint64_t original_tokens = estimate_tokens(text);
  auto passthrough = [&] {
    return CompressedPrompt{std::string(text), original_tokens, original_tokens};
  };
  if (mode == EfficientMode::Off || text.size() < kCompressionFloorBytes) return passthrough();

  // The share of the original estimate to aim for: 4000 bytes are 1001 tokens, which gives a
  // target of 550 in Balanced mode and 350 in Aggressive.
  const float ratio = mode == EfficientMode::Aggressive ? 0.35f : 0.55f;
  // The float-to-integer conversion saturates; the product is never negative.
  const float scaled = static_cast<float>(original_tokens) * ratio;
  // Converting a float beyond the integer's range is undefined in C++, so the upper end is tested
  // before the cast.
  std::uint64_t target = scaled >= 18446744073709551615.0f
                             ? std::numeric_limits<std::uint64_t>::max()
                             : static_cast<std::uint64_t>(scaled);
  target = std::max(target, original_tokens / 4);

  auto pieces = split_fences(text);
  std::uint64_t budget = target;
  // Code is charged before any prose is chosen, wherever it stands, because it is kept in any
  // case. With a target of 550 and 300 tokens of code, 250 remain for all the prose.
  for (const auto& piece : pieces) {
    if (piece.code) budget = saturating_sub(budget, estimate_tokens(piece.fenced));
  }

  std::string joined;
  bool first = true;
  for (const auto& piece : pieces) {
    // The blank line keeps a fence apart from the prose, whose surrounding white space
    // compress_prose may have trimmed.
    if (!first) joined += "\n\n";
    first = false;
    if (piece.code) {
      joined += piece.fenced;
      continue;
    }
    const std::string out = compress_prose(piece.text, budget, mode);
    // The real cost of the output is charged, so what one piece leaves over goes to the next. Once
    // the budget is 0, later pieces still pass on their must-keep sentences, and pieces under
    // three sentences stay whole.
    budget = saturating_sub(budget, estimate_tokens(out));
    joined += out;
  }
  std::string compressed(velmiros::text::trim_white_space(joined));
  const std::uint64_t compressed_tokens = estimate_tokens(compressed);

  static const velmiros::base::Logger log{std::string(kCompressionLogTarget)};
  // The estimates are compared, not the bytes: 4003 and 4000 bytes are both 1001 tokens, so so
  // small a saving returns the original text.
  if (compressed_tokens < original_tokens) {
    // The test spares the percentage and the record with both texts when debug logging is off.
    if (log.enabled(velmiros::base::LogLevel::debug)) {
      const std::uint64_t kept =
          compressed_tokens * 100 / std::max<std::uint64_t>(original_tokens, 1);
      log.debug("prompt_compressor: compressed", {{"orig_tok", original_tokens},
                                                  {"compressed_tok", compressed_tokens},
                                                  {"savings_pct", kept > 100 ? 0 : 100 - kept},
                                                  {"original_text", text},
                                                  {"compressed_text", compressed}});
    }
    // The text is moved only after the log record has used it, and its estimate was taken before.
    return CompressedPrompt{std::move(compressed), original_tokens, compressed_tokens};
  }
  log.debug("prompt_compressor: no gain — passthrough", {{"orig_tok", original_tokens}});
  return passthrough();
}

}  // namespace vesk::compression
