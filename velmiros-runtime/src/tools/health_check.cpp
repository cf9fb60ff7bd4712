// The health check's readers and JSON forms, shared by workspace actions and script_run.
#include "velmiros/runtime/tools/health_check.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tool_input.hpp"

namespace velmiros::runtime::tools {

using nlohmann::json;

namespace {

std::expected<WorkspaceActionHealthCheck, ToolError> read_fields(const json& url,
                                                                 const json* timeout,
                                                                 const json* status) {
  if (!url.is_string())
    return std::unexpected(
        ToolError::invalid_input(std::string("invalid type for `url`: expected a string")));
  WorkspaceActionHealthCheck check;
  check.url = url.get<std::string>();
  if (timeout && !timeout->is_null()) {
    auto seconds = non_negative_integer(*timeout);
    if (!seconds) {
      return std::unexpected(ToolError::invalid_input(
          fmt::format("invalid value for `timeout_seconds`: {}, expected an integer of 0 or more",
                      compact_json(*timeout))));
    }
    check.timeout_seconds = *seconds;
  }
  if (status && !status->is_null()) {
    auto code = non_negative_integer(*status);
    if (!code || *code > std::numeric_limits<std::uint16_t>::max()) {
      return std::unexpected(ToolError::invalid_input(
          fmt::format("invalid value for `expect_status`: {}, expected an integer from 0 to 65535",
                      compact_json(*status))));
    }
    check.expect_status = static_cast<std::uint16_t>(*code);
  }
  return check;
}

}  // namespace

std::expected<WorkspaceActionHealthCheck, ToolError> deserialize_health_check(const json& value) {
  if (value.is_object()) {
    auto url = value.find("url");
    if (url == value.end())
      return std::unexpected(ToolError::invalid_input(std::string("missing field `url`")));
    auto timeout = value.find("timeout_seconds");
    auto status = value.find("expect_status");
    return read_fields(*url, timeout == value.end() ? nullptr : &*timeout,
                       status == value.end() ? nullptr : &*status);
  }
  if (value.is_array()) {
    if (value.size() < 3) {
      return std::unexpected(ToolError::invalid_input(fmt::format(
          "invalid length {}, expected struct WorkspaceActionHealthCheck with 3 elements",
          value.size())));
    }
    if (value.size() > 3) {
      return std::unexpected(ToolError::invalid_input(
          fmt::format("invalid length {}, expected fewer elements in array", value.size())));
    }
    return read_fields(value[0], &value[1], &value[2]);
  }
  return std::unexpected(
      ToolError::invalid_input(std::string("invalid type: expected a health_check object")));
}

std::optional<WorkspaceActionHealthCheck> read_health_check_leniently(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto url = value.find("url");
  if (url == value.end() || !url->is_string()) return std::nullopt;
  WorkspaceActionHealthCheck check;
  check.url = url->get<std::string>();
  check.timeout_seconds = non_negative_member(value, "timeout_seconds");
  if (auto code = non_negative_member(value, "expect_status");
      code && *code <= std::numeric_limits<std::uint16_t>::max()) {
    check.expect_status = static_cast<std::uint16_t>(*code);
  }
  return check;
}

json health_check_to_json(const WorkspaceActionHealthCheck& check) {
  return {{"url", check.url},
          {"timeout_seconds", check.timeout_seconds ? json(*check.timeout_seconds) : json()},
          {"expect_status", check.expect_status ? json(*check.expect_status) : json()}};
}

json health_probe_to_json(const HealthProbeResult& result) {
  return {{"url", result.url},
          {"ready", result.ready},
          {"attempts", result.attempts},
          {"elapsed_ms", result.elapsed_ms},
          {"last_status", result.last_status ? json(*result.last_status) : json()},
          {"last_error", result.last_error ? json(*result.last_error) : json()}};
}

}  // namespace velmiros::runtime::tools
