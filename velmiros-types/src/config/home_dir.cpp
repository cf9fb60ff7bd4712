// Resolution of the home directory, with the one-time move of a legacy home.
#include "velmiros/types/config/home_dir.hpp"

#include <errno.h>
#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "velmiros/base/log.hpp"
#include "velmiros/document/utf8.hpp"
#include "velmiros/types/reading.hpp"

namespace velmiros::types {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCurrentName = ".velmiros";
constexpr std::string_view kLegacyName = ".marlquin";

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A chosen home counts only when it is Unicode text; an empty value counts.
bool counts_as_set(const std::optional<std::string>& value) {
  return value && is_valid_utf8(*value);
}

bool is_existing_directory(const fs::path& path) {
  std::error_code ignored;
  return fs::is_directory(path, ignored);
}

std::expected<fs::path, HomeDirError> user_home(const HomeEnvironment& env) {
  if (!env.user_home || env.user_home->empty() || !fs::path(*env.user_home).is_absolute()) {
    return std::unexpected(HomeDirError{std::string(kNoUserHomeMessage)});
  }
  return fs::path(*env.user_home);
}

std::expected<void, base::IoError> create_current(const fs::path& base, const fs::path& current) {
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return std::unexpected(base::IoError{"create", base.string(), ec});
  // The home holds secrets and credentials: only its owner may look inside.
  if (::mkdir(current.c_str(), 0700) != 0) {
    int error = errno;
    if (error != EEXIST || !is_existing_directory(current)) {
      return std::unexpected(base::io_error_from_errno("create", current.string(), error));
    }
  }
  return {};
}

}  // namespace

HomeEnvironment process_home_environment() {
  return HomeEnvironment{environment_value("VELMIROS_HOME"), environment_value("MARLQUIN_HOME"),
                         environment_value("HOME")};
}

std::expected<void, base::IoError> resolve_home_dir(const fs::path& base) {
  const fs::path current = base / kCurrentName;
  const fs::path legacy = base / kLegacyName;
  if (is_existing_directory(current)) return {};

  if (is_existing_directory(legacy)) {
    std::error_code ec;
    fs::rename(legacy, current, ec);
    if (ec) {
      base::IoError error{"rename", legacy.string(), ec};
      base::log(base::LogLevel::warn, kHomeDirLogTarget,
                "Could not rename ~/.marlquin to ~/.velmiros; using legacy ~/.marlquin",
                {{"error", error.text()}});
      return std::unexpected(std::move(error));
    }
    base::log(base::LogLevel::info, kHomeDirLogTarget, "Migrated ~/.marlquin \u2192 ~/.velmiros");
    return {};
  }

  auto created = create_current(base, current);
  if (!created) return created;
  base::log(base::LogLevel::info, kHomeDirLogTarget, "Created ~/.velmiros data directory");
  return {};
}

std::expected<fs::path, HomeDirError> velmiros_home_dir(const HomeEnvironment& env) {
  if (counts_as_set(env.velmiros_home)) return fs::path(*env.velmiros_home);
  if (counts_as_set(env.marlquin_home)) return fs::path(*env.marlquin_home);

  auto base = user_home(env);
  if (!base) return std::unexpected(base.error());
  // A failed move or creation leaves the legacy location in use; the callers' own file
  // operations then report what is wrong there.
  (void)resolve_home_dir(*base);
  const fs::path current = *base / kCurrentName;
  if (is_existing_directory(current)) return current;
  return *base / kLegacyName;
}

std::expected<fs::path, HomeDirError> velmiros_home_dir() {
  return velmiros_home_dir(process_home_environment());
}

}  // namespace velmiros::types
