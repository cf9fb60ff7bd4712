// The two environment files of the home directory, `.env` and `secrets.env`: plain
// NAME=value lines whose values reach the daemon's drivers and switches. They are loaded into
// the guarded environment map, never with setenv, so child processes (which get an
// environment built for them) do not inherit the secrets.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmiros/base/env/env_map.hpp"

namespace velmiros::desktop {

// The assignments of one file's text, in file order (duplicates kept; the first wins on load).
std::vector<std::pair<std::string, std::string>> parse_env_text(std::string_view text);

// Loads `.env`, then `secrets.env`, from `home` into `env`; a name already present keeps its
// value. Unreadable files and unusable lines are skipped in silence.
void load_env_files(const std::filesystem::path& home, base::EnvMap& env = base::process_env());

}  // namespace velmiros::desktop
