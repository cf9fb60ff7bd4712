// Signatures, replay checks and JSON bodies of the platform webhook receivers.
#include "velmiros/channels/types/webhook_guard.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/base/json_read.hpp"

namespace velmiros::channels {

// Holds the shared steps of webhook handling: hex text for signatures, checks on a message's age
// and repetition, query and body parsing, and ready-made answers. Parsers report bad input through
// their return value, and json_request_body returns the HTTP answer to send. Only ReplayGuard
// keeps state, with its remembered ids behind a mutex.
std::string hex_lower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The window applies both ways, ends included, so a sender's clock may run behind or ahead by that
// much.
bool ReplayGuard::fresh(base::TimePoint sent_at) const {
  const auto now = std::chrono::system_clock::now();
  return sent_at >= now - window_ && sent_at <= now + window_;
}

// Asking also records the id, so it should come after the other checks. An empty id cannot be told
// from another and passes each time.
bool ReplayGuard::first_sight(const std::string& id) {
  if (id.empty()) return true;
  std::lock_guard lock(mutex_);
  return ids_.first_sight(id);
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "a%20b+c" into "a b c". A '%' without two hex digits after it makes the whole text fail.
std::optional<std::string> form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int high = hex_digit(text[i + 1]);
      int low = hex_digit(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

// "?a=1&b&a=2" gives a = "2" and b = "": the last value wins and a missing '=' means empty. No '?'
// gives an empty map, while nullopt is kept for a bad escape.
std::optional<std::map<std::string, std::string, std::less<>>> query_values(
    std::string_view target) {
  std::map<std::string, std::string, std::less<>> values;
  auto mark = target.find('?');
  if (mark == std::string_view::npos) return values;
  std::string_view query = target.substr(mark + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = form_decode(pair.substr(0, eq));
    auto value =
        form_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !value) return std::nullopt;
    values[*key] = *value;
  }
  return values;
}

MetadataValue metadata_value(const nlohmann::json& value) {
  if (value.is_null()) return nullptr;
  if (value.is_boolean()) return value.get<bool>();
  // Must come before the integer test, which is also true for unsigned values. Above INT64_MAX the
  // number becomes a double and may lose its last digits.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return static_cast<double>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return value.get<double>();
  if (value.is_string()) return value.get<std::string>();
  // Arrays and objects are kept as JSON text. Invalid UTF-8 is replaced, because dump would
  // otherwise throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

InboundResponse json_answer(int status, std::string body) {
  return InboundResponse{status, "application/json", std::move(body)};
}

InboundResponse plain_answer(int status, std::string body) {
  return InboundResponse{status, "text/plain; charset=utf-8", std::move(body)};
}

// Answers 415 for a wrong content type and 400 for a body that does not parse.
std::expected<nlohmann::json, InboundResponse> json_request_body(const InboundRequest& request) {
  std::string type = request.header("content-type").value_or("");
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Parameters are cut off first, so "application/json; charset=utf-8" passes, as does
  // "application/vnd.api+json" through its suffix.
  const std::string essence = type.substr(0, type.find(';'));
  const bool json_type = essence.find("application/json") != std::string::npos ||
                         (essence.starts_with("application/") && essence.ends_with("+json"));
  if (!json_type) {
    return std::unexpected(
        plain_answer(415, "Expected request with `Content-Type: application/json`"));
  }
  nlohmann::json body = base::parse_json_or_discarded(request.body);
  if (body.is_discarded()) {
    return std::unexpected(plain_answer(400, "Failed to parse the request body as JSON"));
  }
  return body;
}

}  // namespace velmiros::channels
