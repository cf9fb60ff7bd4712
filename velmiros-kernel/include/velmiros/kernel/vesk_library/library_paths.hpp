// The program library's paths: a program file or working directory given by a job or a request,
// confined to `<home>/vesk-library` by their canonical forms; where the language's command-line
// program is started from; and the one-line description of a program.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmiros/kernel/vesk_library/vesk_library_error.hpp"

namespace velmiros::kernel {

inline constexpr std::string_view kLibraryFolder = "vesk-library";
inline constexpr std::string_view kProgramEscapesLibrary = "VESK program path escapes vesk-library";
inline constexpr std::string_view kCwdEscapesLibrary = "cwd escapes vesk-library";

// The canonical path of an existing program file inside the library (a path relative to the
// library, or absolute inside it), or the error text.
std::expected<std::filesystem::path, VeskLibraryError> resolve_library_program(
    const std::filesystem::path& home, std::string_view program_path);
// The canonical working directory inside the library (the library itself when none is given).
std::expected<std::filesystem::path, VeskLibraryError> resolve_library_cwd(
    const std::filesystem::path& home, const std::optional<std::string>& cwd);

// VELMIROS_VESK_BIN, else the caller's choice, else the cached path in `.velmiros-vesk-bin`,
// else `<home>/bin/vesk.exe`, else the CLI of the desktop's virtual environment, else "vesk".
std::string locate_vesk_cli(const std::filesystem::path& home,
                            const std::optional<std::string>& explicit_program);

// The path as text without a Windows verbatim prefix ("\\?\" or "\\?\UNC\").
std::string strip_verbatim_prefix(const std::filesystem::path& path);

// The first "#" comment line of the program's first 2,048 bytes, at most 200 characters.
std::optional<std::string> read_program_description(const std::filesystem::path& path);

}  // namespace velmiros::kernel
