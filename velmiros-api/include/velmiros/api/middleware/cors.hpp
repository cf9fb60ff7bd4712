// The CORS layer: an exact list of allowed origins derived from the listen address and
// whether an API key is set. It answers preflights itself and never refuses a request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "velmiros/api/layer.hpp"
#include "velmiros/api/server/http_message.hpp"
#include "velmiros/api/server/listen_address.hpp"

namespace velmiros::api {

std::vector<std::string> cors_allowed_origins(std::string_view api_key,
                                              const ListenAddress& listen);

Response cors_middleware(const std::vector<std::string>& allowed_origins, Request& request,
                         const Next& next);

}  // namespace velmiros::api
