// The readiness check of a script daemon as stored with a workspace action or passed to
// script_run, and the record of one probe run against it, with their JSON forms.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/runtime/tools/tool_error.hpp"

namespace velmiros::runtime::tools {

struct WorkspaceActionHealthCheck {
  std::string url;
  std::optional<std::uint64_t> timeout_seconds;
  std::optional<std::uint16_t> expect_status;
  bool operator==(const WorkspaceActionHealthCheck&) const = default;
};

struct HealthProbeResult {
  std::string url;
  bool ready = false;
  std::uint32_t attempts = 0;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::uint16_t> last_status;
  std::optional<std::string> last_error;
};

// From a JSON object (`url` required; `timeout_seconds` 0 or more and `expect_status` 0 to
// 65535 optional, null counting as absent) or the three-element array form [url, timeout,
// status]. The error text names the faulty member.
std::expected<WorkspaceActionHealthCheck, ToolError> deserialize_health_check(
    const nlohmann::json& value);
// The lenient reading script_run applies to a call's check: nothing unless it is an object
// with a string `url`; a `timeout_seconds` or `expect_status` that the strict reading would
// refuse counts as absent, so the probe falls back to its defaults.
std::optional<WorkspaceActionHealthCheck> read_health_check_leniently(const nlohmann::json& value);
// {"expect_status", "timeout_seconds", "url"}, absent values as null.
nlohmann::json health_check_to_json(const WorkspaceActionHealthCheck& check);
nlohmann::json health_probe_to_json(const HealthProbeResult& result);

}  // namespace velmiros::runtime::tools
