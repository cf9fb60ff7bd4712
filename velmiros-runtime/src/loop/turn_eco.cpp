// A turn's eco-mode report: the choice's confidence and what the compression saved.
#include "velmiros/runtime/loop/turn_eco.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "velmiros/text/ascii.hpp"
#include "vesk/compression/token_estimate.hpp"

#include "vesk/compression/eco_mode.hpp"
#include "vesk/compression/prompt_compressor.hpp"

namespace velmiros::runtime {
namespace {

using vesk::compression::EfficientMode;

// Token counts are unsigned, so a result no smaller than the original counts as 0 instead of
// wrapping: 100 and 60 give 40, 100 and 110 give 0.
std::uint64_t saved(std::uint64_t original, std::uint64_t compressed) {
  return compressed < original ? original - compressed : 0;
}

// Compresses the message again in Balanced mode and compares that with
// out.applied_compressed_tokens_est, so the caller must fill that field first. If Balanced leaves
// 80 tokens and the applied mode 50, the extra saving is 30.
void add_balanced(memory::EcoCounterfactual& out, std::string_view user_message) {
  const auto balanced =
      vesk::compression::compress_prompt_text(user_message, EfficientMode::Balanced);
  out.balanced_compressed_tokens_est = balanced.compressed_tokens;
  out.aggressive_extra_tokens_saved_vs_balanced =
      saved(balanced.compressed_tokens, out.applied_compressed_tokens_est);
}

struct CompressionCounters {
  std::mutex mutex;
  std::map<std::string, CompressionCounter, std::less<>> by_key;
};

// A function-local static is built once, on first use, even when several threads arrive together;
// its mutex must be held for any access to by_key.
CompressionCounters& compression_counters() {
  static CompressionCounters counters;
  return counters;
}

}  // namespace

// Counts the turn under two keys, the mode alone and the agent with the mode: agent "a1" in
// "Balanced" adds to "balanced" and "a1::balanced". An empty mode counts as "off".
void record_compression_counters(std::string_view agent_id, std::string_view mode_name,
                                 std::string_view user_text, std::string_view compressed_text,
                                 std::uint8_t savings_pct) {
  std::string mode = text::to_ascii_lower(mode_name);
  if (mode.empty()) mode = "off";
  const auto original = vesk::compression::estimate_tokens(user_text);
  const auto compressed = vesk::compression::estimate_tokens(compressed_text);
  auto& counters = compression_counters();
  // Taken after the token estimates so that other threads wait only for the map updates.
  std::lock_guard lock(counters.mutex);
  for (const auto& key : {mode, std::string(agent_id) + "::" + mode}) {
    auto& counter = counters.by_key[key];
    ++counter.turns;
    counter.original_tokens_est += original;
    counter.compressed_tokens_est += compressed;
    // A sum of percentages, to be divided by turns for a mean that ignores message size: 10 and 30
    // over two turns give 20.
    counter.savings_pct_total += savings_pct;
  }
}

// Returns a copy made under the lock. The key must have the lower-case mode used when recording,
// and find keeps an unknown key from being inserted.
CompressionCounter compression_counter(const std::string& key) {
  auto& counters = compression_counters();
  std::lock_guard lock(counters.mutex);
  auto found = counters.by_key.find(key);
  return found == counters.by_key.end() ? CompressionCounter{} : found->second;
}

// With no semantic score, 0.88 * 0.58 gives about 0.51, and a prompt cache lifts it to about 0.59.
// The highest possible result is 0.66; penalties can push a low score below zero, hence the last
// clamp.
float adaptive_eco_score(const types::AdaptiveEcoTurnSnapshot& snapshot,
                         std::optional<float> semantic_score) {
  float s = std::clamp(semantic_score.value_or(0.88f), 0.0f, 1.0f);
  float c = s * 0.58f;
  if (snapshot.circuit_breaker_tripped) c -= 0.12f;
  if (snapshot.hysteresis_blocked) c -= 0.06f;
  if (snapshot.shadow_only && snapshot.effective_mode != snapshot.recommended_mode) c -= 0.07f;
  if (snapshot.cache_capability == "implicit_automatic" ||
      snapshot.cache_capability == "explicit_prompt_cache") {
    c += 0.08f;
  } else if (snapshot.cache_capability == "routed_provider_dependent") {
    c += 0.02f;
  }
  return std::clamp(c, 0.0f, 1.0f);
}

std::optional<memory::EcoCounterfactual> compute_eco_counterfactual(
    std::string_view user_message, EfficientMode applied,
    const vesk::compression::CompressionMetrics& compression, std::uint8_t savings_pct,
    const std::optional<types::AdaptiveEcoTurnSnapshot>& snapshot) {
  if (applied == EfficientMode::Off && !snapshot) return std::nullopt;
  memory::EcoCounterfactual out;
  out.applied_mode = applied == EfficientMode::Off
                         ? "off"
                         : std::string(vesk::compression::efficient_mode_name(applied));
  out.original_tokens_est = compression.original_tokens;
  out.applied_compressed_tokens_est = compression.compressed_tokens;
  out.vs_off_tokens_saved = saved(compression.original_tokens, compression.compressed_tokens);
  out.vs_off_savings_pct = savings_pct;
  if (!snapshot) {
    if (applied == EfficientMode::Aggressive) add_balanced(out, user_message);
    return out;
  }
  const auto effective = vesk::compression::parse_efficient_mode(snapshot->effective_mode);
  const auto recommended = vesk::compression::parse_efficient_mode(snapshot->recommended_mode);
  // Parsed modes are compared, not their text, and the second compression is run only when they
  // differ.
  if (effective != recommended) {
    const auto again = vesk::compression::compress_prompt_text(user_message, recommended);
    out.recommended_mode = snapshot->recommended_mode;
    out.recommended_compressed_tokens_est = again.compressed_tokens;
    // Signed, because the recommended mode may save less: 20 tokens against 50 applied gives -30.
    out.tokens_saved_delta_recommended_minus_applied =
        static_cast<std::int64_t>(saved(again.original_tokens, again.compressed_tokens)) -
        static_cast<std::int64_t>(out.vs_off_tokens_saved);
  }
  if (effective == EfficientMode::Aggressive) add_balanced(out, user_message);
  return out;
}

}  // namespace velmiros::runtime
