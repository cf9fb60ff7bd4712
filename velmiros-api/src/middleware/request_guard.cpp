// Host and Origin checks of the local API.
#include "velmiros/api/middleware/request_guard.hpp"

#include <algorithm>
#include <charconv>

#include "velmiros/api/api_error.hpp"
#include "velmiros/api/auth/auth.hpp"
#include "velmiros/text/ascii.hpp"

namespace velmiros::api {

RequestGuardSettings request_guard_settings(const ListenAddress& listen, std::string api_key) {
  RequestGuardSettings s;
  s.api_key = std::move(api_key);
  s.port = listen.ip.port;
  std::string port = std::to_string(listen.ip.port);
  s.own_origins = {listen.origin(), "http://localhost:" + port, "http://127.0.0.1:" + port,
                   "http://[::1]:" + port};
  s.cors_origins = cors_allowed_origins(s.api_key, listen);
  return s;
}

bool host_is_served(const RequestGuardSettings& settings, const Request& request) {
  auto host = request.headers.first("host");
  // A client without a Host header is no browser; rebinding always arrives with a name.
  if (!host) return true;
  std::string_view text = *host;
  std::string_view name, port;
  bool has_port = false;
  if (text.starts_with("[")) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    name = text.substr(1, close - 1);
    std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(":")) return false;
      port = after.substr(1);
      has_port = true;
    }
    auto ip = PeerAddress::parse(name);
    if (!ip || !ip->is_v6) return false;
  } else {
    auto colon = text.find(':');
    name = text.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = text.substr(colon + 1);
      has_port = true;
    }
    // The loopback address, the name nearly every request gives, needs no parse.
    if (name != "127.0.0.1" && !text::iequals_ascii(name, "localhost")) {
      auto ip = PeerAddress::parse(name);
      if (!ip || ip->is_v6) return false;
    }
  }
  if (!has_port) return settings.port == 80;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value == settings.port;
}

bool origin_must_be_own(const RequestGuardSettings& settings, const Request& request) {
  if (!request.headers.contains("origin")) return false;
  auto upgrade = request.headers.first("upgrade");
  if (upgrade && text::iequals_ascii(text::trim_ascii_blanks(*upgrade), "websocket")) return true;
  // A page of another site cannot know the key; a session cookie is no such proof, since the
  // browser attaches it by itself.
  if (presents_api_key(request, settings.api_key)) return false;
  if (is_loopback_only_operation(request.method, request.path())) return true;
  const std::string& m = request.method;
  return m != "GET" && m != "HEAD" && m != "OPTIONS";
}

namespace {

// A page the daemon served itself, under whatever served address it was opened by (a LAN
// address when listening on all interfaces), names that same address as its origin.
bool is_own_origin(const RequestGuardSettings& settings, const Request& request,
                   std::string_view origin) {
  auto host = request.headers.first("host");
  if (host && origin.starts_with("http://") && origin.substr(7) == *host) return true;
  return std::ranges::find(settings.own_origins, origin) != settings.own_origins.end();
}

// A link followed from another site opens the dashboard: the browser's top-level navigation
// (never a frame, image, script or fetch, which a page can repeat at will).
bool is_top_level_navigation(const Request& request) {
  const std::string& m = request.method;
  auto mode = request.headers.first("sec-fetch-mode");
  auto destination = request.headers.first("sec-fetch-dest");
  return (m == "GET" || m == "HEAD") && mode && text::iequals_ascii(*mode, "navigate") &&
         destination && text::iequals_ascii(*destination, "document");
}

Response origin_refused(const Request& request, std::string detail) {
  return api_error(403, request_id_or_new(request), printable_path(request.path()),
                   "Origin not allowed", std::move(detail));
}

}  // namespace

bool from_foreign_page(const RequestGuardSettings& settings, const Request& request) {
  if (auto origin = request.headers.first("origin")) {
    if (is_own_origin(settings, request, *origin) ||
        std::ranges::find(settings.cors_origins, *origin) != settings.cors_origins.end())
      return false;
  } else {
    auto site = request.headers.first("sec-fetch-site");
    if (!site || !text::iequals_ascii(text::trim_ascii_blanks(*site), "cross-site") ||
        is_top_level_navigation(request))
      return false;
  }
  return !presents_api_key(request, settings.api_key);
}

Response request_guard_middleware(const RequestGuardSettings& settings, Request& request,
                                  const Next& next) {
  if (!host_is_served(settings, request)) {
    return api_error(403, request_id_or_new(request), printable_path(request.path()),
                     "Host not allowed",
                     "The Host header does not name an address this daemon serves.",
                     "Connect to the daemon by its own address, such as http://127.0.0.1:" +
                         std::to_string(settings.port) + ".");
  }
  if (origin_must_be_own(settings, request) &&
      !is_own_origin(settings, request, *request.headers.first("origin"))) {
    return origin_refused(request,
                          "Requests from another site's page may not change state or reach "
                          "local-only endpoints of this daemon.");
  }
  if (from_foreign_page(settings, request)) {
    return origin_refused(request,
                          "Requests from another site's page are not served by this daemon.");
  }
  return next(request);
}

}  // namespace velmiros::api
