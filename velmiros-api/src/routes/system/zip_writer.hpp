// A zip archive written entry by entry (libzip): Deflate-compressed entries with Unix mode 0644
// and the format's earliest time stamp. Nothing is on disk under the archive's name until
// `finish` has written it whole; sources are read then, so files added must still exist.
// Every failure is Io, with libzip's text.
#pragma once

#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/api/api_op_error.hpp"

struct zip;

namespace velmiros::api {

class ZipWriter {
 public:
  static ApiOpResult<ZipWriter> create(const std::filesystem::path& path);
  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();  // an unfinished archive is discarded

  // The file's bytes under `name`; a source that is missing or a folder adds nothing.
  ApiOpResult<void> add_file(const std::filesystem::path& source, std::string_view name);
  ApiOpResult<void> add_bytes(std::string bytes, std::string_view name);
  ApiOpResult<void> finish();

  // The names of the entries added so far, in order.
  const std::vector<std::string>& names() const { return names_; }

 private:
  explicit ZipWriter(::zip* archive) : archive_(archive) {}
  ApiOpResult<void> added(long long index, std::string_view name);

  ::zip* archive_ = nullptr;
  std::list<std::string> buffers_;  // the bytes of add_bytes, held until the archive is written
  std::vector<std::string> names_;
};

}  // namespace velmiros::api
