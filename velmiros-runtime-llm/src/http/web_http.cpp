// Form encoding, status lines and charset-aware body text for the web engines, tools and drivers.
#include "velmiros/runtime/http/web_http.hpp"

#include <unicode/ucnv.h>

#include <memory>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>

#include "velmiros/base/http/http_status.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime::web {
namespace {

// Encodes form fields and turns response bodies into valid UTF-8, using the charset named in the
// content type. decode_body_text asks charset_of for that name, converts through ICU when it is
// neither missing nor UTF-8, and falls back to repairing the raw bytes when ICU fails. form_query
// builds its pairs on form_urlencode.
std::string charset_of(std::string_view content_type) {
  const std::string lower = text::to_ascii_lower(content_type);
  auto at = lower.find("charset=");
  if (at == std::string::npos) return {};
  std::string_view value = std::string_view(lower).substr(at + 8);
  value = value.substr(0, value.find(';'));
  value = text::trim_ascii_blanks(value);
  // Quotes go only as a matching pair, so "\"iso-8859-1\"" gives iso-8859-1.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

}  // namespace

std::string form_urlencode(std::string_view value) {
  static constexpr boost::urls::grammar::lut_chars kKept =
      boost::urls::grammar::lut_chars(boost::urls::grammar::alnum_chars) + "*-._";
  // For example, "a b&c" becomes "a+b%26c".
  return boost::urls::encode(value, kKept, boost::urls::encoding_opts(/*space_as_plus=*/true));
}

std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_urlencode(key);
    out += '=';
    out += form_urlencode(value);
  }
  return out;
}

std::string status_text(long status) {
  return base::http_status_text(status);
}

std::string decode_body_text(std::string_view body, std::string_view content_type) {
  const std::string charset = charset_of(content_type);
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return text::to_valid_utf8(body);
  UErrorCode status = U_ZERO_ERROR;
  // This converter only tests that ICU knows the name; ucnv_convert below takes the name again.
  std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open(charset.c_str(), &status),
                                                               &ucnv_close);
  if (U_FAILURE(status) || !converter) return text::to_valid_utf8(body);
  // Four bytes is the longest UTF-8 sequence; a 10-byte body gets 56 bytes of room.
  std::string out(body.size() * 4 + 16, '\0');
  status = U_ZERO_ERROR;
  const int32_t length =
      ucnv_convert("UTF-8", charset.c_str(), out.data(), static_cast<int32_t>(out.size()),
                   body.data(), static_cast<int32_t>(body.size()), &status);
  if (U_FAILURE(status)) return text::to_valid_utf8(body);
  // Cuts the unused zero bytes off the end.
  out.resize(static_cast<std::size_t>(length));
  return text::to_valid_utf8(out);
}

}  // namespace velmiros::runtime::web
