// Header map, peer address and request path helpers.
#include "velmiros/api/http_message.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "velmiros/base/log.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::api {

// Implements the case-insensitive header list, peer address parsing and printing, the split of a
// request target into path and query, and the building of replies, including ones completed later.
// Headers are kept as a plain sequence, so lookups scan it and the first match wins. Other helpers
// make targets printable for logs and test header values.
std::optional<std::string_view> Headers::first(std::string_view name) const {
  for (const auto& [field_name, value] : fields_) {
    if (text::iequals_ascii(field_name, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// Drops every field of that name first, so exactly one is left, at the end of the list. Use add to
// keep repeated fields.
void Headers::set(std::string_view name, std::string value) {
  remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return text::iequals_ascii(f.first, name); });
}

void Headers::remove_each(std::initializer_list<std::string_view> names) {
  std::erase_if(fields_, [&](const Field& f) {
    for (std::string_view name : names) {
      if (text::iequals_ascii(f.first, name)) return true;
    }
    return false;
  });
}

std::optional<PeerAddress> PeerAddress::parse(std::string_view ip_text, std::uint16_t port) {
  // Read as a C string, up to a NUL if there is one; the longest address text is an IPv6 one
  // with an IPv4 tail (45 characters).
  ip_text = ip_text.substr(0, ip_text.find('\0'));
  char text[64];
  // Leaves room for the terminator that inet_pton needs: 63 characters fit, 64 are refused.
  if (ip_text.size() >= sizeof text) return std::nullopt;
  ip_text.copy(text, ip_text.size());
  text[ip_text.size()] = '\0';
  PeerAddress out;
  out.port = port;
  if (::inet_pton(AF_INET, text, out.bytes.data()) == 1) return out;
  // The flag must be set before the IPv6 attempt, since ip_text and is_loopback use it to decide
  // how to read the bytes.
  out.is_v6 = true;
  if (::inet_pton(AF_INET6, text, out.bytes.data()) == 1) return out;
  return std::nullopt;
}

std::string PeerAddress::ip_text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(is_v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

bool PeerAddress::is_loopback() const {
  if (!is_v6) return bytes[0] == 127;
  // Only ::1 itself: a mapped ::ffff:127.0.0.1 is not the local machine's own IPv6 loopback.
  for (std::size_t i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

std::string_view Request::path() const {
  std::string_view t = target;
  auto q = t.find('?');
  if (q != std::string_view::npos) t = t.substr(0, q);
  return t.empty() ? std::string_view("/") : t;
}

// Tells a missing query from an empty one: "/a" gives nullopt, "/a?" gives an empty view. The view
// points into target.
std::optional<std::string_view> Request::query() const {
  auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  return std::string_view(target).substr(q + 1);
}

Response Response::later(DeferredReply start) {
  Response r;
  r.deferred = std::move(start);
  return r;
}

// Wraps a deferred reply so that `finish` runs on the completed response before it reaches the
// sink. Only the deferred part of `response` is kept; its status, headers and body are dropped.
// Starting the reply moves `finish` out, so it can be started once.
Response finish_later(Response response, std::function<Response(Response)> finish) {
  DeferredReply inner = std::move(response.deferred);
  return Response::later(
      [inner = std::move(inner), finish = std::move(finish)](ReplySink sink) mutable {
        inner([finish = std::move(finish), sink = std::move(sink)](Response done) {
          sink(finish(std::move(done)));
        });
      });
}

std::string printable_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t length = text::utf8_sequence_length(path, at);
    // Zero means no valid sequence starts here. That single byte is escaped, 0xFF becoming %FF,
    // and scanning resumes at the next one.
    if (length == 0) {
      auto byte = static_cast<unsigned char>(path[at]);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
      ++at;
      continue;
    }
    out.append(path.substr(at, length));
    at += length;
  }
  return out;
}

std::string loggable_target(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return printable_path(target);
  return printable_path(target.substr(0, q + 1)) +
         base::query_for_log(target.substr(q + 1), [](std::string_view piece) {
           return piece.starts_with("token=") ? std::string("token=[redacted]")
                                              : printable_path(piece);
         });
}

Response Response::json(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

Response Response::text(unsigned status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.set("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

// Accepts tab and 0x20 to 0x7E, so CR, LF and bytes from 0x80 up fail. An empty value passes.
bool is_visible_header_value(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

}  // namespace velmiros::api
