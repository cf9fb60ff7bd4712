// The highest message id a polling receive loop has taken per conversation, shared by the loops of
// one adapter and kept in a file (when it has one) so that a restart does not hand the same
// messages to the agents again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace velmiros::channels {

class SavedMarks {
 public:
  // `platform` starts the warning logged when the file cannot be read or written ("Keybase").
  SavedMarks(std::filesystem::path file, std::string platform, std::string_view log_target);

  // The mark of `key`; 0 when none was taken.
  std::int64_t mark(const std::string& key) const;
  // Gives `key` the mark 0 unless it has one.
  void seed(const std::string& key);
  // Raises the mark of `key` to `value` and saves; a failed save is logged and the mark stays in
  // memory.
  void raise(const std::string& key, std::int64_t value);

 private:
  void save_locked();

  std::filesystem::path file_;
  std::string platform_;
  std::string log_target_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::int64_t> marks_;
};

}  // namespace velmiros::channels
