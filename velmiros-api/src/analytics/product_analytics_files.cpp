// Reading the product analytics files.
#include "velmiros/api/analytics/product_analytics_files.hpp"

#include "velmiros/types/records/json_text_record.hpp"

namespace velmiros::api {

namespace {

// A file that does not read as its record is a value that does not fit, with the reader's text.
template <class T>
std::expected<T, ApiOpError> read_file_record(std::string_view text) {
  auto record = types::read_json_record_text<T>(text);
  if (!record) return std::unexpected(ApiOpError::invalid_input(record.error().text()));
  return std::move(*record);
}

}  // namespace

std::expected<LifecycleFile, ApiOpError> read_lifecycle_file(std::string_view text) {
  return read_file_record<LifecycleFile>(text);
}

std::expected<PosthogDistinctFile, ApiOpError> read_posthog_distinct_file(std::string_view text) {
  return read_file_record<PosthogDistinctFile>(text);
}

}  // namespace velmiros::api
