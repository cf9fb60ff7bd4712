// Reading the product analytics files.
#include "velmiros/api/analytics/product_analytics_files.hpp"

#include "velmiros/types/json_text_record.hpp"

namespace velmiros::api {

std::expected<LifecycleFile, std::string> read_lifecycle_file(std::string_view text) {
  return types::read_json_record_text<LifecycleFile>(text);
}

std::expected<PosthogDistinctFile, std::string> read_posthog_distinct_file(std::string_view text) {
  return types::read_json_record_text<PosthogDistinctFile>(text);
}

}  // namespace velmiros::api
