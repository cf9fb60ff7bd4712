// Resolution and merging of config.toml's include files.
#include "velmiros/kernel/config/config_includes.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "config_log.hpp"
#include "text_file.hpp"
#include "velmiros/base/files/path_confine.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/document/toml_text.hpp"

namespace velmiros::kernel {
namespace {

// Folds the files named in a configuration tree's include list into that tree.
// resolve_config_includes hands each entry to load_include, which checks the path, parses the file
// and calls resolve_config_includes again for that file's own list, so nesting is handled depth
// first. One visited set is shared by the whole recursion, and depth grows by one per level.
// Results are merged in list order and the including tree's own keys go on last, so they win.
const base::Logger& logger() {
  static const base::Logger instance{std::string(kConfigLogTarget)};
  return instance;
}

using document::Value;

document::Value* find_entry(document::Table& table, std::string_view key) {
  auto it = std::ranges::find(table, key, &document::TableEntry::first);
  return it == table.end() ? nullptr : &it->second;
}

void remove_include_key(Value& tree) {
  if (!tree.is_table()) return;
  std::erase_if(tree.as_table(),
                [](const document::TableEntry& e) { return e.first == "include"; });
}

// Lenient on shape: a missing key or a value that is not an array gives no entries, and elements
// that are not strings are dropped, so ["a.toml", 3] yields just a.toml.
std::vector<std::string> include_entries(const Value& tree) {
  std::vector<std::string> entries;
  if (!tree.is_table()) return entries;
  const Value* list = tree.find("include");
  if (list == nullptr || !list->is_array()) return entries;
  for (const Value& element : list->as_array()) {
    if (element.is_string()) entries.push_back(element.as_string());
  }
  return entries;
}

// Compares whole components, so a/../b is caught while a file named ..b.toml passes.
bool has_parent_component(const std::filesystem::path& path) {
  return std::ranges::any_of(path, [](const std::filesystem::path& part) { return part == ".."; });
}

// Reads, checks and resolves one include; the parsed tree of the file, its own includes merged.
std::expected<Value, ConfigError> load_include(const std::string& entry,
                                               const std::filesystem::path& directory,
                                               ConfigVisitedSet& visited, std::uint32_t depth) {
  using Kind = ConfigErrorKind;
  const std::filesystem::path relative(entry);
  if (relative.is_absolute())
    return std::unexpected(
        ConfigError::of(Kind::Refused, "Config include rejects absolute path: " + entry));
  if (has_parent_component(relative)) {
    return std::unexpected(
        ConfigError::of(Kind::Refused, "Config include rejects path traversal: " + entry));
  }

  std::error_code ec;
  // A NUL byte would cut the path short in the system calls below.
  if (entry.find('\0') != std::string::npos) ec = std::make_error_code(std::errc::invalid_argument);
  // canonical follows symbolic links and fails when the file does not exist, so the checks below
  // see the real location.
  const std::filesystem::path file =
      ec ? std::filesystem::path{} : std::filesystem::canonical(directory / relative, ec);
  if (ec) {
    return std::unexpected(ConfigError::of(
        Kind::Io, "Config include '" + entry + "' cannot be resolved: " + ec.message()));
  }
  const std::filesystem::path canonical_directory = std::filesystem::canonical(directory, ec);
  if (ec) {
    return std::unexpected(
        ConfigError::of(Kind::Io, "Config dir cannot be canonicalized: " + ec.message()));
  }
  // The test for ".." cannot see a symbolic link that leads out of the directory; this one can,
  // because both paths are canonical.
  if (!base::is_within(canonical_directory, file)) {
    return std::unexpected(
        ConfigError::of(Kind::Refused, "Config include '" + entry + "' escapes config directory"));
  }
  // Canonical paths make two spellings of one file equal. Entries stay in the set after loading,
  // so naming a file a second time is refused too, not just a true cycle.
  if (!visited.insert(file).second) {
    return std::unexpected(
        ConfigError::of(Kind::Circular, "Circular config include detected: " + entry));
  }

  logger().info("Loading config include", {{"include", entry}});
  auto text = read_text_file(file);
  if (!text)
    return std::unexpected(ConfigError::of(
        Kind::Io, "Failed to read config include '" + entry + "': " + text.error()));
  auto tree = document::parse_toml(*text);
  if (!tree) {
    return std::unexpected(ConfigError::of(
        Kind::Parse, "Failed to parse config include '" + entry + "': " + tree.error().message));
  }
  // Nested entries are relative to the included file's own directory, which also becomes the
  // boundary they may not leave.
  const std::filesystem::path nested_directory =
      file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  if (auto nested = resolve_config_includes(*tree, nested_directory, visited, depth + 1); !nested) {
    return std::unexpected(std::move(nested.error()));
  }
  // A list without usable entries is left in the tree by the nested call; it must not be merged
  // into the parent.
  remove_include_key(*tree);
  return std::move(*tree);
}

}  // namespace

std::expected<void, ConfigError> resolve_config_includes(Value& tree,
                                                         const std::filesystem::path& directory,
                                                         ConfigVisitedSet& visited,
                                                         std::uint32_t depth) {
  // A depth equal to the maximum is still accepted. The test comes before the list is read, so a
  // file one level too deep fails even if it includes nothing.
  if (depth > kMaxConfigIncludeDepth) {
    return std::unexpected(ConfigError::of(
        ConfigErrorKind::TooDeep,
        "Config include depth exceeded maximum of " + std::to_string(kMaxConfigIncludeDepth)));
  }
  const std::vector<std::string> entries = include_entries(tree);
  if (entries.empty()) return {};

  // Merging happens in a separate value, so an error on any entry leaves the caller's tree
  // unchanged.
  Value merged(document::Table{});
  for (const std::string& entry : entries) {
    auto included = load_include(entry, directory, visited, depth);
    if (!included) return std::unexpected(std::move(included.error()));
    deep_merge_toml(merged, *included);
  }
  Value own = tree;
  remove_include_key(own);
  deep_merge_toml(merged, own);
  tree = std::move(merged);
  return {};
}

// Only two tables are merged key by key; anything else is replaced whole. {a=1, b=2} overlaid with
// {b=3} gives {a=1, b=3}, but [1, 2] overlaid with [3] gives [3].
void deep_merge_toml(Value& base, const Value& overlay) {
  if (base.is_table() && overlay.is_table()) {
    for (const auto& [key, value] : overlay.as_table()) {
      if (Value* existing = find_entry(base.as_table(), key)) {
        deep_merge_toml(*existing, value);
      } else {
        base.as_table().emplace_back(key, value);
      }
    }
    return;
  }
  base = overlay;
}

}  // namespace velmiros::kernel
