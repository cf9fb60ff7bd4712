// The daemon health probe and the health check's JSON forms.
#include "velmiros/runtime/tools/process/health_probe.hpp"

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "velmiros/base/http_client.hpp"
#include "velmiros/base/url_gate.hpp"

namespace velmiros::runtime::tools {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::optional<std::uint64_t> non_negative(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

std::expected<WorkspaceActionHealthCheck, std::string> read_fields(const json& url,
                                                                   const json* timeout,
                                                                   const json* status) {
  if (!url.is_string())
    return std::unexpected(std::string("invalid type: expected a string for `url`"));
  WorkspaceActionHealthCheck check{url.get<std::string>(), std::nullopt, std::nullopt};
  if (timeout && !timeout->is_null()) {
    auto value = non_negative(*timeout);
    if (!value)
      return std::unexpected(std::string("invalid type: expected u64 for `timeout_seconds`"));
    check.timeout_seconds = *value;
  }
  if (status && !status->is_null()) {
    auto value = non_negative(*status);
    if (!value || *value > 65535) {
      return std::unexpected(std::string("invalid value: expected u16 for `expect_status`"));
    }
    check.expect_status = static_cast<std::uint16_t>(*value);
  }
  return check;
}

}  // namespace

std::expected<WorkspaceActionHealthCheck, std::string> deserialize_health_check(const json& value) {
  if (value.is_object()) {
    auto url = value.find("url");
    if (url == value.end()) return std::unexpected(std::string("missing field `url`"));
    auto timeout = value.find("timeout_seconds");
    auto status = value.find("expect_status");
    return read_fields(*url, timeout == value.end() ? nullptr : &*timeout,
                       status == value.end() ? nullptr : &*status);
  }
  if (value.is_array()) {
    if (value.size() < 3) {
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct WorkspaceActionHealthCheck with 3 elements");
    }
    if (value.size() > 3) {
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected fewer elements in array");
    }
    return read_fields(value[0], &value[1], &value[2]);
  }
  return std::unexpected(std::string("invalid type: expected struct WorkspaceActionHealthCheck"));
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

HealthProbeResult probe_health(const std::string& url, std::uint64_t timeout_seconds,
                               std::uint16_t expect_status, std::stop_token stop,
                               ProbeTiming timing) {
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(timeout_seconds);
  HealthProbeResult result;
  result.url = url;
  auto delay = timing.first_delay;
  std::mutex mutex;
  std::condition_variable_any wake;
  while (true) {
    ++result.attempts;
    base::UrlGateOptions gate;
    gate.allow_loopback = true;
    auto checked = base::check_url(url, gate);
    if (!checked) {
      result.last_error = checked.error().message;
      result.last_status.reset();
    } else {
      base::HttpRequest request;
      request.url = checked->url;
      request.resolve = checked->resolve_entries();
      request.timeout = timing.request_timeout;
      request.connect_timeout = timing.request_timeout;
      request.stop = stop;
      request.max_body_bytes = 1024 * 1024;
      auto response = base::http_request(std::move(request));
      if (response) {
        result.last_error.reset();
        result.last_status = static_cast<std::uint16_t>(response->status);
        if (response->status == expect_status) {
          result.ready = true;
          break;
        }
      } else {
        result.last_error = response.error().message;
        result.last_status.reset();
      }
    }
    auto now = Clock::now();
    if (now >= deadline || stop.stop_requested()) break;
    auto sleep =
        std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), delay);
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, sleep, [] { return false; });
    delay = std::min(delay * 2, timing.max_delay);
  }
  result.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  return result;
}

}  // namespace velmiros::runtime::tools
