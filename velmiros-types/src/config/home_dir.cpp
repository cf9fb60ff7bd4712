// Choosing the home directory.
#include "velmiros/types/config/home_dir.hpp"

#include <cstdlib>
#include <system_error>

#include "velmiros/text/utf8.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {
namespace {

namespace fs = std::filesystem;

// Keeps an unset variable (nullopt) apart from one set to nothing (an empty string). The text is
// copied because later changes to the environment may overwrite what getenv points to.
std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A chosen home counts only when it is Unicode text; an empty value counts.
bool counts_as_set(const std::optional<std::string>& value) {
  return value && text::is_valid_utf8(*value);
}

bool is_existing_directory(const fs::path& path) {
  // With the error_code overload a failed lookup counts as "not a directory" instead of throwing.
  std::error_code ignored;
  return fs::is_directory(path, ignored);
}

// Stricter than the two override variables: an unset, empty or relative HOME, such as "work", is
// an error.
std::expected<fs::path, HomeDirError> user_home(const HomeEnvironment& env) {
  if (!env.user_home || env.user_home->empty() || !fs::path(*env.user_home).is_absolute()) {
    return std::unexpected(HomeDirError{std::string(kNoUserHomeMessage)});
  }
  return fs::path(*env.user_home);
}

}  // namespace

HomeEnvironment process_home_environment() {
  return HomeEnvironment{environment_value("VELMIROS_HOME"), environment_value("MARLQUIN_HOME"),
                         environment_value("HOME")};
}

// Gives nothing in two cases: an override variable already decides the home, or the user's home
// cannot be used.
std::optional<fs::path> default_home_base(const HomeEnvironment& env) {
  if (counts_as_set(env.velmiros_home) || counts_as_set(env.marlquin_home)) return std::nullopt;
  auto base = user_home(env);
  if (!base) return std::nullopt;
  return *base;
}

std::expected<fs::path, HomeDirError> velmiros_home_dir(const HomeEnvironment& env) {
  // The overrides win in this order and are taken as they stand, without checking that the
  // directory exists.
  if (counts_as_set(env.velmiros_home)) return fs::path(*env.velmiros_home);
  if (counts_as_set(env.marlquin_home)) return fs::path(*env.marlquin_home);

  auto base = user_home(env);
  if (!base) return std::unexpected(base.error());
  const fs::path current = *base / kCurrentHomeName;
  if (is_existing_directory(current)) return current;
  // The legacy name is the answer whenever the current directory is absent, even if neither exists
  // yet.
  return *base / kLegacyHomeName;
}

std::expected<fs::path, HomeDirError> velmiros_home_dir() {
  return velmiros_home_dir(process_home_environment());
}

}  // namespace velmiros::types
