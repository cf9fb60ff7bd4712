// The one request every analytics report leaves the machine as: a POST of
// {"api_key", "event", "properties"} to the service's "/capture/" path.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/api/api_op_error.hpp"

namespace velmiros::api {

// Where and how a report is sent: the service key and base URL resolved for it, and the total
// time-out of each request (connecting, sending and the answer's head).
struct CaptureTarget {
  std::string key;
  std::string base_url;
  std::chrono::seconds timeout{12};
};

// The answer's status (the body is not kept), or the transport error's text. The URL is the
// base URL followed by "/capture/"; one that does not parse fails as a transport error.
std::expected<long, ApiOpError> send_capture(const CaptureTarget& target, std::string_view event,
                                             const nlohmann::json& properties);

inline bool capture_accepted(long status) {
  return status >= 200 && status <= 299;
}

// The operating-system family of this build, as the reports name it ("linux", "windows").
std::string_view analytics_os_name();

}  // namespace velmiros::api
