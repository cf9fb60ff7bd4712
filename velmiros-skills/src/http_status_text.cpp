/*
 * Turns a numeric HTTP status into a printable string: the number, a space and a reason phrase.
 * The phrase comes from a fixed switch, so the same number yields the same text, whatever phrase a
 * server may have sent.
 */
#include "velmiros/skills/http_status_text.hpp"

#include <string_view>

namespace velmiros::skills {
namespace {

std::string_view reason(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    // Codes not listed above land here, including valid ones such as 418, zero and negative
    // numbers.
    default:
      return "<unknown status code>";
  }
}

}  // namespace

// The number is kept even when the phrase is unknown: 404 gives "404 Not Found", 418 gives "418
// <unknown status code>".
std::string http_status_text(long status) {
  return std::to_string(status) + " " + std::string(reason(status));
}

}  // namespace velmiros::skills
