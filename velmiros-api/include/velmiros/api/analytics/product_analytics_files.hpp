// The files of product analytics under the home folder: the daemon's boot and shutdown counters
// (`product_telemetry/daemon_lifecycle.json`) and the id the daemon reports under
// (`product_analytics_daemon_distinct_id.json`), read from their JSON text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/api/api_op_error.hpp"
#include "velmiros/document/record_reader.hpp"

namespace velmiros::api {

// Every member may be absent, in the object and the array form alike.
struct LifecycleFile {
  std::optional<bool> last_clean_shutdown;
  std::uint64_t total_boots = 0;
  std::uint64_t unclean_boots = 0;
  std::uint64_t clean_shutdowns_recorded = 0;
  bool operator==(const LifecycleFile&) const = default;
};
VELMIROS_RECORD(LifecycleFile, last_clean_shutdown, total_boots, unclean_boots,
                clean_shutdowns_recorded)

struct PosthogDistinctFile {
  std::string distinct_id;
  bool operator==(const PosthogDistinctFile&) const = default;
};
VELMIROS_RECORD(PosthogDistinctFile, distinct_id)
inline document::RecordRules velmiros_record_rules(const PosthogDistinctFile*) {
  return {.required = {"distinct_id"}};
}

// Each reads the whole text of its file; the error ends with " at line L column C".
std::expected<LifecycleFile, ApiOpError> read_lifecycle_file(std::string_view text);
std::expected<PosthogDistinctFile, ApiOpError> read_posthog_distinct_file(std::string_view text);

}  // namespace velmiros::api
