// The daemon's analytics state files, the install id and the lifecycle counters.
#include "velmiros/api/analytics/analytics_state.hpp"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "velmiros/api/analytics/product_analytics_files.hpp"
#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/result.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"
#include "velmiros/types/json_text_record.hpp"

namespace velmiros::api {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kLifecycleCountCap = 1'000'000;
constexpr int kStateIndent = 2;

template <typename Record>
std::optional<Record> read_record_file(const fs::path& path) {
  auto text = base::read_whole_file(path);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  auto record = types::read_json_record_text<Record>(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// One key per line, two spaces in; no line end after the closing brace.
std::expected<void, base::IoError> save_json_object(const fs::path& path,
                                                    const nlohmann::ordered_json& object) {
  std::string text;
  try {
    text = object.dump(kStateIndent);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(
        base::IoError{"encode", path.string(), std::make_error_code(std::errc::invalid_argument)});
  }
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(base::IoError{"create", path.parent_path().string(), ec});
  return base::write_file_atomic(path, text);
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Serialises the first calls that create the id file, so that racing reports of one process
// never each choose an id of their own.
std::mutex& distinct_id_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

DailyState load_daily_state(const fs::path& path) {
  return read_record_file<DailyState>(path).value_or(DailyState{});
}

ProductDailyState load_product_daily_state(const fs::path& path) {
  return read_record_file<ProductDailyState>(path).value_or(ProductDailyState{});
}

std::expected<void, base::IoError> save_daily_state(const fs::path& path, const DailyState& state) {
  return save_json_object(
      path, {{"last_processed_utc_day", optional_text(state.last_processed_utc_day)}});
}

std::expected<void, base::IoError> save_product_daily_state(const fs::path& path,
                                                            const ProductDailyState& state) {
  return save_json_object(path, {{"last_sent_utc_day", optional_text(state.last_sent_utc_day)}});
}

std::expected<std::string, base::IoError> daemon_distinct_id(const fs::path& folder,
                                                             std::optional<std::string> preferred) {
  const fs::path file = folder / kDistinctIdFile;
  std::lock_guard lock(distinct_id_mutex());
  if (auto stored = read_record_file<PosthogDistinctFile>(file)) {
    std::string_view id = text::trim_white_space(stored->distinct_id);
    if (!id.empty()) return std::string(id);
  }
  std::string id = preferred ? std::move(*preferred) : base::to_string(base::new_uuid_v4());
  VELMIROS_TRY_STATUS(save_json_object(file, {{"distinct_id", id}}));
  return id;
}

nlohmann::json daemon_lifecycle_counters(const fs::path& home) {
  LifecycleFile lifecycle;
  if (auto text = base::read_whole_file(home / "product_telemetry" / "daemon_lifecycle.json");
      text && text::is_valid_utf8(*text)) {
    lifecycle = read_lifecycle_file(*text).value_or(LifecycleFile{});
  }
  auto capped = [](std::uint64_t n) { return std::min(n, kLifecycleCountCap); };
  return {{"total_daemon_boots", capped(lifecycle.total_boots)},
          {"total_unclean_boots", capped(lifecycle.unclean_boots)},
          {"total_clean_shutdowns_recorded", capped(lifecycle.clean_shutdowns_recorded)}};
}

}  // namespace velmiros::api
