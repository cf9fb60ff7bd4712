// The home directory under which config.toml and all other state live.
//
// `VELMIROS_HOME` chooses it, else `MARLQUIN_HOME` (the former name), else the folder
// `.velmiros` in the user's home folder `$HOME`. Choosing only looks at the file system: the
// one-time move of a home kept under the former name (`.marlquin`) and the creation of
// `.velmiros` on a first start belong to start-up (velmiros/kernel/home_dir_setup.hpp), which
// runs before the configuration is read. Nothing is cached: every call looks again.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// The names of the default home and of its former location in the user home folder.
inline constexpr std::string_view kCurrentHomeName = ".velmiros";
inline constexpr std::string_view kLegacyHomeName = ".marlquin";

// The user home folder under which the default home lives: absent when a home is chosen
// (VELMIROS_HOME, MARLQUIN_HOME) or when HOME is no absolute path.
std::optional<std::filesystem::path> default_home_base(const HomeEnvironment& env);

// The home directory. A chosen directory (VELMIROS_HOME, MARLQUIN_HOME) is returned exactly as
// written, not checked; an empty value gives an empty path. A value that is not valid UTF-8
// counts as unset. Otherwise `.velmiros` in the user home folder when it is a directory (links
// followed), else `.marlquin` there, whether or not it exists.
std::expected<std::filesystem::path, HomeDirError> velmiros_home_dir();
std::expected<std::filesystem::path, HomeDirError> velmiros_home_dir(const HomeEnvironment& env);

}  // namespace velmiros::types
