// The one-time move of a legacy home, and the creation of the home on a first start.
#include "velmiros/kernel/home_dir/home_dir_setup.hpp"

#include <errno.h>
#include <sys/stat.h>

#include <system_error>

#include "velmiros/base/log/log.hpp"

namespace velmiros::kernel {
namespace {

namespace fs = std::filesystem;

const base::Logger& logger() {
  static const base::Logger instance{std::string(kHomeDirLogTarget)};
  return instance;
}

bool is_existing_directory(const fs::path& path) {
  std::error_code ignored;
  return fs::is_directory(path, ignored);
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

std::expected<void, base::IoError> resolve_home_dir(const fs::path& base) {
  const fs::path current = base / types::kCurrentHomeName;
  const fs::path legacy = base / types::kLegacyHomeName;
  if (is_existing_directory(current)) return {};

  if (is_existing_directory(legacy)) {
    std::error_code ec;
    fs::rename(legacy, current, ec);
    if (ec) {
      base::IoError error{"rename", legacy.string(), ec};
      logger().warn("Could not rename ~/.marlquin to ~/.velmiros; using legacy ~/.marlquin",
                    {{"error", error.text()}});
      return std::unexpected(std::move(error));
    }
    logger().info("Migrated ~/.marlquin \u2192 ~/.velmiros");
    return {};
  }

  auto created = create_current(base, current);
  if (!created) return created;
  logger().info("Created ~/.velmiros data directory");
  return {};
}

void prepare_home_dir(const types::HomeEnvironment& env) {
  // A failure leaves the legacy location in use; the callers' own file operations report what
  // is wrong there (see the header).
  if (auto base = types::default_home_base(env)) (void)resolve_home_dir(*base);
}

void prepare_home_dir() {
  prepare_home_dir(types::process_home_environment());
}

std::expected<fs::path, types::HomeDirError> prepared_home_dir() {
  const auto env = types::process_home_environment();
  prepare_home_dir(env);
  return types::velmiros_home_dir(env);
}

}  // namespace velmiros::kernel
