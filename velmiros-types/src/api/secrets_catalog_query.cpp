// Reading of the secrets catalog query.
#include "velmiros/types/api/secrets_catalog_query.hpp"

#include "velmiros/text/form_decode.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {

std::string decode_form_component(std::string_view component) {
  const std::string bytes = text::form_decode(component);
  std::string text;
  for (std::size_t i = 0; i < bytes.size();) {
    Utf8Char c = text::decode_utf8(bytes, i);
    if (c.valid) {
      text.append(bytes, i, c.length);
    } else {
      text::append_utf8(text, 0xFFFD);
    }
    i += c.length;
  }
  return text;
}

std::expected<SecretsCatalogQuery, ReadError> read_secrets_catalog_query(std::string_view query) {
  Table parameters;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string name = decode_form_component(pair.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string() : decode_form_component(pair.substr(eq + 1));
    parameters.emplace_back(std::move(name), Value(std::move(value)));
  }
  return read_value<SecretsCatalogQuery>(Value(std::move(parameters)), kTextReading);
}

VELMIROS_RECORD_CODEC_DEFINITION(SecretsCatalogQuery)

}  // namespace velmiros::types
