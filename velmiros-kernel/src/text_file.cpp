// Whole-file reads for the configuration code.
#include "text_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "velmiros/text/utf8.hpp"

namespace velmiros::kernel {

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (std::filesystem::is_directory(status)) {
    return std::unexpected(std::make_error_code(std::errc::is_a_directory).message());
  }
  // A pipe or a device would block the read or never end.
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    return std::unexpected(std::string("not a regular file"));
  }
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    const int error = errno != 0 ? errno : EIO;
    return std::unexpected(std::string(std::strerror(error)));
  }
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return std::unexpected(std::string(std::strerror(EIO)));
  if (!text::is_valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
  return text;
}

bool has_metadata(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

}  // namespace velmiros::kernel
