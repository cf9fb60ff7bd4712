// Whole-file reads and writes of skill folders.
#include "skill_files.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "velmiros/base/files/read_file.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::skills {

// Reads and writes whole files of a skill folder and reports failures as input/output skill
// errors. Reading goes through the bounded reader, maps each kind of failure to a message and then
// insists on valid UTF-8, so callers can treat the result as text. Writing replaces the file in
// place, so a failure halfway can leave it shortened.
std::expected<std::string, SkillError> read_utf8_file(const std::filesystem::path& path) {
  auto read = base::read_bounded_file(path, {kMaxSkillFileBytes, std::nullopt});
  if (!read) {
    const base::FileReadError& failed = read.error();
    // The system's message alone, or the refusal without the path: the callers that log it
    // name the folder themselves.
    switch (failed.kind) {
      case base::FileReadErrorKind::open_failed:
      case base::FileReadErrorKind::read_failed:
        return std::unexpected(SkillError::io(failed.code.message()));
      case base::FileReadErrorKind::not_regular: {
        std::error_code ec;
        // The reader reports a folder as just "not regular"; asking again gives it the system's
        // own wording. A failed query counts as not a folder.
        if (std::filesystem::is_directory(path, ec)) {
          return std::unexpected(
              SkillError::io(std::make_error_code(std::errc::is_a_directory).message()));
        }
        return std::unexpected(SkillError::io("not a regular file"));
      }
      case base::FileReadErrorKind::too_large:
        return std::unexpected(
            SkillError::io("larger than " + std::to_string(failed.limit) + " bytes"));
      case base::FileReadErrorKind::outside_folder:
        break;
    }
    return std::unexpected(SkillError::io(failed.text()));
  }
  std::string text = std::move(*read);
  if (!text::is_valid_utf8(text)) {
    return std::unexpected(SkillError::io("stream did not contain valid UTF-8"));
  }
  return text;
}

std::expected<void, SkillError> write_text_file(const std::filesystem::path& path,
                                                std::string_view text) {
  // Binary mode keeps line ends as given on Windows too.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    return std::unexpected(
        SkillError::io(std::strerror(errno) + std::string(": ") + path.string()));
  }
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // The stream buffers, so a full disk may show up only when it is closed; testing the stream
  // before this would miss that.
  out.close();
  if (!out) return std::unexpected(SkillError::io("write failed: " + path.string()));
  return {};
}

}  // namespace velmiros::skills
