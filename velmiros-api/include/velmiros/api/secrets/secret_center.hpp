// The secret centre's shared parts: the catalog of the secrets the system can use, the check of
// which names the secrets API may touch, and the state file `secret_center_telemetry.json`
// (when each key was last set and tested). No operation here sees a secret's value.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/api/api_op_error.hpp"
#include "velmiros/api/app_state.hpp"
#include "velmiros/api/server/http_message.hpp"
#include "velmiros/document/record_reader.hpp"

namespace velmiros::api::secrets {

struct TestRecord {
  bool ok = false;
  std::uint64_t at = 0;
  std::optional<std::uint64_t> ms;
  std::optional<std::string> detail;
};
VELMIROS_RECORD(TestRecord, ok, at, ms, detail)
inline document::RecordRules velmiros_record_rules(const TestRecord*) {
  return {.required = {"ok", "at"}};
}

struct KeyTelemetry {
  std::optional<std::uint64_t> last_set_at;
  std::optional<TestRecord> last_test;
  bool rotation_suggested = false;
};
VELMIROS_RECORD(KeyTelemetry, last_set_at, last_test, rotation_suggested)

struct TelemetryFile {
  std::uint32_t v = 1;
  std::map<std::string, KeyTelemetry> keys;
};
VELMIROS_RECORD(TelemetryFile, v, keys)
inline document::RecordRules velmiros_record_rules(const TelemetryFile*) {
  return {.required = {"v"}};
}

inline constexpr std::string_view kTelemetryFileName = "secret_center_telemetry.json";
inline constexpr std::uint64_t kRotationAgeSecs = 7'776'000;  // 90 days

// The state in the home directory; a missing, unreadable or malformed file is the empty state.
TelemetryFile load_secret_telemetry(const std::filesystem::path& home);
// Writes the state (with `v` 1) through a temporary sibling and a rename; the error's text.
std::expected<void, ApiOpError> save_secret_telemetry(const std::filesystem::path& home,
                                                      TelemetryFile state);
// The file's text: indented by two spaces, nulls written out.
std::string telemetry_file_text(const TelemetryFile& state);
std::optional<TelemetryFile> parse_telemetry_file(std::string_view text);

std::uint64_t unix_now_secs();
KeyTelemetry& key_telemetry_entry(TelemetryFile& state, const std::string& key);
void record_secret_set(TelemetryFile& state, const std::string& key, std::uint64_t now);
void record_secret_test(TelemetryFile& state, const std::string& key, bool ok,
                        std::optional<std::uint64_t> ms, std::optional<std::string> detail,
                        std::uint64_t now);
void forget_secret_telemetry(TelemetryFile& state, const std::string& key);
// Set more than 90 days ago (an age of exactly 90 days is not yet due).
bool rotation_due(const KeyTelemetry& entry, std::uint64_t now);

// True for a name made only of `A-Z`, `0-9` and `_` that is none of the variables the process
// itself depends on (search paths, loader settings, the home and the daemon's own settings).
bool is_safe_secret_name(std::string_view key);
// True when the key is one of the static catalog's or a provider's key variable (and a safe
// name). The key is compared byte for byte.
bool is_managed_secret_key(const kernel::Kernel& kernel, std::string_view key);
// The id of the first provider, in catalog order, whose key variable is `key`.
std::optional<std::string> provider_using_key(const kernel::Kernel& kernel, std::string_view key);

// Set, test and removal change three stores and the state file; they run one at a time.
// "vault", "dotenv" or "process_env": the first layer holding a value that is not blank.
std::optional<std::string> secret_source_layer(const kernel::Kernel& kernel, std::string_view key);
// MCP servers whose children receive the variable start again with its new value, in the
// background; the caller does not wait.
void reconnect_mcp_after_secret_set(kernel::Kernel& kernel, std::string key);
std::mutex& secret_change_mutex();

// The request's id, or "unknown".
std::string request_id_or_unknown(const Request& request);

Response get_api_secrets_catalog(const std::shared_ptr<AppState>& state, Request& request);
Response get_api_secrets_dependencies(const std::shared_ptr<AppState>& state, Request& request);

}  // namespace velmiros::api::secrets
