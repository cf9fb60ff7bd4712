// Request ids, the request log, security headers and request tracing.
#include "velmiros/api/middleware/middleware.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/uuid.hpp"

namespace velmiros::api {

namespace {

const base::Logger& logger() {
  static const base::Logger instance("velmiros_api::middleware");
  return instance;
}

const base::Logger& server_logger() {
  static const base::Logger instance("velmiros_api::server");
  return instance;
}

std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The reads the dashboard repeats every few seconds while it is open (status, agents and
// approvals pages): answered, they are logged at debug level, or they would make most of the
// daemon's log. Refused or failed, they are logged as every other request.
bool is_dashboard_poll(std::string_view method, std::string_view path, unsigned status) {
  if (method != "GET" || status >= 400) return false;
  return path == "/api/health" || path == "/api/system/daemon-resources" || path == "/api/agents" ||
         path == "/api/approvals";
}

}  // namespace

Response request_log_middleware(Request& request, const Next& next) {
  std::string id = base::to_string(base::new_uuid_v4());
  request.request_id = id;
  std::string method = request.method;
  std::string path = printable_path(request.path());
  auto start = std::chrono::steady_clock::now();

  Response reply = next(request);
  finish_reply(reply, [id = std::move(id), method = std::move(method), path = std::move(path),
                       start](Response& response) mutable {
    const base::LogLevel level = is_dashboard_poll(method, path, response.status)
                                     ? base::LogLevel::debug
                                     : base::LogLevel::info;
    if (logger().enabled(level)) {
      // The fields of the thread's last request line, given this request's values: their names
      // are not made again and their texts keep their room (a network thread logs a line for
      // every request it answers).
      thread_local std::array<base::LogField, 5> fields{
          base::LogField("request_id", std::string()), base::LogField("method", std::string()),
          base::LogField("path", std::string()), base::LogField("status", std::uint64_t{0}),
          base::LogField("latency_ms", std::uint64_t{0})};
      std::get<std::string>(fields[0].value) = id;
      std::get<std::string>(fields[1].value) = method;
      std::get<std::string>(fields[2].value) = path;
      fields[3].value = std::uint64_t{response.status};
      fields[4].value = millis_since(start);
      base::log_fields(level, logger().target(), "API request", fields);
    }
    // Each reply is finished once: the id is not needed after it. Most replies have no id of
    // their own to replace.
    if (response.headers.contains("x-request-id")) {
      response.headers.set("x-request-id", std::move(id));
    } else {
      response.headers.add("x-request-id", std::move(id));
    }
  });
  return reply;
}

Response security_headers_middleware(Request& request, const Next& next) {
  // The same texts on every reply: kept once, with and without the default policy.
  static const FixedFields& kWithPolicy = FixedFields::make({
      {"x-content-type-options", "nosniff"},
      {"x-frame-options", "DENY"},
      {"x-xss-protection", "1; mode=block"},
      {"content-security-policy", kDefaultContentSecurityPolicy},
      {"referrer-policy", "strict-origin-when-cross-origin"},
      {"cache-control", "no-store, no-cache, must-revalidate"},
      {"strict-transport-security", "max-age=63072000; includeSubDomains"},
  });
  static const FixedFields& kWithoutPolicy = FixedFields::make({
      {"x-content-type-options", "nosniff"},
      {"x-frame-options", "DENY"},
      {"x-xss-protection", "1; mode=block"},
      {"referrer-policy", "strict-origin-when-cross-origin"},
      {"cache-control", "no-store, no-cache, must-revalidate"},
      {"strict-transport-security", "max-age=63072000; includeSubDomains"},
  });
  Response reply = next(request);
  finish_reply(reply, [](Response& response) {
    auto& h = response.headers;
    // Each field replaces the reply's own of its name, at the end, in this order; a reply's own
    // policy stays where it is. One pass removes them all first.
    const bool own_policy = h.contains("content-security-policy");
    h.remove_each({"x-content-type-options", "x-frame-options", "x-xss-protection",
                   "referrer-policy", "cache-control", "strict-transport-security"});
    // The block, the request id and the CORS layer's field come on top of the reply's own.
    h.reserve(h.entries().size() + 3);
    h.add_fixed(own_policy ? kWithoutPolicy : kWithPolicy);
  });
  return reply;
}

Response tracing_middleware(Request& request, const Next& next) {
  auto start = std::chrono::steady_clock::now();
  if (server_logger().enabled(base::LogLevel::debug)) {
    // The target's `token` parameter is an API key: it is never written out.
    server_logger().debug("started processing request",
                          {{"method", request.method}, {"uri", loggable_target(request.target)}});
  }
  // Made in place by the chain, not moved into a reply made empty first. A failed request's
  // reply is not finished here.
  bool failed = false;
  Response reply = [&] {
    try {
      return next(request);
    } catch (const std::exception& e) {
      failed = true;
      server_logger().error("request failed",
                            {{"error", e.what()}, {"latency_ms", millis_since(start)}});
      return Response::text(500, "Internal Server Error");
    }
  }();
  if (failed) return reply;
  finish_reply(reply, [start](Response& response) {
    if (response.status >= 500) {
      server_logger().error("response failed",
                            {{"status", response.status}, {"latency_ms", millis_since(start)}});
    } else if (server_logger().enabled(base::LogLevel::debug)) {
      server_logger().debug("finished processing request",
                            {{"status", response.status}, {"latency_ms", millis_since(start)}});
    }
    // A body written while it is made ends later than its reply's head: its end is told too.
    if (response.stream) {
      response.stream = [inner = std::move(response.stream), start](BodyStream& out,
                                                                    std::stop_token stop) {
        inner(out, std::move(stop));
        if (server_logger().enabled(base::LogLevel::debug)) {
          server_logger().debug("end of response body stream",
                                {{"latency_ms", millis_since(start)}});
        }
      };
    }
  });
  return reply;
}

}  // namespace velmiros::api
