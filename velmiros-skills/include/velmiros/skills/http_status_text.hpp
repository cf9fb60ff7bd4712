// An HTTP status as error texts write it: "404 Not Found", or "599 <unknown status code>".
#pragma once

#include <string>

namespace velmiros::skills {

std::string http_status_text(long status);

}  // namespace velmiros::skills
