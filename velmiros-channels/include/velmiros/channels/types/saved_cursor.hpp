// A receive loop's position kept in a small file (a watermark, a since id, the ids already
// delivered), so that a restarted daemon replays nothing. The file is rewritten atomically; an
// empty path keeps the position in memory only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/base/log/log.hpp"

namespace velmiros::channels {

class SavedCursor {
 public:
  explicit SavedCursor(std::filesystem::path file = {}) : file_(std::move(file)) {}

  // The saved text, or nothing when there is no file (or no path).
  std::optional<std::string> load() const;
  // Replaces the saved text; a failed write is logged as a warning naming the platform, and the
  // position stays in memory.
  void save(const std::string& text, const base::Logger& log, std::string_view platform) const;

 private:
  std::filesystem::path file_;
};

}  // namespace velmiros::channels
