// Whole-file reads for the configuration code.
#include "text_file.hpp"

#include <system_error>

#include "velmiros/base/files/read_file.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::kernel {

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    return std::unexpected(std::make_error_code(std::errc::is_a_directory).message());
  }
  // A pipe or a device would block the read or never end; the check is made on the open file.
  auto read = base::read_bounded_file(path, {base::kMaxHomeFileBytes, std::nullopt});
  if (!read) {
    const base::FileReadError& failed = read.error();
    switch (failed.kind) {
      case base::FileReadErrorKind::not_regular:
        return std::unexpected(std::string("not a regular file"));
      case base::FileReadErrorKind::too_large:
        return std::unexpected("larger than " + std::to_string(failed.limit) + " bytes");
      default:
        return std::unexpected(failed.code ? failed.code.message() : failed.text());
    }
  }
  std::string text = std::move(*read);
  if (!text::is_valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
  return text;
}

bool has_metadata(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

}  // namespace velmiros::kernel
