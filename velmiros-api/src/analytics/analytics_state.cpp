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
#include "velmiros/types/records/json_text_record.hpp"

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
std::expected<std::string, base::IoError> encoded(const fs::path& path,
                                                  const nlohmann::ordered_json& object) {
  try {
    return object.dump(kStateIndent);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(
        base::IoError{"encode", path.string(), std::make_error_code(std::errc::invalid_argument)});
  }
}

std::expected<void, base::IoError> save_json_object(const fs::path& path,
                                                    const nlohmann::ordered_json& object) {
  VELMIROS_TRY(const std::string text, encoded(path, object));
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

enum class NewFile { Stored, AlreadyThere };

// Puts the text in place only when no file of that name exists: a whole file is written beside
// it and linked under the name, which fails when another process stored one first. So two
// processes creating the id file at once report under the same id.
std::expected<NewFile, base::IoError> store_if_absent(const fs::path& path, std::string_view text) {
  fs::path staged = path;
  staged += "." + base::to_string(base::new_uuid_v4()) + ".new";
  VELMIROS_TRY_STATUS(base::write_file_atomic(staged, text));
  std::error_code ec;
  fs::create_hard_link(staged, path, ec);
  std::error_code ignored;
  fs::remove(staged, ignored);
  if (ec == std::errc::file_exists) return NewFile::AlreadyThere;
  if (ec) return std::unexpected(base::IoError{"link", path.string(), ec});
  return NewFile::Stored;
}

std::optional<std::string> usable_id(const fs::path& file) {
  auto stored = read_record_file<PosthogDistinctFile>(file);
  if (!stored) return std::nullopt;
  std::string_view id = text::trim_white_space(stored->distinct_id);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

}  // namespace

namespace {

DailyState load_daily_state(const fs::path& path) {
  return read_record_file<DailyState>(path).value_or(DailyState{});
}

}  // namespace

DailyState load_eco_daily_state(const fs::path& path) {
  return load_daily_state(path);
}
DailyState load_graph_memory_daily_state(const fs::path& path) {
  return load_daily_state(path);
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
  if (auto id = usable_id(file)) return *id;
  std::string id = preferred ? std::move(*preferred) : base::to_string(base::new_uuid_v4());
  const nlohmann::ordered_json record = {{"distinct_id", id}};
  std::error_code ec;
  if (!fs::exists(file, ec) && !ec) {
    std::error_code made;
    fs::create_directories(folder, made);
    if (made) return std::unexpected(base::IoError{"create", folder.string(), made});
    VELMIROS_TRY(const std::string text, encoded(file, record));
    VELMIROS_TRY(NewFile stored, store_if_absent(file, text));
    if (stored == NewFile::Stored) return id;
    if (auto theirs = usable_id(file)) return *theirs;
  }
  // Another process may have stored the first id since this one looked.
  if (auto theirs = usable_id(file)) return *theirs;
  // An unusable file is replaced whole.
  VELMIROS_TRY_STATUS(save_json_object(file, record));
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
