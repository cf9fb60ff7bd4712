// Per-conversation marks of the polling adapters, read once and rewritten atomically.
#include "velmiros/channels/types/saved_marks.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/files/read_file.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"

namespace velmiros::channels {

// Keeps one number per key that only rises, loaded from a JSON file at construction and written
// back whenever raise increases one. A shared mutex lets readers run together and changes run
// alone. With an empty path the marks live in memory only.
SavedMarks::SavedMarks(std::filesystem::path file, std::string platform,
                       std::string_view log_target)
    : file_(std::move(file)), platform_(std::move(platform)), log_target_(log_target) {
  if (file_.empty()) return;
  auto text = base::read_whole_file(file_);
  if (!text) return;  // no file yet: every mark starts at 0
  nlohmann::json saved = base::parse_json_or_discarded(*text);
  if (!saved.is_object()) {
    base::Logger(log_target_).warn(platform_ + ": ignoring unreadable marks in " + file_.string());
    return;
  }
  for (const auto& [key, value] : saved.items()) {
    // The library counts unsigned values as integers too, so they are told apart here; those above
    // INT64_MAX are skipped.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
      marks_[key] = value.get<std::int64_t>();
    } else if (value.is_number_unsigned() && value.get<std::uint64_t>() <= INT64_MAX) {
      marks_[key] = static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
  }
}

std::int64_t SavedMarks::mark(const std::string& key) const {
  std::shared_lock lock(mutex_);
  auto it = marks_.find(key);
  return it == marks_.end() ? 0 : it->second;
}

// Adds the key at 0 without writing the file, and leaves an existing mark alone.
void SavedMarks::seed(const std::string& key) {
  std::unique_lock lock(mutex_);
  marks_.try_emplace(key, 0);
}

void SavedMarks::raise(const std::string& key, std::int64_t value) {
  std::unique_lock lock(mutex_);
  auto& stored = marks_[key];
  // A lower or equal value changes no mark and costs no write.
  if (value <= stored) return;
  stored = value;
  save_locked();
}

// The caller must hold the exclusive lock, which also keeps file writes in the order of the
// changes.
void SavedMarks::save_locked() {
  if (file_.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  nlohmann::json saved(marks_);
  if (auto written = base::write_file_atomic(file_, saved.dump()); !written) {
    base::Logger(log_target_)
        .warn(platform_ + ": could not save marks to " + file_.string() + ": " +
              written.error().text());
  }
}

}  // namespace velmiros::channels
