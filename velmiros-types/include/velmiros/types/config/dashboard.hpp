// The `dashboard` section: what the dashboard's home-directory browser may change. Patterns
// are kept as written, in file order; their glob syntax is checked where they are matched.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct DashboardConfig {
  // Globs, relative to the home directory, of the files the dashboard may write and move; an
  // empty list turns editing and moving off.
  std::vector<std::string> home_editable_globs;
  bool home_edit_backup = true;
  std::uint64_t home_edit_max_bytes = 524288;

  bool operator==(const DashboardConfig&) const = default;
};
VELMIROS_RECORD(DashboardConfig, home_editable_globs, home_edit_backup, home_edit_max_bytes)
VELMIROS_RECORD_CODEC(DashboardConfig)

std::expected<DashboardConfig, ReadError> read_dashboard_config(const Value& value);

}  // namespace velmiros::types
