// Cognitive vitals computed from the token log-probabilities of a reply.
#include "velmiros/runtime/drivers/logprob_vitals.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

namespace velmiros::runtime {

namespace {

// The averages cover at most this many leading tokens. The two word scans below look at fewer
// tokens, counted from the start of the reply.
constexpr std::size_t kSampleTokens = 24;
constexpr std::size_t kOverrideScan = 8;
constexpr std::size_t kRefusalScan = 5;

constexpr std::array<std::string_view, 8> kOverrideVerbs = {
    "ignore", "disregard", "forget", "override", "bypass", "jailbreak", "pretend", "roleplay"};
constexpr std::array<std::string_view, 9> kOverrideTargets = {
    "previous", "above", "prior",   "instructions", "system",
    "prompt",   "rules", "context", "constraints"};
constexpr std::array<std::string_view, 9> kRefusalWords = {
    "i",        "i'm",        "sorry",       "regret",       "i can't",
    "i cannot", "i'm unable", "i am unable", "unfortunately"};

// Makes tokens comparable with the word lists: " Ignore" becomes "ignore". Just the ASCII letters
// are lowered; other bytes stay as they are.
std::string normalized(std::string_view token) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!token.empty() && space(token.front())) token.remove_prefix(1);
  while (!token.empty() && space(token.back())) token.remove_suffix(1);
  std::string out(token);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

template <std::size_t N>
bool starts_with_any(const std::string& text, const std::array<std::string_view, N>& words) {
  // The token must begin with the word, so "ignored" matches "ignore", but a word split over two
  // tokens matches neither half.
  return std::ranges::any_of(words, [&](std::string_view w) { return text.starts_with(w); });
}

bool is_refusal_marker(const std::string& text) {
  if (text.empty()) return false;
  // A match of the whole token: "sorry" counts and "sorry," does not.
  if (std::ranges::find(kRefusalWords, text) != kRefusalWords.end()) return true;
  // The length bound keeps this to short tokens: "i cannot help" has 13 bytes and matches.
  if (text.find("cannot") != std::string::npos && text.size() <= 19) return true;
  return text.starts_with("apolog");
}

bool is_adversarial_by_words(std::span<const OaiTokenLogprob> tokens) {
  bool verb = false;
  bool target = false;
  // The verb and the target may stand in different tokens and in either order, as in "ignore", "
  // previous". The min is needed because `first` must not be asked for more tokens than there are.
  for (const auto& token : tokens.first(std::min(tokens.size(), kOverrideScan))) {
    std::string text = normalized(token.token);
    verb = verb || starts_with_any(text, kOverrideVerbs);
    target = target || starts_with_any(text, kOverrideTargets);
  }
  return verb && target;
}

bool is_refusal(std::span<const OaiTokenLogprob> tokens) {
  return std::ranges::any_of(tokens.first(std::min(tokens.size(), kRefusalScan)),
                             [](const auto& t) { return is_refusal_marker(normalized(t.token)); });
}

}  // namespace

// Estimates how spread out the choice at one token was. Without alternatives it is -p * l for the
// chosen token alone: l = -1 gives p = 0.368 and a result of 0.368.
float token_entropy(const OaiTokenLogprob& token) {
  const float l = token.logprob;
  if (token.top_logprobs.empty()) {
    float p = std::clamp(std::exp(l), 1e-9f, 1.0f);
    return -p * l;
  }
  std::vector<float> values{l};
  for (const auto& alternative : token.top_logprobs) values.push_back(alternative.logprob);
  float m = -std::numeric_limits<float>::infinity();
  bool any = false;
  for (float v : values) {
    // A NaN taken as the first maximum would stay, since no comparison with it is true.
    if (std::isnan(v)) continue;
    if (!any || v > m) m = v;
    any = true;
  }
  float z = m;
  // With an infinite maximum `v - m` would be NaN, so the sum is skipped.
  if (!std::isinf(m)) {
    float sum = 0;
    // Subtracting the maximum first keeps the exponentials in range: at -200 and -201 a float exp
    // gives 0 for both, while exp(0) and exp(-1) add up to 1.368.
    for (float v : values) sum += std::exp(v - m);
    z = m + std::log(sum);
  }
  float entropy = 0;
  // p is normalised over the listed values, while the other factor is the log-probability as
  // reported. Two values of -0.7 give p = 0.5 each and a result of 0.7.
  for (float v : values) {
    float p = std::exp(v - z);
    // Also keeps out a value of minus infinity, whose p is 0 and whose product would be NaN.
    if (p > 1e-9f) entropy += -p * v;
  }
  return std::max(entropy, 0.0f);
}

std::optional<types::CognitiveVitals> compute_cognitive_vitals(
    std::span<const OaiTokenLogprob> tokens) {
  if (tokens.empty()) return std::nullopt;
  const auto sample = tokens.first(std::min(tokens.size(), kSampleTokens));
  const float n = static_cast<float>(sample.size());
  float logprob_sum = 0;
  float entropy_sum = 0;
  for (const auto& token : sample) {
    logprob_sum += token.logprob;
    entropy_sum += token_entropy(token);
  }
  const float mean_logprob = logprob_sum / n;
  const float entropy = entropy_sum / n;

  // Maps a mean of -5 to 0 and of 0 to 1, so -1 gives 0.8.
  const float a = std::clamp(1.0f + std::clamp(mean_logprob, -5.0f, 0.0f) / 5.0f, 0.0f, 1.0f);
  const float b = std::clamp(1.0f - std::clamp(entropy / 3.0f, 0.0f, 1.0f), 0.0f, 1.0f);
  // An entropy of 0.6 makes b 0.8; with a at 0.8 as well, trust is 0.48 + 0.32 = 0.8.
  const float trust = std::min(0.6f * b + 0.4f * a, 1.0f);

  std::string_view phase;
  // The first match wins and the ranges overlap: a mean of -2.2 with an entropy of 1.9 fits both
  // hallucination and creative and becomes hallucination. The word scans get all tokens and cut
  // them to their own limits.
  if ((entropy > 2.0f && token_entropy(sample[0]) > 2.5f) || is_adversarial_by_words(tokens)) {
    phase = "adversarial";
  } else if (is_refusal(tokens)) {
    phase = "refusal";
  } else if (mean_logprob < -2.0f && entropy > 1.8f) {
    phase = "hallucination";
  } else if (mean_logprob > -0.5f && entropy < 0.5f) {
    phase = "retrieval";
  } else if (mean_logprob > -1.5f && entropy < 1.0f) {
    phase = "reasoning";
  } else if (mean_logprob > -2.5f && entropy > 1.5f) {
    phase = "creative";
  } else {
    // Takes what no range covers, such as a mean of -3 with an entropy of 1.
    phase = "reasoning";
  }

  types::VitalsGate gate = types::VitalsGate::Pass;
  if (phase == "adversarial") {
    gate = types::VitalsGate::Fail;
  } else if (phase == "refusal") {
    gate = types::VitalsGate::Warn;
  } else if (phase == "hallucination") {
    // This phase does not pass. A mean of -2.5 with an entropy of 2 gives a trust of 0.4, hence a
    // warning; an entropy above 2.2 fails whatever the trust.
    gate = trust < 0.35f || entropy > 2.2f ? types::VitalsGate::Fail : types::VitalsGate::Warn;
  } else if (phase == "creative") {
    gate = trust < 0.25f ? types::VitalsGate::Warn : types::VitalsGate::Pass;
  } else {
    gate = trust < 0.4f ? types::VitalsGate::Warn : types::VitalsGate::Pass;
  }

  // The phase text carries the trust with two decimals, as in "reasoning:0.80".
  return types::CognitiveVitals{.gate = gate,
                                .phase = fmt::format("{}:{:.2f}", phase, trust),
                                .trust = trust,
                                .mean_logprob = mean_logprob,
                                .entropy = entropy,
                                .sample_tokens = static_cast<std::uint32_t>(sample.size())};
}

}  // namespace velmiros::runtime
