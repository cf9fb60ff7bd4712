// The program library folder `vesk-library` of the home: the programs and overlays built into
// the daemon, mirrored into it with their revision files, and its pointer files (the front
// README and the copy of the embedded programs' revision).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "velmiros/kernel/vesk_library/vesk_library_error.hpp"

namespace velmiros::kernel {

// `<home>/vesk-library/velmiros-programs`.
std::filesystem::path embedded_programs_dir(const std::filesystem::path& home);

// One file built into the daemon: its path below the folder it is mirrored into (forward
// slashes) and its bytes.
struct EmbeddedFile {
  std::string_view path;
  std::string_view contents;
};

// The programs mirrored into `velmiros-programs` and the overlays mirrored into
// `intelligence`, each with the revision file written beside them.
struct EmbeddedTree {
  std::span<const EmbeddedFile> files;
  std::string_view revision_file;
  std::string_view revision_text;
};

// The trees this build carries. Their file tables are empty: the programs' and overlays'
// contents are not part of this source tree, so only the revision files are written.
EmbeddedTree embedded_vesk_programs();
EmbeddedTree intelligence_overlays();

// The revision pointer when the programs' own revision file is missing.
inline constexpr std::string_view kEmbeddedRevisionFallback =
    "7\nEmbedded VelmirOS VESK programs (see velmiros-programs/ after kernel materializes "
    "them).\n";

// Writes every file of `tree` into `<home>/vesk-library/velmiros-programs` whose bytes differ
// from what is on disk (or cannot be read), then the revision file; returns how many program
// files were written, 0 when VELMIROS_SKIP_EMBEDDED_VESK_PROGRAMS is on. The first folder or
// file that cannot be written ends the run ("create " or "write ", the path, ": " and the
// system's text), leaving the revision file as it was.
std::expected<std::size_t, VeskLibraryError> materialize_embedded_programs(
    const std::filesystem::path& home, const EmbeddedTree& tree = embedded_vesk_programs());

// The same for the overlays, into `<home>/vesk-library/intelligence`; switched off by
// VELMIROS_SKIP_INTELLIGENCE_OVERLAYS.
std::expected<std::size_t, VeskLibraryError> materialize_intelligence_overlays(
    const std::filesystem::path& home, const EmbeddedTree& tree = intelligence_overlays());

// Creates the library folder, writes the front README only when it is missing (an edited one is
// kept), and brings `.embedded-revision.txt` at the library root in line with the programs'
// revision file (or the fallback text). Errors: "create ", "write " or "read ", the path, ": "
// and the system's text.
std::expected<void, VeskLibraryError> write_library_pointer_files(
    const std::filesystem::path& home);

}  // namespace velmiros::kernel
