// Query strings read into their records.
#include "velmiros/api/routes/route_queries.hpp"

#include <charconv>
#include <limits>

#include "velmiros/text/form_decode.hpp"

namespace velmiros::api {

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    out.emplace_back(
        text::form_decode(pair.substr(0, eq)),
        eq == std::string_view::npos ? std::string() : text::form_decode(pair.substr(eq + 1)));
  }
  return out;
}

std::expected<document::Value, document::ReadError> query_integer(std::string_view text,
                                                                  bool is_signed) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || (is_signed && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::unexpected(document::read_errors::custom("cannot parse integer from empty string"));
  }
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::unexpected(document::read_errors::custom("invalid digit found in string"));
    }
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  const std::uint64_t signed_limit =
      negative ? 9'223'372'036'854'775'808ULL : 9'223'372'036'854'775'807ULL;
  if (ec != std::errc() || end != text.data() + text.size() ||
      (is_signed && magnitude > signed_limit)) {
    return std::unexpected(
        document::read_errors::custom(negative ? "number too small to fit in target type"
                                               : "number too large to fit in target type"));
  }
  if (!is_signed) return document::Value::from_unsigned(magnitude);
  if (negative) {
    return document::Value(magnitude == signed_limit ? std::numeric_limits<std::int64_t>::min()
                                                     : -static_cast<std::int64_t>(magnitude));
  }
  return document::Value(static_cast<std::int64_t>(magnitude));
}

std::optional<std::string> query_param(const Request& request, std::string_view key) {
  auto query = request.query();
  if (!query) return std::nullopt;
  for (auto& [name, value] : query_pairs(*query)) {
    if (name == key) return std::move(value);
  }
  return std::nullopt;
}

}  // namespace velmiros::api
