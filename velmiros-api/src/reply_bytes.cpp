// A reply's head and body as the connection writes them.
#include "reply_bytes.hpp"

#include <array>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <string_view>

namespace velmiros::api {

namespace http = boost::beast::http;

http::response<http::string_body> reply_message(const Response& response, unsigned version,
                                                bool keep_alive, bool head) {
  http::response<http::string_body> message;
  message.version(version);
  message.result(response.status);
  response.headers.for_each(
      [&](std::string_view name, std::string_view value) { message.insert(name, value); });
  message.keep_alive(keep_alive);
  if (head) {
    message.content_length(response.body.size());
  } else {
    message.body() = response.body;
    message.prepare_payload();
  }
  return message;
}

namespace {

bool blank(char c) {
  return c == ' ' || c == '\t';
}

// A field the message writes as given: a name of its own, the value without blanks around it.
bool plain_field(std::string_view name, std::string_view value) {
  using boost::beast::iequals;
  if (name.empty() || iequals(name, "connection") || iequals(name, "content-length") ||
      iequals(name, "transfer-encoding")) {
    return false;
  }
  // The message keeps a field's name and value in 16 bits each.
  if (name.size() > 60000 || value.size() > 60000) return false;
  return value.empty() || (!blank(value.front()) && !blank(value.back()));
}

}  // namespace

std::optional<std::string> plain_reply_bytes(const Response& response, unsigned version,
                                             bool keep_alive, bool head) {
  std::string out;
  if (!plain_reply_bytes_into(out, response, version, keep_alive, head)) return std::nullopt;
  return out;
}

namespace {

// The head, in `out` made room for the head and `room` more bytes.
bool write_plain_head(std::string& out, const Response& response, unsigned version, bool keep_alive,
                      std::size_t room) {
  out.clear();
  const unsigned status = response.status;
  if (version != 11 || status < 200 || status > 599 || status == 204 || status == 304) {
    return false;
  }
  // Every field is written as given and named once: the names seen so far are kept here (a
  // head with more fields than that is left to the message).
  std::array<std::string_view, 64> seen;
  std::size_t count = 0;
  std::size_t size = 64 + room;
  bool plain = true;
  response.headers.for_each([&](std::string_view name, std::string_view value) {
    if (!plain) return;
    if (count == seen.size() || !plain_field(name, value)) {
      plain = false;
      return;
    }
    for (std::size_t j = 0; j < count; ++j) {
      if (boost::beast::iequals(name, seen[j])) {
        plain = false;
        return;
      }
    }
    seen[count++] = name;
    size += name.size() + value.size() + 4;
  });
  if (!plain) return false;
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  const std::string length = std::to_string(response.body.size());
  out.reserve(size + reason.size());
  out += "HTTP/1.1 ";
  out += static_cast<char>('0' + status / 100);
  out += static_cast<char>('0' + status / 10 % 10);
  out += static_cast<char>('0' + status % 10);
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& entry : response.headers.entries()) {
    if (entry.fixed != nullptr) {
      out += entry.fixed->bytes();
      continue;
    }
    out += entry.field.first;
    out += ": ";
    out += entry.field.second;
    out += "\r\n";
  }
  if (!keep_alive) out += "Connection: close\r\n";
  out += "Content-Length: ";
  out += length;
  out += "\r\n\r\n";
  return true;
}

}  // namespace

bool plain_reply_bytes_into(std::string& out, const Response& response, unsigned version,
                            bool keep_alive, bool head) {
  const std::size_t body = head ? 0 : response.body.size();
  if (!write_plain_head(out, response, version, keep_alive, body)) return false;
  if (!head) out += response.body;
  return true;
}

bool plain_reply_head_into(std::string& out, const Response& response, unsigned version,
                           bool keep_alive) {
  return write_plain_head(out, response, version, keep_alive, 0);
}

}  // namespace velmiros::api
