// Include files of config.toml: the root key `include` lists further TOML files, each resolved
// against the directory of the file that lists it and merged under it, so that the including
// file wins. An include must stay inside that directory (no absolute path, no `..`, no link
// leading out), may be taken only once per load, and nesting ends at ten levels.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>

#include "velmiros/document/value.hpp"
#include "velmiros/kernel/config/config_error.hpp"

namespace velmiros::kernel {

inline constexpr std::uint32_t kMaxConfigIncludeDepth = 10;

// The canonical paths of every file taken into one load, config.toml itself included.
using ConfigVisitedSet = std::set<std::filesystem::path>;

// Replaces `tree` by the merge of its includes and itself. `depth` is 0 for config.toml. On
// failure the tree is unchanged (the visited set may have grown) and the error text says which
// include failed and why.
std::expected<void, ConfigError> resolve_config_includes(document::Value& tree,
                                                         const std::filesystem::path& directory,
                                                         ConfigVisitedSet& visited,
                                                         std::uint32_t depth);

// Tables merge key by key at every level; anything else in `overlay` replaces `base` whole
// (arrays are never concatenated).
void deep_merge_toml(document::Value& base, const document::Value& overlay);

}  // namespace velmiros::kernel
