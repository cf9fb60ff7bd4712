// Reading and writing the desktop's analytics files.
#include "velmiros/desktop/product_analytics/desktop_analytics_files.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/api/analytics/analytics_consent.hpp"
#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/records/json_text_record.hpp"

namespace velmiros::desktop {
namespace {

namespace fs = std::filesystem;
using Ordered = nlohmann::ordered_json;

// Keeps the desktop's analytics choices and progress in files under the application data folder.
// The path functions fail when that folder is unknown; the loaders turn a missing, unreadable,
// non-UTF-8 or malformed file into an empty result, and the savers all end in save_text. Records
// are stored as JSON, the last version as plain text. Callers get a path first, check it, and then
// load or save with it.
template <typename Record>
std::optional<Record> read_record(const fs::path& path) {
  auto text = base::read_whole_file(path);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  auto record = types::read_json_record_text<Record>(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// The parent folder is created on demand, and one that already exists is no error. If creating it
// fails, nothing is written; a path without a parent goes straight to the write.
std::expected<void, base::IoError> save_text(const fs::path& path, std::string_view text) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(base::IoError{"create", path.parent_path().string(), ec});
  return base::write_file_atomic(path, text);
}

// dump throws on a string that is not valid UTF-8, which is turned into an IoError here. Encoding
// is finished before the file is touched, so such a failure leaves the stored record as it was.
std::expected<void, base::IoError> save_object(const fs::path& path, const Ordered& object) {
  std::string text;
  try {
    text = object.dump(2);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(
        base::IoError{"encode", path.string(), std::make_error_code(std::errc::invalid_argument)});
  }
  return save_text(path, text);
}

// An absent value is written as an explicit null, so the key stays in the file.
Ordered optional_text(const std::optional<std::string>& value) {
  return value ? Ordered(*value) : Ordered(nullptr);
}

AnalyticsPath desktop_analytics_path(const fs::path& app_data_dir, std::string_view file) {
  // Joining an empty folder with the file name would give a relative path, and the file would land
  // in the working directory.
  if (app_data_dir.empty()) {
    return std::unexpected(DesktopError::unavailable("no application data folder"));
  }
  return app_data_dir / file;
}

// An unknown folder and a missing file give the same empty result, so the yes-or-no questions
// below answer false for both.
template <typename Record>
std::optional<Record> load_from(const AnalyticsPath& path) {
  if (!path) return std::nullopt;
  return read_record<Record>(*path);
}

}  // namespace

AnalyticsPath telemetry_prefs_path(const fs::path& app_data_dir) {
  return desktop_analytics_path(app_data_dir, kTelemetryPrefsFile);
}
AnalyticsPath send_state_path(const fs::path& app_data_dir) {
  return desktop_analytics_path(app_data_dir, kSendStateFile);
}
AnalyticsPath eco_daily_state_path(const fs::path& app_data_dir) {
  return desktop_analytics_path(app_data_dir, kEcoDailyFile);
}
AnalyticsPath product_daily_state_path(const fs::path& app_data_dir) {
  return desktop_analytics_path(app_data_dir, kProductDailyFile);
}
AnalyticsPath last_version_path(const fs::path& app_data_dir) {
  return desktop_analytics_path(app_data_dir, kLastVersionFile);
}

std::optional<TelemetryPrefs> load_telemetry_prefs(const fs::path& path) {
  return read_record<TelemetryPrefs>(path);
}
std::optional<SendState> load_send_state(const fs::path& path) {
  return read_record<SendState>(path);
}
std::optional<EcoDailyState> load_eco_daily_state(const fs::path& path) {
  return read_record<EcoDailyState>(path);
}
std::optional<DesktopProductDailyState> load_product_daily_state(const fs::path& path) {
  return read_record<DesktopProductDailyState>(path);
}

std::optional<std::string> read_last_version(const fs::path& path) {
  auto text = base::read_whole_file(path);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  // Trimming keeps a trailing line break from making equal versions differ: "1.2.3\n" reads as
  // "1.2.3". A file with only white space counts as no version.
  std::string_view version = text::trim_white_space(*text);
  if (version.empty()) return std::nullopt;
  return std::string(version);
}

std::expected<void, base::IoError> save_telemetry_prefs(const fs::path& path,
                                                        const TelemetryPrefs& prefs) {
  return save_object(path,
                     {{"opt_out", prefs.opt_out}, {"consent_instant", prefs.consent_instant}});
}
std::expected<void, base::IoError> save_send_state(const fs::path& path, const SendState& state) {
  return save_object(path, {{"distinct_id", optional_text(state.distinct_id)},
                            {"first_open_sent", state.first_open_sent}});
}
std::expected<void, base::IoError> save_eco_daily_state(const fs::path& path,
                                                        const EcoDailyState& state) {
  return save_object(path,
                     {{"last_processed_utc_day", optional_text(state.last_processed_utc_day)}});
}
std::expected<void, base::IoError> save_product_daily_state(const fs::path& path,
                                                            const DesktopProductDailyState& state) {
  return save_object(path, {{"last_sent_utc_day", optional_text(state.last_sent_utc_day)}});
}
std::expected<void, base::IoError> write_last_version(const fs::path& path,
                                                      std::string_view version) {
  return save_text(path, version);
}

// Without readable prefs the answer is false, which means the user has not opted out here; the
// home's own switch is asked separately.
bool user_opted_out(const fs::path& app_data_dir) {
  auto prefs = load_from<TelemetryPrefs>(telemetry_prefs_path(app_data_dir));
  return prefs && prefs->opt_out;
}
bool instant_consent_given(const fs::path& app_data_dir) {
  auto prefs = load_from<TelemetryPrefs>(telemetry_prefs_path(app_data_dir));
  return prefs && prefs->consent_instant;
}
// Rests on the state file alone, so if that file is lost the event counts as unsent.
bool first_open_already_sent(const fs::path& app_data_dir) {
  auto state = load_from<SendState>(send_state_path(app_data_dir));
  return state && state->first_open_sent;
}

// Records the user's choice in two places: the desktop's prefs and the consent kept under the home
// directory. An unknown data folder ends the call before either is changed.
std::expected<void, DesktopError> set_desktop_product_analytics_prefs(const fs::path& app_data_dir,
                                                                      const fs::path& home,
                                                                      bool opt_out,
                                                                      bool from_wizard) {
  auto path = telemetry_prefs_path(app_data_dir);
  if (!path) return std::unexpected(path.error());
  const auto previous = load_telemetry_prefs(*path);
  // Instant consent is kept once given. With a stored true and from_wizard false the result is
  // still true, so changing opt_out later does not bring the waiting period back.
  const TelemetryPrefs prefs{
      .opt_out = opt_out,
      .consent_instant = (previous && previous->consent_instant) || from_wizard};
  if (auto saved = save_telemetry_prefs(*path, prefs); !saved) {
    return std::unexpected(DesktopError::io(saved.error().text()));
  }
  // The desktop prefs are already saved at this point, so an error returned from here means that
  // only the home's consent was not updated. The flag is inverted: opt_out true is stored as
  // enabled false.
  if (auto saved = api::save_analytics_consent(home, {.enabled = !opt_out}); !saved) {
    return std::unexpected(DesktopError::io(saved.error().text()));
  }
  return {};
}

}  // namespace velmiros::desktop
