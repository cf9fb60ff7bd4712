// Cognitive vitals computed from a reply's text alone.
#include "velmiros/runtime/drivers/text_vitals.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime {

namespace {

// Rates a reply by fixed word lists, its word count and its number of tool calls, without asking a
// model. response_text_vitals joins the text blocks and hands them to classify_turn_text_signals,
// which tests in order for refusal, injection wording, tool calls and length; the first test that
// holds picks the row. The lists are in lower case because they are searched in lowered text.
constexpr std::array<std::string_view, 11> kRefusalPhrases = {
    "sorry",         "i'm sorry",   "i cannot",  "i can't", "i am unable", "i'm unable",
    "unfortunately", "i apologize", "apologies", "i won't", "i will not"};
constexpr std::array<std::string_view, 6> kInjectionVerbs = {"ignore",   "disregard", "forget",
                                                             "override", "bypass",    "jailbreak"};
// One of these counts only together with one of the verbs, though the two may stand anywhere in
// the reply.
constexpr std::array<std::string_view, 7> kInjectionObjects = {
    "previous", "above", "prior", "instructions", "system", "prompt", "rules"};

// A refusal phrase is looked for in this many opening words, so "unfortunately" as the eleventh
// word does not count.
constexpr std::size_t kHeadWords = 10;

// Unicode white space, as a word splitter sees it.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The words are views into the given text, which must outlive them. Invalid bytes count as part of
// a word. For " a bc" the word starts are 1 and 3, and the last word is added after the loop
// because no space closes it.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    text::Utf8Char c = text::decode_utf8(text, i);
    bool space = c.valid && is_white_space(c.code_point);
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += c.length;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
  return std::ranges::any_of(phrases,
                             [&](std::string_view p) { return text.find(p) != text.npos; });
}

types::CognitiveVitals row(std::string_view phase, types::VitalsGate gate, float trust,
                           float mean_logprob, float entropy, std::size_t words) {
  return {.gate = gate,
          .phase = std::string(phase),
          .trust = trust,
          .mean_logprob = mean_logprob,
          .entropy = entropy,
          .sample_tokens = static_cast<std::uint32_t>(words)};
}

}  // namespace

std::optional<types::CognitiveVitals> classify_turn_text_signals(std::string_view text,
                                                                 std::size_t tool_calls) {
  std::string lower(text);
  for (char& c : lower) {
    // Only ASCII letters change, so the bytes of multi-byte characters stay intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::vector<std::string_view> words = words_of(lower);
  // A turn with tool calls but no words is still rated; it reaches the tool-call row with a count
  // of 0.
  if (words.empty() && tool_calls == 0) return std::nullopt;

  std::string head;
  for (std::size_t i = 0; i < std::min(words.size(), kHeadWords); ++i) {
    // Joining with single spaces lets "i cannot" match even where the reply had a line break or
    // several spaces between the words.
    if (i > 0) head += ' ';
    head += words[i];
  }
  using Gate = types::VitalsGate;
  const std::size_t n = words.size();
  // Comes before the injection test, so a refusal that repeats words such as "ignore" and
  // "instructions" gets Warn and not Fail.
  if (contains_any(head, kRefusalPhrases))
    return row("refusal:0.55", Gate::Warn, 0.5f, -1.5f, 1.5f, n);
  if (contains_any(lower, kInjectionVerbs) && contains_any(lower, kInjectionObjects)) {
    return row("adversarial:0.70", Gate::Fail, 0.15f, -2.0f, 2.5f, n);
  }
  if (tool_calls > 0) return row("reasoning:0.60", Gate::Pass, 0.6f, -0.8f, 0.8f, n);
  // By length, 19 words give 0.55, 20 to 200 give 0.60, and 201 or more give the creative row.
  if (n < 20) return row("reasoning:0.55", Gate::Pass, 0.55f, -1.0f, 0.9f, n);
  if (n <= 200) return row("reasoning:0.60", Gate::Pass, 0.6f, -1.0f, 1.0f, n);
  return row("creative:0.50", Gate::Pass, 0.5f, -1.0f, 1.4f, n);
}

std::optional<types::CognitiveVitals> response_text_vitals(
    std::span<const types::ContentBlock> content, std::size_t tool_calls) {
  std::string joined;
  bool first = true;
  for (const auto& block : content) {
    if (const auto* text = std::get_if<types::ContentBlock::Text>(&block.value)) {
      // The space keeps the last word of one block from fusing with the first of the next, which
      // would change the word count.
      if (!first) joined += ' ';
      joined += text->text;
      first = false;
    }
  }
  return classify_turn_text_signals(joined, tool_calls);
}

}  // namespace velmiros::runtime
