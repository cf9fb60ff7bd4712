// The file tools. Reads look at the file system afresh on every call; writes go through the
// atomic-write helper, so a reader sees the old or the new file, never a part of one.
#include "velmiros/runtime/tools/files/file_tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tools/tool_input.hpp"
#include "velmiros/base/files/atomic_file.hpp"
#include "velmiros/runtime/text_guards.hpp"
#include "velmiros/runtime/tools/files/tool_paths.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime::tools {

namespace fs = std::filesystem;

namespace {

// Every marker is in lower case because find_placeholder_marker searches a lower-cased copy of the
// content, so a capital letter here would never match. The order of the array, not the position in
// the content, decides which marker is reported when several occur.
constexpr std::array<std::string_view, 10> PLACEHOLDER_MARKERS = {
    "truncated for brevity",  "truncated for readability",
    "[... full content",      "[... rest of",
    "[... remaining",         "// ... rest of file ...",
    "# ... rest of file ...", "<!-- truncated -->",
    "(content truncated)",    "...truncated..."};

// Context kept on each side of a marker in the reported snippet. It is counted in bytes, so both
// cut points have to be moved to character boundaries afterwards.
constexpr std::size_t kSnippetMargin = 16;

// Takes the error number as an argument instead of reading errno, so that a caller can save it
// before close() or another call changes it.
std::string system_message(int error_number) {
  return std::generic_category().message(error_number);
}

// The newline goes between lines only, so the text has no trailing newline. An empty list gives an
// empty string, which file_read replaces with "(empty)".
std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// A symbolic link to a directory counts as a directory here. A missing path or a failed lookup
// gives false, which leaves the error to be reported by the read or write that follows.
bool is_directory_following_links(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error) && !error;
}

// Moves forward past UTF-8 continuation bytes, whose top two bits are 10. In "é" (C3 A9) index 1
// moves to 2, so the character is kept whole. An index at the end of the text stays there.
std::size_t ceil_char_boundary(std::string_view text, std::size_t index) {
  while (index < text.size() && (static_cast<unsigned char>(text[index]) & 0xC0) == 0x80) ++index;
  return index;
}

}  // namespace

// The limit is reported through the result, not as an error: a size above the limit means the file
// is too large, and its bytes may then be empty or partial. Callers must compare size with the
// limit before they use bytes.
std::expected<FileBytes, ToolError> read_file_bounded(const fs::path& path, std::size_t limit) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer. O_CLOEXEC keeps the
  // descriptor out of programs started by exec.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int opened = errno;
    return std::unexpected(ToolError::of(
        opened == ENOENT ? ToolErrorKind::NotFound : ToolErrorKind::Io, system_message(opened)));
  }
  FileBytes file;
  struct stat info {};
  // A failed fstat is not an error, because the loop below enforces the limit on its own. That
  // also covers special files that report a size of 0 but still yield data.
  if (::fstat(fd, &info) == 0) file.size = static_cast<std::uint64_t>(info.st_size);
  if (file.size > limit) {
    ::close(fd);
    // Returns the size with no bytes, so an oversized file is turned down without reading it.
    return file;
  }
  char buffer[64 * 1024];
  // Runs until more than limit bytes are held, since one byte too many already proves the file too
  // large. A file of exactly limit bytes takes one more read, which returns 0 and ends the loop.
  // Memory use stays within limit plus one buffer.
  while (file.bytes.size() <= limit) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      // close() may overwrite errno, so the value is kept first.
      int saved = errno;
      ::close(fd);
      return std::unexpected(ToolError::of(ToolErrorKind::Io, system_message(saved)));
    }
    if (got == 0) break;
    file.bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  // A file that grew after fstat counts with the bytes actually seen.
  file.size = std::max<std::uint64_t>(file.size, file.bytes.size());
  return file;
}

// Gives either the full listing or an error, never a partial one. Directories carry a trailing
// slash, and names that are not valid UTF-8 are converted so that the result is always text.
std::expected<std::vector<std::string>, ToolError> list_directory_entries(
    const fs::path& directory) {
  std::error_code error;
  fs::directory_iterator entries(directory, error);
  if (error) {
    return std::unexpected(ToolError::of(
        error == std::errc::no_such_file_or_directory ? ToolErrorKind::NotFound : ToolErrorKind::Io,
        fmt::format("Failed to list directory {}: {}", path_text(directory), error.message())));
  }
  std::vector<std::string> lines;
  // A failed increment also turns the iterator into the end iterator, so the loop can stop by its
  // own condition. The check after the loop is what tells a failure from a normal end.
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    std::string line = text::to_valid_utf8(entries->path().filename().native());
    std::error_code type_error;
    // Does not follow links, so a link to a directory is listed without the slash. An entry whose
    // type can't be read is still listed, by its plain name.
    auto status = entries->symlink_status(type_error);
    if (!type_error && status.type() == fs::file_type::directory) line += '/';
    lines.push_back(std::move(line));
  }
  if (error) {
    return std::unexpected(
        ToolError::of(ToolErrorKind::Io, "Failed to read entry: " + error.message()));
  }
  // The iterator gives entries in no fixed order, so sorting makes the output repeatable. The
  // slash takes part in the byte comparison: "a.txt" comes before "a/".
  std::ranges::stable_sort(lines);
  return lines;
}

std::optional<std::string> find_placeholder_marker(std::string_view content) {
  // The markers are lower-case ASCII, so lower-casing ASCII letters finds exactly what full
  // Unicode lower-casing would, and keeps every byte where it was in the content.
  std::string lowered = text::to_ascii_lower(content);
  for (std::string_view marker : PLACEHOLDER_MARKERS) {
    auto at = lowered.find(marker);
    if (at == std::string::npos) continue;
    // The comparison avoids wrapping the unsigned subtraction when the marker is near the start.
    // For "...truncated..." (15 bytes) at offset 40 of 200 bytes, the snippet runs from 24 to 71;
    // at offset 10 it starts at 0.
    std::size_t begin =
        text::floor_char_boundary(content, at > kSnippetMargin ? at - kSnippetMargin : 0);
    std::size_t end =
        ceil_char_boundary(content, std::min(content.size(), at + marker.size() + kSnippetMargin));
    std::string snippet(content.substr(begin, end - begin));
    // Keeps the snippet on one line inside the error message.
    std::ranges::replace(snippet, '\n', ' ');
    return std::string(text::trim_white_space(snippet));
  }
  return std::nullopt;
}

ToolResult file_list(const nlohmann::json& input, const ToolContext& context) {
  auto path = string_member(input, "path");
  if (!path) return std::unexpected(std::string("Missing 'path' parameter"));
  auto resolved = validate_tool_read_path(*path, context, "file_list");
  if (!resolved) return std::unexpected(resolved.error().text());
  auto lines = list_directory_entries(*resolved);
  if (!lines) return std::unexpected(lines.error().text());
  return joined_lines(*lines);
}

// A directory yields its listing and a binary file yields a note, both as successful results, so
// the model gets a hint for its next call. Only a bad path, a failed read or an oversized file is
// an error.
ToolResult file_read(const nlohmann::json& input, const ToolContext& context) {
  auto path = string_member(input, "path");
  if (!path) return std::unexpected(std::string("Missing 'path' parameter"));
  auto resolved = validate_tool_read_path(*path, context, "file_read");
  if (!resolved) return std::unexpected(resolved.error().text());

  if (is_directory_following_links(*resolved)) {
    auto lines = list_directory_entries(*resolved);
    if (!lines) return std::unexpected(lines.error().text());
    std::string body = lines->empty() ? "(empty)" : joined_lines(*lines);
    return fmt::format(
        "[file_read was given a directory at '{}'. Returned `file_list` output below; call "
        "`file_read` again with one of these entries.]\n{}",
        text::to_valid_utf8(*path), body);
  }

  auto file = read_file_bounded(*resolved, MAX_FILE_READ_BYTES);
  if (!file) {
    return std::unexpected(
        fmt::format("Failed to read file {}: {}", path_text(*resolved), file.error().text()));
  }
  // Has to come before any look at the bytes, which read_file_bounded leaves empty when fstat
  // already showed a size over the limit.
  if (file->size > MAX_FILE_READ_BYTES) {
    return std::unexpected(fmt::format("File too large to read ({} bytes; max {} MB).", file->size,
                                       MAX_FILE_READ_BYTES / (1024 * 1024)));
  }
  if (text::is_valid_utf8(file->bytes)) return std::move(file->bytes);
  // Either the extension in any letter case or the leading %PDF is enough. This is reached only
  // for bytes that are not valid UTF-8, so a PDF that happens to be plain text is returned as
  // text.
  bool pdf = text::to_ascii_lower(resolved->native()).ends_with(".pdf") ||
             std::string_view(file->bytes).starts_with("%PDF");
  if (pdf) {
    return fmt::format(
        "[PDF / binary document: {} bytes. file_read returns plain text only; use the "
        "document_extract tool for text, or export to text.]",
        file->size);
  }
  return fmt::format(
      "[Binary or non-UTF-8 file: {} bytes. For .xlsx/.docx/.pdf use document_extract.]",
      file->size);
}

// Path, content and markers are all checked before the first change on disk, so a refused call
// creates neither a folder nor a file.
ToolResult file_write(const nlohmann::json& input, const ToolContext& context) {
  auto path = string_member(input, "path");
  if (!path) return std::unexpected(std::string("Missing 'path' parameter"));
  auto resolved = validate_tool_path(*path, context, "file_write");
  if (!resolved) return std::unexpected(resolved.error().text());
  auto content = string_member(input, "content");
  if (!content) return std::unexpected(std::string("Missing 'content' parameter"));

  // One marker anywhere refuses the whole write. The snippet in the message shows the model which
  // passage caused it.
  if (auto snippet = find_placeholder_marker(*content)) {
    return std::unexpected(fmt::format(
        "Refused to write file: content contains a placeholder/truncation marker ('{}'). Re-emit "
        "`file_write` with the COMPLETE content of the file — do not summarize, abbreviate, or "
        "insert '...truncated...' markers. If the file is large, write it in multiple "
        "`apply_patch` chunks instead.",
        *snippet));
  }

  if (resolved->has_parent_path()) {
    std::error_code error;
    // Parents that already exist are not an error. Folders created here stay in place if the write
    // below fails.
    fs::create_directories(resolved->parent_path(), error);
    if (error) return std::unexpected("Failed to create directories: " + error.message());
  }
  // Checked ahead of the write so that a directory target gets the standard "is a directory"
  // message.
  if (is_directory_following_links(*resolved)) {
    return std::unexpected("Failed to write file: " +
                           std::make_error_code(std::errc::is_a_directory).message());
  }
  if (auto written = base::write_file_atomic(*resolved, *content); !written) {
    return std::unexpected("Failed to write file: " + written.error().code.message());
  }
  return fmt::format("Successfully wrote {} bytes to {}", content->size(), path_text(*resolved));
}

}  // namespace velmiros::runtime::tools
