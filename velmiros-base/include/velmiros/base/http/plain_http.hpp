// Which requests http_request sends on its own plain client instead of libcurl.
#pragma once

namespace velmiros::base {

struct HttpRequest;

// True when http_request sends `request` itself: a plain http:// URL to an IPv4 address, no
// proxy in the environment, no address pins, no redirects to follow, a method and headers whose
// bytes on the wire are known to be the same as libcurl's, and the libcurl build those bytes
// and the answer handling were matched against. Every other request goes to libcurl.
bool plain_http_takes(const HttpRequest& request);

}  // namespace velmiros::base
