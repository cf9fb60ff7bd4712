// The zip writer of support bundles, over libzip.
#include "routes/system/zip_writer.hpp"

#include <zip.h>

#include <ctime>
#include <utility>

namespace velmiros::api {
namespace {

constexpr zip_uint32_t kUnixMode0644 = 0100644u << 16;

std::string archive_error(::zip* archive) {
  return zip_strerror(archive);
}

// 1980-01-01 00:00:00, the earliest time the format holds.
std::time_t earliest_zip_time() {
  std::tm t{};
  t.tm_year = 80;
  t.tm_mon = 0;
  t.tm_mday = 1;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

}  // namespace

ApiOpResult<ZipWriter> ZipWriter::create(const std::filesystem::path& path) {
  int code = 0;
  ::zip* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(ApiOpError::io(std::move(text)));
  }
  return ZipWriter(archive);
}

ZipWriter::ZipWriter(ZipWriter&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)),
      buffers_(std::move(other.buffers_)),
      names_(std::move(other.names_)) {}

ZipWriter& ZipWriter::operator=(ZipWriter&& other) noexcept {
  if (this != &other) {
    if (archive_) zip_discard(archive_);
    archive_ = std::exchange(other.archive_, nullptr);
    buffers_ = std::move(other.buffers_);
    names_ = std::move(other.names_);
  }
  return *this;
}

ZipWriter::~ZipWriter() {
  if (archive_) zip_discard(archive_);
}

ApiOpResult<void> ZipWriter::added(long long index, std::string_view name) {
  if (index < 0)
    return std::unexpected(
        ApiOpError::io("zip start " + std::string(name) + ": " + archive_error(archive_)));
  const auto at = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive_, at, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_external_attributes(archive_, at, 0, ZIP_OPSYS_UNIX, kUnixMode0644) != 0 ||
      zip_file_set_mtime(archive_, at, earliest_zip_time(), 0) != 0) {
    return std::unexpected(
        ApiOpError::io("zip start " + std::string(name) + ": " + archive_error(archive_)));
  }
  names_.emplace_back(name);
  return {};
}

ApiOpResult<void> ZipWriter::add_file(const std::filesystem::path& source, std::string_view name) {
  std::error_code ec;
  auto status = std::filesystem::status(source, ec);
  if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) return {};
  zip_source_t* src = zip_source_file(archive_, source.c_str(), 0, 0);
  if (!src)
    return std::unexpected(
        ApiOpError::io("open " + std::string(name) + ": " + archive_error(archive_)));
  const std::string entry(name);
  const auto index =
      zip_file_add(archive_, entry.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) zip_source_free(src);
  return added(index, name);
}

ApiOpResult<void> ZipWriter::add_bytes(std::string bytes, std::string_view name) {
  const std::string& held = buffers_.emplace_back(std::move(bytes));
  zip_source_t* src = zip_source_buffer(archive_, held.data(), held.size(), 0);
  if (!src)
    return std::unexpected(
        ApiOpError::io("zip start " + std::string(name) + ": " + archive_error(archive_)));
  const std::string entry(name);
  const auto index =
      zip_file_add(archive_, entry.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) zip_source_free(src);
  return added(index, name);
}

ApiOpResult<void> ZipWriter::finish() {
  if (zip_close(archive_) != 0) {
    std::string text = archive_error(archive_);
    zip_discard(archive_);
    archive_ = nullptr;
    return std::unexpected(ApiOpError::io(std::move(text)));
  }
  archive_ = nullptr;
  buffers_.clear();
  return {};
}

}  // namespace velmiros::api
