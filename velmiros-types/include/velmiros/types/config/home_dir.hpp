// The home directory under which config.toml and all other state live.
//
// `VELMIROS_HOME` chooses it, else `MARLQUIN_HOME` (the former name), else the folder
// `.velmiros` in the user's home folder `$HOME`. Before the default is picked, a home kept under
// the former name (`.marlquin`) is moved to `.velmiros` once, or `.velmiros` is created on a
// first start. Nothing is cached: every call looks again.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "velmiros/base/io_error.hpp"

namespace velmiros::types {

// The variables that choose the home directory, as raw bytes; absent when unset.
struct HomeEnvironment {
  std::optional<std::string> velmiros_home;  // VELMIROS_HOME
  std::optional<std::string> marlquin_home;  // MARLQUIN_HOME
  std::optional<std::string> user_home;      // HOME, the base of the default location
};

HomeEnvironment process_home_environment();

struct HomeDirError {
  std::string message;
};

// Without a user home folder there is no safe default: a folder under the shared temporary
// directory could have been made by another local user first.
inline constexpr std::string_view kNoUserHomeMessage =
    "cannot find the home directory: HOME is not set to an absolute path; "
    "set VELMIROS_HOME to choose one";

// Log target of the move and creation events.
inline constexpr std::string_view kHomeDirLogTarget = "velmiros_types::config";

// The home directory. A chosen directory (VELMIROS_HOME, MARLQUIN_HOME) is returned exactly as
// written, not checked and not created; an empty value gives an empty path. A value that is not
// valid UTF-8 counts as unset. Otherwise `.velmiros` in the user home folder when it is a
// directory (links followed), else `.marlquin` there, whether or not it exists.
std::expected<std::filesystem::path, HomeDirError> velmiros_home_dir();
std::expected<std::filesystem::path, HomeDirError> velmiros_home_dir(const HomeEnvironment& env);

// Puts the default home in place under `base`: nothing when `.velmiros` is already a
// directory; else renames a legacy `.marlquin` directory to `.velmiros`; else creates
// `.velmiros` (readable by its owner only). Logs what it did; a failed rename is also warned
// about.
std::expected<void, base::IoError> resolve_home_dir(const std::filesystem::path& base);

}  // namespace velmiros::types
