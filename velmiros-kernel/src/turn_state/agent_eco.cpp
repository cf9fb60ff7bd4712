// Eco mode helpers of a turn.
#include "velmiros/kernel/turn_state/agent_eco.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "vesk/compression/eco_mode.hpp"
#include "vesk/compression/prompt_compressor.hpp"

namespace velmiros::kernel {
namespace {

// Works out which eco mode a turn should use, and when a mode may change. recommend_eco_mode
// starts from the mode in the manifest's metadata, lets the message content raise it when adaptive
// compression is on, then caps aggressive for structured payloads, gathering reason codes on the
// way. The circuit breaker and the change gate are separate entry points that take mode strings.
// Prompt-cache streaks are shared process-wide behind a mutex, while pending mode changes belong
// to each gate object. adaptive_eco_event_of turns a snapshot found in the manifest's metadata
// into an event record.
int mode_rank(std::string_view mode) {
  return mode == "aggressive" ? 2 : mode == "balanced" ? 1 : 0;
}

// A missing key and a value that is not a string both give nullopt, so a number or boolean under
// the key reads as unset rather than throwing.
std::optional<std::string> metadata_text(const types::AgentManifest& manifest,
                                         const std::string& key) {
  auto it = manifest.metadata.find(key);
  if (it == manifest.metadata.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

bool structured_payload(std::string_view message) {
  if (message.size() <= 119) return false;
  const auto braces = std::ranges::count_if(message, [](char c) { return c == '{' || c == '}'; });
  std::size_t fences = 0;
  // The search resumes past all three backticks, so fences do not overlap: an opening and a
  // closing fence count as two, a lone unclosed one falls short.
  for (auto at = message.find("```"); at != std::string_view::npos;
       at = message.find("```", at + 3)) {
    ++fences;
  }
  const std::string upper = text::ascii_upper(message);
  const bool sql = upper.find("SELECT ") != std::string::npos &&
                   (message.find(';') != std::string_view::npos ||
                    message.find("WHERE ") != std::string_view::npos);
  // Opening and closing braces are counted together, so five pairs (10) qualify and four pairs (8)
  // do not.
  return braces > 9 || fences >= 2 || sql;
}

// With this reason code in its snapshot, a turn still yields an event when adaptive eco is
// disabled.
constexpr std::string_view kUserAdaptiveReason = "user_mode:efficient_mode_adaptive";

std::mutex g_streak_mutex;
// Holds the last streak key and its run length by manifest name, so a change of project overwrites
// the agent's entry instead of adding one.
std::map<std::string, std::pair<std::string, std::uint32_t>> g_streaks;

}  // namespace

// Matches substrings in a fixed order, so text naming several modes takes the strongest. Blank
// text means off, but unrecognised text such as "on" means balanced. The result is one of the
// three names that mode_rank compares exactly.
std::string parse_efficient_mode(std::string_view text) {
  const std::string t = text::to_ascii_lower(text::trim_white_space(text));
  if (t.find("aggressive") != std::string::npos) return "aggressive";
  if (t.find("balanced") != std::string::npos) return "balanced";
  if (t.find("off") != std::string::npos) return "off";
  return t.empty() ? "off" : "balanced";
}

std::string step_down_eco_mode(std::string_view text) {
  const std::string t = text::to_ascii_lower(text::trim_white_space(text));
  return t.find("aggressive") != std::string::npos ? "balanced" : "off";
}

std::string provider_cache_capability(std::string_view provider) {
  const std::string p = text::to_ascii_lower(text::trim_white_space(provider));
  if (p == "anthropic") return "explicit_prompt_cache";
  if (p == "openai") return "implicit_automatic";
  if (p == "google" || p == "gemini") return "limited_or_none";
  if (p == "groq" || p == "vllm" || p == "ollama" || p == "nvidia" || p == "lmstudio") {
    return "none_local";
  }
  if (p == "openrouter") return "routed_provider_dependent";
  return "unknown";
}

// Looks at the scores from the front of the vector, so their order matters. With a window of 5, a
// minimum of 3 and a floor of 0.8, three of the first five scores under 0.8 turn aggressive into
// balanced.
CircuitDecision eco_circuit_breaker(std::string_view mode, const types::AdaptiveEcoConfig& config,
                                    const std::vector<float>& scores) {
  if (!config.circuit_breaker_enabled || scores.empty()) return {std::string(mode), false};
  // A configured window of 0 becomes 1, and the window is cut to the number of scores so that the
  // iterator below stays in range.
  const std::size_t window = std::min<std::size_t>(
      std::max<std::uint32_t>(config.circuit_breaker_window, 1), scores.size());
  const auto below = static_cast<std::uint32_t>(
      std::count_if(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(window),
                    [&](float s) { return s < config.semantic_floor; }));
  // Raising the minimum to 1 keeps a configured 0 from tripping the breaker when no score is below
  // the floor.
  if (below >= std::max<std::uint32_t>(config.circuit_breaker_min_below_floor, 1)) {
    std::string lowered = step_down_eco_mode(mode);
    // Off cannot go lower, so it comes back as off without being reported as tripped.
    const bool tripped = lowered != parse_efficient_mode(mode);
    return {std::move(lowered), tripped};
  }
  return {std::string(mode), false};
}

// Each step of the streak adds a tenth to the lifetime, up to double, and the result never exceeds
// 86400. A ttl of 300 with a streak of 3 gives 300 * 130 / 100 = 390; from a streak of 10 on it
// stays at 600.
std::uint64_t effective_cache_ttl(std::uint64_t ttl_secs, std::uint32_t streak) {
  const std::uint64_t t = ttl_secs == 0 ? 1 : ttl_secs;
  const std::uint64_t factor = 100 + 10 * std::min<std::uint64_t>(streak, 10);
  // The division tests for overflow before multiplying; a huge ttl saturates here and is then cut
  // by the final cap.
  const std::uint64_t stretched = t > UINT64_MAX / factor ? UINT64_MAX : t * factor / 100;
  const std::uint64_t doubled = t > UINT64_MAX / 2 ? UINT64_MAX : 2 * t;
  return std::min({stretched, doubled, std::uint64_t{86400}});
}

namespace {

// The recommendation of the message's content and the prompt cache's stretched lifetime: the
// recommended mode rises to the content's when the content asks for more than the base mode.
void add_content_recommendation(const types::AdaptiveEcoConfig& config,
                                const types::AgentManifest& manifest, std::string_view message,
                                const std::optional<std::string>& project, EcoRecommendation& out) {
  const auto content = vesk::compression::recommend_compression_mode(message);
  const std::string content_mode =
      content.mode == vesk::compression::EfficientMode::Aggressive ? "aggressive"
      : content.mode == vesk::compression::EfficientMode::Balanced ? "balanced"
                                                                   : "off";
  out.content_recommendation = content_mode;
  out.content_confidence = content.confidence;
  for (auto reason : content.reason_codes) {
    out.reason_codes.push_back("vesk_content_reason:" + std::string(reason));
  }
  const std::string key = manifest.name + "|" + project.value_or("");
  out.streak_key = key;
  {
    std::lock_guard lock(g_streak_mutex);
    // A new entry has an empty key and a streak of 0, so it takes the else branch and starts at 1.
    // For one agent, projects a, a, b, a give streaks 1, 2, 1, 1.
    auto& [stored_key, streak] = g_streaks[manifest.name];
    if (stored_key == key && streak > 0) {
      if (streak < UINT32_MAX) ++streak;
    } else {
      stored_key = key;
      streak = 1;
    }
    out.cache_prompt_streak = streak;
  }
  out.cache_effective_ttl_secs =
      effective_cache_ttl(config.provider_prompt_cache_ttl_secs, out.cache_prompt_streak);
  out.reason_codes.push_back("vesk_cache_stretch:" + std::to_string(*out.cache_effective_ttl_secs));
  // A base mode of off is left alone: the content's recommendation is still recorded above, but it
  // cannot switch eco on.
  if (out.base_mode != "off") {
    out.recommended_mode =
        mode_rank(content_mode) > mode_rank(out.base_mode) ? content_mode : out.base_mode;
  }
}

}  // namespace

EcoRecommendation recommend_eco_mode(const types::AdaptiveEcoConfig& config,
                                     const types::AgentManifest& manifest, std::string_view message,
                                     const runtime::ModelCatalog* catalog,
                                     bool adaptive_compression) {
  EcoRecommendation out;
  out.provider = std::string(text::trim_white_space(manifest.model.provider));
  out.model = std::string(text::trim_white_space(manifest.model.model));
  out.cache_capability = provider_cache_capability(out.provider);
  if (catalog) {
    if (const auto* entry = runtime::find_catalog_model(*catalog, out.model)) {
      out.input_price_per_million = entry->input_cost_per_m;
    }
  }
  const auto chosen = metadata_text(manifest, "efficient_mode");
  out.base_mode = chosen ? parse_efficient_mode(*chosen) : "off";
  const auto project = metadata_text(manifest, "project_id");
  if (project) {
    out.compression_profile = std::string(vesk::compression::compression_policy_class(*project));
  }
  // This assignment replaces the whole list, so it has to come before anything that appends a
  // reason code.
  out.reason_codes = {"adaptive_eco:v2_vesk_compression",
                      "provider_capability:" + out.cache_capability};
  if (out.input_price_per_million) {
    char price[64];
    std::snprintf(price, sizeof price, "%.6f", *out.input_price_per_million);
    out.reason_codes.push_back("pricing_from_model_catalog");
    out.reason_codes.push_back(std::string("input_price_per_million:") + price);
  } else {
    out.reason_codes.push_back("pricing_unresolved_for_model");
  }
  if (out.compression_profile) {
    out.reason_codes.push_back("vesk_profile_hint:" + *out.compression_profile);
  }
  out.recommended_mode = out.base_mode;
  // Runs after recommended_mode has its base value and before the structured guard, so a mode
  // raised to aggressive by the content is still subject to the cap.
  if (adaptive_compression) add_content_recommendation(config, manifest, message, project, out);
  if (structured_payload(message) && out.recommended_mode == "aggressive" &&
      !config.allow_aggressive_on_structured) {
    out.recommended_mode = "balanced";
    out.reason_codes.push_back("structured_payload_guard:cap_aggressive");
  }
  out.enforce = config.enforce;
  out.shadow_only = !config.enforce;
  out.reason_codes.push_back(config.enforce ? "enforce:on" : "shadow_only:enforce_off");
  return out;
}

std::optional<memory::AdaptiveEcoEventRecord> adaptive_eco_event_of(
    const types::AgentManifest& manifest, bool adaptive_eco_enabled) {
  auto entry = manifest.metadata.find("adaptive_eco");
  if (entry == manifest.metadata.end()) return std::nullopt;
  auto snapshot =
      document::read_value<types::AdaptiveEcoTurnSnapshot>(document::from_json(entry->second));
  if (!snapshot) return std::nullopt;
  // The snapshot is dropped only when adaptive eco is off and its reason codes also lack the
  // user-adaptive one.
  if (!adaptive_eco_enabled && std::ranges::find(snapshot->reason_codes, kUserAdaptiveReason) ==
                                   snapshot->reason_codes.end()) {
    return std::nullopt;
  }
  memory::AdaptiveEcoEventRecord event;
  event.effective_mode = std::move(snapshot->effective_mode);
  event.recommended_mode = std::move(snapshot->recommended_mode);
  event.base_mode_before_circuit = std::move(snapshot->base_mode_before_circuit);
  event.circuit_breaker_tripped = snapshot->circuit_breaker_tripped;
  event.hysteresis_blocked = snapshot->hysteresis_blocked;
  event.shadow_only = snapshot->shadow_only;
  event.enforce = snapshot->enforce;
  event.reason_codes = std::move(snapshot->reason_codes);
  event.provider = std::move(snapshot->provider);
  event.model = std::move(snapshot->model);
  event.cache_capability = std::move(snapshot->cache_capability);
  event.input_price_per_million = snapshot->input_price_per_million;
  return event;
}

// Keeps the current mode until the same different recommendation has come min_consecutive times in
// a row. With a minimum of 3, the first two calls return the current mode marked as blocked and
// the third returns the new one; 0 or 1 switches at once.
EcoChangeGate::Decision EcoChangeGate::gate(const base::Uuid& agent, std::string_view current_in,
                                            std::string_view recommended_in,
                                            std::uint32_t min_consecutive) {
  const std::string current = parse_efficient_mode(current_in);
  const std::string recommended = parse_efficient_mode(recommended_in);
  if (recommended == current) {
    // Agreement with the current mode ends the run, so a later disagreement counts from 1 again.
    pending_.remove(agent);
    return {current, false};
  }
  pending_.get_or_insert_with(agent, [] { return Pending{}; });
  std::uint32_t count = 0;
  pending_.update(agent, [&](Pending& p) {
    if (p.mode == recommended) {
      if (p.count < UINT32_MAX) ++p.count;
    } else {
      p.mode = recommended;
      p.count = 1;
    }
    count = p.count;
  });
  if (count >= min_consecutive) {
    pending_.remove(agent);
    return {recommended, false};
  }
  return {current, true};
}

}  // namespace velmiros::kernel
