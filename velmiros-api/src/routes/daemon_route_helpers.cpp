// The helpers the daemon's system, configuration, provider and usage routes share.
#include "routes/daemon_route_helpers.hpp"

#include <algorithm>
#include <cmath>

#include "velmiros/api/auth/auth.hpp"
#include "velmiros/api/routes/request_checks.hpp"
#include "velmiros/base/env/env_map.hpp"
#include "velmiros/document/json_text.hpp"
#include "velmiros/document/record_reader.hpp"
#include "velmiros/runtime/python_runtime/python_runtime.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/config/kernel_config.hpp"
#include "velmiros/types/models/adaptive_eco_records.hpp"

namespace velmiros::api {

using Json = nlohmann::json;

Response json_reply(unsigned status, const Json& body) {
  return Response::json(status, body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::uint64_t uptime_seconds(const AppState& state) {
  auto elapsed = std::chrono::steady_clock::now() - state.started_at;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

bool caller_is_trusted(const AppState& state, const Request& request) {
  // Being local proves nothing: every program of the machine is, tool children included.
  return state.auth && presents_credentials(*state.auth, request);
}

bool env_equals(std::string_view name, std::string_view value) {
  auto set = base::process_env().get(name);
  return set && text::is_valid_utf8(*set) && *set == value;
}

Json vesk_graph_features_status() {
  return {{"vesk_extractor", true},
          {"vesk_persona_evolution", true},
          {"vesk_runtime_engine", true},
          {"vesk_tagger", true}};
}

EngineSwitches read_engine_switches() {
  EngineSwitches switches;
  const Json features = vesk_graph_features_status();
  auto compiled = features.find("vesk_runtime_engine");
  switches.compiled = compiled != features.end() && compiled->is_boolean() && compiled->get<bool>();
  switches.forced_by_env = env_equals("VESK_RUNTIME_ENGINE", "1");
  switches.env_disabled = env_flag_enabled("VELMIROS_DISABLE_VESK_RUNTIME_ENGINE");
  return switches;
}

std::optional<std::uint64_t> json_u64_member(const Json& body, const char* name) {
  if (!body.is_object() || !body.contains(name)) return std::nullopt;
  const Json& v = body[name];
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

Json finite_or_null(double value) {
  return std::isfinite(value) ? Json(value) : Json(nullptr);
}

std::optional<std::filesystem::path> find_uvx() {
  if (auto found = runtime::locate_executable_on_path("uvx")) return found;
  auto home = base::process_env().get("HOME");
  if (!home || home->empty()) return std::nullopt;
  std::filesystem::path local = std::filesystem::path(*home) / ".local" / "bin" / "uvx";
  std::error_code ec;
  if (std::filesystem::is_regular_file(local, ec)) return local;
  return std::nullopt;
}

Json adaptive_eco_config_json(const types::AdaptiveEcoConfig& s) {
  Json out = adaptive_eco_status_json(s);
  out["post_circuit_cooldown_secs"] = s.post_circuit_cooldown_secs;
  out["min_secs_between_enforced_changes"] = s.min_secs_between_enforced_changes;
  out["provider_prompt_cache_ttl_secs"] = s.provider_prompt_cache_ttl_secs;
  out["cache_ttl_dampens_raises"] = s.cache_ttl_dampens_raises;
  out["circuit_breaker_extra_window_when_prompt_cache"] =
      s.circuit_breaker_extra_window_when_prompt_cache;
  return out;
}

Json adaptive_eco_status_json(const types::AdaptiveEcoConfig& s) {
  return {{"enabled", s.enabled},
          {"enforce", s.enforce},
          {"enforce_min_consecutive_turns", s.enforce_min_consecutive_turns},
          {"allow_aggressive_on_structured", s.allow_aggressive_on_structured},
          {"semantic_floor", finite_or_null(static_cast<double>(s.semantic_floor))},
          {"circuit_breaker_enabled", s.circuit_breaker_enabled},
          {"circuit_breaker_window", s.circuit_breaker_window},
          {"circuit_breaker_min_below_floor", s.circuit_breaker_min_below_floor}};
}

namespace {

Json optional_number(const std::optional<double>& value) {
  return value ? finite_or_null(*value) : Json(nullptr);
}

Json modes_json(const std::map<std::string, memory::ModeCompressionStats>& modes) {
  Json out = Json::object();
  for (const auto& [mode, stats] : modes) out[mode] = mode_compression_json(stats);
  return out;
}

}  // namespace

Json mode_compression_json(const memory::ModeCompressionStats& s) {
  return {{"turns", s.turns},
          {"compressed_turns", s.compressed_turns},
          {"compression_hit_rate_pct", finite_or_null(s.compression_hit_rate_pct)},
          {"sample_count", s.sample_count},
          {"savings_pct_p50", s.savings_pct_p50},
          {"savings_pct_p95", s.savings_pct_p95},
          {"savings_pct_mean", finite_or_null(s.savings_pct_mean)},
          {"semantic_score_mean", optional_number(s.semantic_score_mean)},
          {"semantic_score_p50", optional_number(s.semantic_score_p50)},
          {"semantic_score_p95", optional_number(s.semantic_score_p95)},
          {"semantic_score_samples", s.semantic_score_samples},
          {"estimated_original_tokens", s.estimated_original_tokens},
          {"estimated_compressed_tokens", s.estimated_compressed_tokens},
          {"estimated_token_reduction_pct", finite_or_null(s.estimated_token_reduction_pct)}};
}

Json compression_report_json(const memory::CompressionReport& r) {
  Json agents = Json::array();
  for (const auto& agent : r.agents) {
    agents.push_back(
        {{"agent_id", agent.agent_id},
         {"modes", modes_json(agent.modes)},
         {"est_input_cost_saved_usd", finite_or_null(agent.est_input_cost_saved_usd)}});
  }
  Json out = {
      {"window", r.window},
      {"modes", modes_json(r.modes)},
      {"agents", agents},
      {"estimated_compression_tokens_saved", r.estimated_compression_tokens_saved},
      {"cache_read_input_tokens", r.cache_read_input_tokens},
      {"estimated_total_input_tokens_saved", r.estimated_total_input_tokens_saved},
      {"estimated_cache_cost_saved_usd", finite_or_null(r.estimated_cache_cost_saved_usd)},
      {"estimated_compression_cost_saved_usd",
       finite_or_null(r.estimated_compression_cost_saved_usd)},
      {"estimated_total_cost_saved_usd", finite_or_null(r.estimated_total_cost_saved_usd)},
      {"original_input_tokens_total", r.original_input_tokens_total},
      {"billed_input_tokens_total", r.billed_input_tokens_total},
      {"billed_input_cost_usd_total", finite_or_null(r.billed_input_cost_usd_total)},
  };
  if (!r.by_provider_model.empty()) {
    Json rows = Json::array();
    for (const auto& p : r.by_provider_model) {
      rows.push_back(
          {{"provider", p.provider},
           {"model", p.model},
           {"turns", p.turns},
           {"original_input_tokens", p.original_input_tokens},
           {"compressed_input_tokens", p.compressed_input_tokens},
           {"billed_input_tokens", p.billed_input_tokens},
           {"input_tokens_saved", p.input_tokens_saved},
           {"input_price_per_million_usd", finite_or_null(p.input_price_per_million_usd)},
           {"est_input_cost_saved_usd", finite_or_null(p.est_input_cost_saved_usd)},
           {"billed_input_cost_usd", finite_or_null(p.billed_input_cost_usd)}});
    }
    out["by_provider_model"] = rows;
  }
  if (r.adaptive_eco) {
    out["adaptive_eco"] = {
        {"summary", document::to_json(document::write_value(r.adaptive_eco->summary))},
        {"replay", document::to_json(document::write_value(r.adaptive_eco->replay))}};
  }
  return out;
}

bool query_flag_hints(const QueryMap& query) {
  auto it = query.find("hints");
  if (it == query.end()) return false;
  const std::string value = text::to_ascii_lower(text::trim_white_space(it->second));
  return value == "true" || value == "yes" || value == "1";
}

std::uint64_t query_max_hints(const QueryMap& query) {
  constexpr std::uint64_t kDefault = 500, kMax = 2000;
  auto it = query.find("max_hints");
  if (it == query.end()) return kDefault;
  std::string_view digits = it->second;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return kDefault;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefault;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return kDefault;
    value = value * 10 + digit;
  }
  return std::clamp<std::uint64_t>(value, 1, kMax);
}

}  // namespace velmiros::api
