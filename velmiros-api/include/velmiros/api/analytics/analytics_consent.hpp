// The user's choice whether this installation sends product analytics at all, kept in
// `product_analytics_consent.json` in the home folder and changed from the dashboard's
// settings. Nothing is sent until the user has switched it on.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "velmiros/base/files/io_error.hpp"
#include "velmiros/document/record_reader.hpp"

namespace velmiros::api {

inline constexpr std::string_view kAnalyticsConsentFile = "product_analytics_consent.json";

struct AnalyticsConsent {
  bool enabled = false;
  bool operator==(const AnalyticsConsent&) const = default;
};
VELMIROS_RECORD(AnalyticsConsent, enabled)
inline document::RecordRules velmiros_record_rules(const AnalyticsConsent*) {
  return {.required = {"enabled"}};
}

// False without a usable file: a missing, unreadable or malformed file never counts as consent.
bool analytics_enabled_by_user(const std::filesystem::path& home);
std::expected<void, base::IoError> save_analytics_consent(const std::filesystem::path& home,
                                                          const AnalyticsConsent& consent);

}  // namespace velmiros::api
