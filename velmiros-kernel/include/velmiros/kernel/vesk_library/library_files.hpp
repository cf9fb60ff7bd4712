// The program library folder `vesk-library` of the home: its pointer files (the front README and
// the copy of the embedded programs' revision).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmiros::kernel {

// `<home>/vesk-library/velmiros-programs`.
std::filesystem::path embedded_programs_dir(const std::filesystem::path& home);

// The revision pointer when the programs' own revision file is missing.
inline constexpr std::string_view kEmbeddedRevisionFallback =
    "7\nEmbedded VelmirOS VESK programs (see velmiros-programs/ after kernel materializes "
    "them).\n";

// Creates the library folder, writes the front README only when it is missing (an edited one is
// kept), and brings `.embedded-revision.txt` at the library root in line with the programs'
// revision file (or the fallback text). Errors: "create ", "write " or "read ", the path, ": "
// and the system's text.
std::expected<void, std::string> write_library_pointer_files(const std::filesystem::path& home);

}  // namespace velmiros::kernel
