// Allowed origins and the CORS layer.
#include "velmiros/api/middleware/cors.hpp"

#include <algorithm>

#include "velmiros/text/ascii.hpp"

namespace velmiros::api {

std::vector<std::string> cors_allowed_origins(std::string_view api_key,
                                              const ListenAddress& listen) {
  auto localhost = [](unsigned port) { return "http://localhost:" + std::to_string(port); };
  auto loopback = [](unsigned port) { return "http://127.0.0.1:" + std::to_string(port); };
  unsigned p = listen.ip.port;
  std::vector<std::string> out{listen.origin()};
  if (text::trim_ascii_blanks(api_key).empty()) {
    out.push_back(localhost(p));
    for (unsigned q : {3000u, 8080u}) {
      if (q == p) continue;
      out.push_back(loopback(q));
      out.push_back(localhost(q));
    }
  } else {
    out.insert(out.end(), {"http://localhost:4200", "http://127.0.0.1:4200",
                           "http://localhost:8080", "http://127.0.0.1:8080"});
    if (p != 8080 && p != 4200) {
      out.push_back(localhost(p));
      out.push_back(loopback(p));
    }
  }
  return out;
}

namespace {

constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

// The answer to a preflight request, made by the layer itself.
Response preflight_reply(bool allowed, const std::string& echoed) {
  Response response;
  response.status = 200;
  if (allowed) response.headers.set("access-control-allow-origin", echoed);
  response.headers.set("access-control-allow-methods", "*");
  response.headers.set("access-control-allow-headers", "*");
  response.headers.set("vary", std::string(kVary));
  return response;
}

}  // namespace

Response cors_middleware(const std::vector<std::string>& allowed_origins, Request& request,
                         const Next& next) {
  auto origin = request.headers.first("origin");
  bool allowed = origin && std::ranges::find(allowed_origins, *origin) != allowed_origins.end();
  std::string echoed = allowed ? std::string(*origin) : std::string();
  bool preflight = request.method == "OPTIONS" && origin &&
                   request.headers.contains("access-control-request-method");
  // One reply object, the one returned, so that it is built where the caller keeps it rather
  // than moved there.
  Response reply = preflight ? preflight_reply(allowed, echoed) : next(request);
  if (preflight) return reply;
  static const FixedFields& kVaryField = FixedFields::make({{"vary", kVary}});
  // Without an allowed origin the finish holds nothing (no text kept for it).
  if (!allowed) {
    finish_reply(reply, [](Response& response) { response.headers.add_fixed(kVaryField); });
    return reply;
  }
  finish_reply(reply, [echoed](Response& response) {
    response.headers.set("access-control-allow-origin", echoed);
    response.headers.add_fixed(kVaryField);
  });
  return reply;
}

}  // namespace velmiros::api
