// The API's time form.
#include "velmiros/api/routes/api_timestamp.hpp"

#include "velmiros/base/time.hpp"

namespace velmiros::api {

std::string api_timestamp(std::chrono::system_clock::time_point time) {
  std::string text = base::format_rfc3339(time, base::SecondsFraction::nanos);
  // "...SS.nnnnnnnnnZ": keep the fewest groups of three digits that hold the fraction exactly.
  auto dot = text.rfind('.');
  if (dot != std::string::npos) {
    std::string fraction = text.substr(dot + 1, 9);
    std::size_t keep = 9;
    while (keep > 0 && fraction.substr(keep - 3, 3) == "000") keep -= 3;
    text = text.substr(0, dot) + (keep == 0 ? "" : "." + fraction.substr(0, keep));
  } else if (text.ends_with('Z')) {
    text.pop_back();
  }
  if (text.ends_with('Z')) text.pop_back();
  return text + "+00:00";
}

}  // namespace velmiros::api
