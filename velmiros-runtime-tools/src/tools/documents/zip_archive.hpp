// A zip archive held in memory, read entry by entry, with limits on what it may unpack: an
// Office or OpenDocument file of a few megabytes can claim gigabytes of content or millions of
// entries, and nothing is inflated beyond the limits.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmiros::runtime::tools {

inline constexpr std::size_t kZipMaxEntries = 10'000;
inline constexpr std::size_t kZipMaxUnpackedBytes = 200 * 1024 * 1024;

class ZipArchive {
 public:
  // Opens the archive over `bytes`, which the archive keeps a copy of.
  static std::expected<ZipArchive, std::string> open(std::string_view bytes);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  std::size_t entry_count() const;
  std::expected<std::string, std::string> entry_name(std::size_t index) const;
  // The index of the entry of exactly this name.
  std::optional<std::size_t> find(std::string_view name) const;
  // An entry's content; every read counts against the archive's unpacked limit.
  std::expected<std::string, std::string> read(std::size_t index);

 private:
  struct State;
  explicit ZipArchive(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velmiros::runtime::tools
