// Loading and saving a receive loop's saved position.
#include "velmiros/channels/types/saved_cursor.hpp"

#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/base/files/read_file.hpp"

namespace velmiros::channels {

// Keeps a receive position as text in one file, replaced atomically on save. An empty path turns
// both directions off, and a file that cannot be read loads as no position.
std::optional<std::string> SavedCursor::load() const {
  if (file_.empty()) return std::nullopt;
  auto text = base::read_whole_file(file_);
  if (!text) return std::nullopt;
  return text;
}

void SavedCursor::save(const std::string& text, const base::Logger& log,
                       std::string_view platform) const {
  if (file_.empty()) return;
  std::error_code ec;
  // The error is not examined: without the directory the write fails and logs the reason.
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (auto written = base::write_file_atomic(file_, text); !written) {
    log.warn(std::string(platform) + ": could not save the receive position to " + file_.string() +
             ": " + written.error().text());
  }
}

}  // namespace velmiros::channels
