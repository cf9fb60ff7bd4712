// The key that the Codex command-line tool stores in its "auth.json", used by driver creation
// and by the catalog's credential detection.
#pragma once

#include <optional>
#include <string>

#include "velmiros/runtime/env_lookup.hpp"

namespace velmiros::runtime {

// The folder is CODEX_HOME, else ".codex" under USERPROFILE. nullopt for a missing or unreadable
// file, bad JSON, an expired token or a key that is not a non-empty text.
std::optional<std::string> read_codex_auth_token(const EnvLookup& env = process_env());

}  // namespace velmiros::runtime
