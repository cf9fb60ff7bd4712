// The program library's pointer files.
#include "velmiros/kernel/vesk_library/library_files.hpp"

#include <fstream>

#include "text_file.hpp"

namespace velmiros::kernel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPointerReadme =
    "# VESK library (VelmirOS)\n"
    "\n"
    "**Full overview:** `README_VELMIROS.md` (same directory).\n"
    "\n"
    "- `demo/`, `examples/`, `intelligence/` \u2014 upstream examples (after desktop sync)\n"
    "- `velmiros-programs/` \u2014 embedded VelmirOS bundles (canonical `.embedded-revision.txt` "
    "for that tree)\n"
    "\n"
    "**Tools:** `file_list` a directory before `file_read`; `file_read` only works on files, not "
    "folders.\n";

std::expected<void, std::string> write_whole(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) {
    return std::unexpected("write " + path.string() + ": " +
                           std::error_code(errno, std::generic_category()).message());
  }
  return {};
}

}  // namespace

fs::path embedded_programs_dir(const fs::path& home) {
  return home / "vesk-library" / "velmiros-programs";
}

std::expected<void, std::string> write_library_pointer_files(const fs::path& home) {
  const auto library = home / "vesk-library";
  std::error_code ec;
  fs::create_directories(library, ec);
  if (ec) return std::unexpected("create " + library.string() + ": " + ec.message());
  const auto readme = library / "README.md";
  if (!has_metadata(readme)) {
    if (auto written = write_whole(readme, kPointerReadme); !written) return written;
  }
  const auto programs_revision = embedded_programs_dir(home) / ".embedded-revision.txt";
  std::string wanted(kEmbeddedRevisionFallback);
  if (has_metadata(programs_revision)) {
    auto text = read_text_file(programs_revision);
    if (!text) return std::unexpected("read " + programs_revision.string() + ": " + text.error());
    wanted = std::move(*text);
  }
  const auto root_revision = library / ".embedded-revision.txt";
  if (auto current = read_text_file(root_revision); current && *current == wanted) return {};
  return write_whole(root_revision, wanted);
}

}  // namespace velmiros::kernel
