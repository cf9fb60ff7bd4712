// What every home-directory route shares: the cleaning of a client's relative path, its
// confinement to the home directory, the locations no dashboard route may read or edit, and
// the edit allowlist compiled from the `dashboard` section.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/api/api_op_error.hpp"

namespace velmiros::api {

// White space trimmed, then every leading '/' and '\' removed.
std::string trim_leading_slashes(std::string_view text);

// The canonical target of `rel` inside `home`, links followed (also for a file that does not
// exist yet); a `..` segment, an absolute path and a target outside the home are refused with
// the reason (InvalidInput; Io when the home itself cannot be resolved).
ApiOpResult<std::filesystem::path> resolve_home_path(const std::filesystem::path& home,
                                                     std::string_view rel);

// `resolved` below the canonical home, its segments joined with '/'.
std::string home_relative(const std::filesystem::path& home, const std::filesystem::path& resolved);

// The home's protected entries (types::classify_home_path: the files holding credentials and
// their copies, `.env` at any depth, everything under data/ and database files) and the address
// file daemon.json. Compared in one written form per file: '\' read as '/', empty and "."
// segments dropped, trailing dots and spaces removed, letters without regard to ASCII case.
bool is_protected_home_path(std::string_view rel);

// `*` any run of characters ('/' included), `?` one character, `**` as a whole segment any
// number of segments, `[...]` classes, `{a,b}` alternatives; '\' is no escape; case-sensitive,
// the whole path must match.
struct HomeEditAllowlist {
  std::vector<std::string> patterns;  // brace alternatives expanded
  std::optional<std::string> error;   // the pattern that did not compile, and why
  bool present() const { return !error && !patterns.empty(); }
  bool matches(std::string_view rel) const;
};

HomeEditAllowlist compile_home_edit_allowlist(const std::vector<std::string>& globs);

// The whole file, or the system's error text (Io).
ApiOpResult<std::string> read_home_file(const std::filesystem::path& file);

}  // namespace velmiros::api
