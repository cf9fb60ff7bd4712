// Loading config.toml into the configuration record.
//
// The file is repaired (broken MCP env arrays) and the repair written back, its includes are
// merged, three keys misplaced under [api] are moved to the root, and a file of an older
// schema version is upgraded in memory and on disk. Each load that reads the file keeps a copy
// of what it read beside it. At boot the loader never fails: a file that cannot be used (one
// typo) must not start the daemon without the API key and the other settings it asked for, so
// the last configuration that read comes back (the built-in defaults only when there is none),
// and the reason is logged at warning level and kept for the detailed health report. A reload
// must not replace a running configuration at all, so it uses the form that returns the
// failure instead.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velmiros/types/config/home_dir.hpp"
#include "velmiros/types/config/kernel_config.hpp"

namespace velmiros::kernel {

// The layout version of config.toml that this build writes and understands.
inline constexpr std::uint32_t CONFIG_SCHEMA_VERSION = 1;

// `config.toml` in the home directory.
std::expected<std::filesystem::path, types::HomeDirError> default_config_path();

struct ConfigLoadError {
  std::string message;
};

// The configuration of the file at `path` (default: default_config_path()). The built-in
// defaults when the file is missing; when it cannot be read, is not TOML or does not fit the
// record, the last configuration that read (last_good_config_path), and an error naming the
// file and the fault (with its line and column where it has them) when none ever read. May
// rewrite the file (a repair, a schema-version upgrade). Puts the home directory in place
// first (home_dir_setup.hpp).
std::expected<types::KernelConfig, ConfigLoadError> load_config(
    const std::optional<std::filesystem::path>& path = std::nullopt);

// Where a load that read `config_path` keeps its copy: the sibling `config.toml.last-good`,
// holding the file's tree with its includes merged, as TOML, readable by its owner only (it
// holds the file's secrets).
std::filesystem::path last_good_config_path(const std::filesystem::path& config_path);

// Why the configuration file could not be used at the last load in this process, and what runs
// instead; none after a load that read it (or found no file). The detailed health report
// shows it first among the configuration warnings.
std::optional<std::string> config_load_problem();

// The sections and keys of the file that no setting reads (a misspelt [default_model] among
// them), one warning each, from the last load in this process that read a file: "Unknown section
// [defualt_model] in config.toml is ignored", "Unknown key `temprature` in [default_model] of
// config.toml is ignored". Each load logs them at warning level; the detailed health report
// lists them after the load problem.
std::vector<std::string> config_key_warnings();

// Why a file could not become the configuration; the texts begin "Config file not found",
// "Failed to read config file: ", "Failed to parse config: ", "Config include resolution
// failed: " or "Failed to deserialize merged config: ".
// The same steps as load_config, but a file that cannot be used is an error, an include that
// fails among them. Nothing is logged for the failure itself; the caller does that.
std::expected<types::KernelConfig, ConfigLoadError> load_config_checked(
    const std::filesystem::path& path);

// The hosted model that needs no payment, with one free fallback, for a first run.
void fill_default_model(types::KernelConfig& config);

// Copies the shell guards of the `security` section onto the execution policy.
void merge_security_shell_guards(types::KernelConfig& config);

}  // namespace velmiros::kernel
