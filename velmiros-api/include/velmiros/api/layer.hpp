// A layer of the API: a function that sees a request on its way in, may answer it itself, and
// otherwise hands it to the rest of the chain and sees the reply on its way out.
#pragma once

#include <functional>

#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

using Next = std::function<Response(Request&)>;
using Layer = std::function<Response(Request&, const Next&)>;

}  // namespace velmiros::api
