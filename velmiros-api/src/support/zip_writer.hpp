// A zip archive written entry by entry: Deflate-compressed entries with Unix mode 0644 and the
// format's earliest time stamp, the central directory written by `finish`. Entries and the
// archive stay below 4 GiB (no zip64); a larger one is an error.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace velmiros::api {

class ZipWriter {
 public:
  static std::expected<ZipWriter, std::string> create(const std::filesystem::path& path);

  // The file's bytes under `name`; a source that is missing or a folder adds nothing.
  std::expected<void, std::string> add_file(const std::filesystem::path& source,
                                            std::string_view name);
  std::expected<void, std::string> add_bytes(std::string_view bytes, std::string_view name);
  std::expected<void, std::string> finish();

  // The names of the entries written so far, in order.
  const std::vector<std::string>& names() const { return names_; }

 private:
  struct Central {
    std::string name;
    std::uint32_t crc = 0;
    std::uint32_t compressed = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
  };
  explicit ZipWriter(std::ofstream out) : out_(std::move(out)) {}
  template <class Source>
  std::expected<void, std::string> add(std::string_view name, Source&& read_chunk);

  std::ofstream out_;
  std::vector<Central> entries_;
  std::vector<std::string> names_;
};

}  // namespace velmiros::api
