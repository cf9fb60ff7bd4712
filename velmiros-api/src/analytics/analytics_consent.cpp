// The stored analytics consent.
#include "velmiros/api/analytics/analytics_consent.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/records/json_text_record.hpp"

namespace velmiros::api {

// Keeps the user's analytics choice as a small JSON file in the home folder and treats doubt as
// refusal: a missing, unreadable, non-UTF-8 or unparsable file reads as not enabled. Saving
// replaces the file atomically, so a reader does not meet a half-written choice.
bool analytics_enabled_by_user(const std::filesystem::path& home) {
  auto text = base::read_whole_file(home / kAnalyticsConsentFile);
  if (!text || !text::is_valid_utf8(*text)) return false;
  auto consent = types::read_json_record_text<AnalyticsConsent>(*text);
  return consent && consent->enabled;
}

std::expected<void, base::IoError> save_analytics_consent(const std::filesystem::path& home,
                                                          const AnalyticsConsent& consent) {
  std::error_code ec;
  // A folder that already exists is no error here, so repeated saves pass.
  std::filesystem::create_directories(home, ec);
  if (ec) return std::unexpected(base::IoError{"create", home.string(), ec});
  return base::write_file_atomic(home / kAnalyticsConsentFile,
                                 nlohmann::ordered_json{{"enabled", consent.enabled}}.dump(2));
}

}  // namespace velmiros::api
