// The integration templates every installation offers without a file on disk.
#pragma once

#include <string_view>
#include <vector>

namespace velmiros::extensions {

struct BuiltinIntegration {
  std::string_view id;
  std::string_view toml;  // one whole template document whose `id` equals `id`
};

// The 28 built-in templates in catalogue order, a new list on every call.
std::vector<BuiltinIntegration> builtin_integration_texts();
// True when `id` is, byte for byte, the id of a built-in template (such ids are reserved).
bool is_builtin_integration_id(std::string_view id);

}  // namespace velmiros::extensions
