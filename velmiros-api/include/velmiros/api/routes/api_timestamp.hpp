// The one form of a time in the API's replies.
#pragma once

#include <chrono>
#include <string>

namespace velmiros::api {

// RFC 3339 in UTC with "+00:00" and the shortest exact fraction of 3, 6 or 9 digits (none when
// the time falls on a whole second).
std::string api_timestamp(std::chrono::system_clock::time_point time);

}  // namespace velmiros::api
