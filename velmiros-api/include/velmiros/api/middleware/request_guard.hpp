// Refuses what a web page on another site could make a browser send to the local daemon: a
// Host that is not an address the daemon serves (DNS rebinding), a foreign Origin on
// loopback-only or state-changing requests without credentials and on WebSocket upgrades, and
// any other request without credentials that the browser marks as another site's (an Origin
// neither the daemon's own nor one the CORS layer allows, or `Sec-Fetch-Site: cross-site`
// outside a top-level navigation). It runs before the rate limiter, so such requests spend
// nothing of the budget that the daemon's own page shares.
#pragma once

#include <string>
#include <vector>

#include "velmiros/api/layer.hpp"
#include "velmiros/api/middleware/cors.hpp"
#include "velmiros/api/server/http_message.hpp"

namespace velmiros::api {

struct RequestGuardSettings {
  std::uint16_t port = 0;
  // The daemon's own origins: its listen origin and the localhost and loopback names of its
  // port.
  std::vector<std::string> own_origins;
  // The origins the CORS layer allows (front-ends of the daemon served elsewhere): their reads
  // are answered.
  std::vector<std::string> cors_origins;
  // The trimmed API key: a request that presents it carries credentials.
  std::string api_key;
};

RequestGuardSettings request_guard_settings(const ListenAddress& listen, std::string api_key);

// True when the Host header (if any) names localhost or an IP address literal, with the
// daemon's port when a port is given.
bool host_is_served(const RequestGuardSettings& settings, const Request& request);
// True when the request carries an Origin header that must be one of the daemon's own.
bool origin_must_be_own(const RequestGuardSettings& settings, const Request& request);
// True when the browser marks the request as one a page of another site made (see above) and
// it carries no API key.
bool from_foreign_page(const RequestGuardSettings& settings, const Request& request);

Response request_guard_middleware(const RequestGuardSettings& settings, Request& request,
                                  const Next& next);

}  // namespace velmiros::api
