// The readiness probe of a script_run daemon: GET the health URL until it answers with the
// expected status or the time runs out, following up to ten redirects. The URL and every hop
// pass the URL-safety gate like every fetch a model chooses; loopback stays open, since a
// daemon the agent just started listens there.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

#include "velmiros/runtime/tools/health_check.hpp"

namespace velmiros::runtime::tools {

struct ProbeTiming {
  std::chrono::milliseconds request_timeout{3000};
  std::chrono::milliseconds first_delay{250};
  std::chrono::milliseconds max_delay{1000};
};

HealthProbeResult probe_health(const std::string& url, std::uint64_t timeout_seconds,
                               std::uint16_t expect_status, std::stop_token stop,
                               ProbeTiming timing = {});

}  // namespace velmiros::runtime::tools
