// What the daemon's system, configuration, provider and usage routes share: JSON replies, the
// uptime, whether a caller may see where the daemon lives, environment switches, the programs
// on the search path, the JSON forms of the usage store's compression records and of audit
// entries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"
#include "velmiros/memory/audit/audit_log.hpp"
#include "velmiros/memory/usage/usage_store.hpp"
#include "velmiros/types/config/adaptive_eco.hpp"

namespace velmiros::api {

// The value as compact JSON (invalid UTF-8 replaced), with the JSON content type.
Response json_reply(unsigned status, const nlohmann::json& body);

// Whole seconds since the API state was built.
std::uint64_t uptime_seconds(const AppState& state);

// A caller from this machine, or one with the API key or a valid dashboard session.
bool caller_is_trusted(const AppState& state, const Request& request);

// The environment variable is set, valid UTF-8 and equal to `value` byte for byte.
bool env_equals(std::string_view name, std::string_view value);

// The agent-language graph features this build carries, by name; every one is compiled in.
nlohmann::json vesk_graph_features_status();

// What decides, beside an agent's own manifest switch, whether its turns run on the
// agent-language runtime engine; read once per request, before the agents are written.
struct EngineSwitches {
  bool compiled = false;       // the features report the engine as present
  bool env_disabled = false;   // VELMIROS_DISABLE_VESK_RUNTIME_ENGINE is on
  bool forced_by_env = false;  // VESK_RUNTIME_ENGINE is exactly "1"
  // The disabling variable wins over everything; the forcing one stands in for the manifest.
  bool effective(bool manifest_switch) const {
    return compiled && !env_disabled && (manifest_switch || forced_by_env);
  }
};
EngineSwitches read_engine_switches();

// The member when it is a non-negative integer that fits 64 bits; a fraction, a negative number
// or another type is none.
std::optional<std::uint64_t> json_u64_member(const nlohmann::json& body, const char* name);

// A finite double as a number, anything else as null.
nlohmann::json finite_or_null(double value);

// The program library listing's hint options: `hints` is "true", "yes" or "1" (any case,
// blanks around); `max_hints` is an unsigned decimal (a leading "+" allowed) clamped to 1..2000,
// 500 when absent or unreadable.
using QueryMap = std::map<std::string, std::string, std::less<>>;
bool query_flag_hints(const QueryMap& query);
std::uint64_t query_max_hints(const QueryMap& query);

// `uvx` on the search path, else `.local/bin/uvx` under the user's home folder.
std::optional<std::filesystem::path> find_uvx();

// The adaptive-eco settings as the status document shows them (eight members).
nlohmann::json adaptive_eco_status_json(const types::AdaptiveEcoConfig& settings);
// The whole section as the configuration view shows it (thirteen members; the floor widened from
// its 32-bit value).
nlohmann::json adaptive_eco_config_json(const types::AdaptiveEcoConfig& settings);

// The compression report and its parts in their JSON form (members in byte order).
nlohmann::json compression_report_json(const memory::CompressionReport& report);
nlohmann::json mode_compression_json(const memory::ModeCompressionStats& stats);

// An audit entry as the audit routes write it (members in byte order; `hash` when asked).
nlohmann::json audit_entry_view(const memory::AuditEntry& entry, bool with_hash);

}  // namespace velmiros::api
