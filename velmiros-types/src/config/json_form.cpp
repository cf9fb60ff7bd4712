// The compact JSON form of configuration sections.
#include "velmiros/types/config/json_form.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/document/json_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {
namespace {

// Text fields are Unicode by construction (they come from TOML or JSON text); only a path can
// hold other bytes.
bool all_text_is_unicode(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::String:
      return text::is_valid_utf8(value.as_string());
    case Value::Kind::Array:
      for (const auto& element : value.as_array()) {
        if (!all_text_is_unicode(element)) return false;
      }
      return true;
    case Value::Kind::Table:
      for (const auto& [key, member] : value.as_table()) {
        if (!text::is_valid_utf8(key) || !all_text_is_unicode(member)) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

std::expected<std::string, JsonFormError> compact_json_text(const Value& written) {
  if (!all_text_is_unicode(written)) {
    return std::unexpected(JsonFormError{std::string(kInvalidPathInJson)});
  }
  return to_ordered_json(written).dump();
}

}  // namespace velmiros::types
