// Putting the home directory in place at start-up.
//
// The default home is `.velmiros` in the user's home folder. Before the configuration is read,
// a home kept under the former name (`.marlquin`) is moved to `.velmiros` once, or `.velmiros`
// is created on a first start. A home chosen through VELMIROS_HOME or MARLQUIN_HOME is neither
// moved nor created. Which folder is then the home is types::velmiros_home_dir's choice.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "velmiros/base/files/io_error.hpp"
#include "velmiros/types/config/home_dir.hpp"

namespace velmiros::kernel {

// Log target of the move and creation events.
inline constexpr std::string_view kHomeDirLogTarget = "velmiros_types::config";

// Puts the default home in place under `base`: nothing when `.velmiros` is already a
// directory; else renames a legacy `.marlquin` directory to `.velmiros`; else creates
// `.velmiros` (readable by its owner only). Logs what it did; a failed rename is also warned
// about.
std::expected<void, base::IoError> resolve_home_dir(const std::filesystem::path& base);

// resolve_home_dir under the user home folder when no home is chosen. A failed move or creation
// leaves the legacy location in use; the callers' own file operations then report what is wrong
// there.
void prepare_home_dir(const types::HomeEnvironment& env);
void prepare_home_dir();

// The home of this start: the default home put in place first, then chosen. A program resolves
// it once, at start, and keeps every file of the start (its announcement, its configuration, its
// data) under that one folder; choosing before the default home exists would name the legacy
// location while the configuration, read after the move or creation, names the new one.
std::expected<std::filesystem::path, types::HomeDirError> prepared_home_dir();

}  // namespace velmiros::kernel
