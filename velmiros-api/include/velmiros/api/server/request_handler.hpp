// What the server runs for each request it has read: the application (routes wrapped in their
// layers) fills it in, so that the server knows nothing of routes or layers.
#pragma once

#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // The reply to one request; may run on any thread.
  virtual Response handle(Request& request) const = 0;
  // Whether a request presents the credentials of the authentication layer (the server serves
  // such requests from places it keeps for them).
  virtual bool presents_credentials(const Request& request) const = 0;
};

}  // namespace velmiros::api
