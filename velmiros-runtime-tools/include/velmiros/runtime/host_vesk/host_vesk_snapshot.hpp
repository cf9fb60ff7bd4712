// What VESK toolchain this machine has, as a short block for agent prompts: the CLI's version
// line and what the installed `veskcode` package reports. On the desktop the toolchain lives in
// a private virtual environment; its CLI is found there and checked at boot.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/runtime/env_lookup.hpp"

namespace velmiros::runtime {

// Where the snapshot looks: the environment, the home directory, and how a program is run
// (the output of a program that exits 0, or why it did not start / its exit code and stderr).
struct HostVeskContext {
  EnvLookup env;
  std::filesystem::path home;
};

inline constexpr std::string_view kHostVeskHeading = "[Host VESK \u2014 this machine]";

// "[Host VESK — this machine]", the CLI line and the package lines.
std::string host_vesk_block(std::string_view cli_text, std::string_view package_text);

// VELMIROS_EMBEDDED_DESKTOP is "1" or "true" in any letter case.
bool is_embedded_desktop(const EnvLookup& env);
// VELMIROS_HOST_VESK_SNAPSHOT_FILE when set and not empty, else `host_vesk_snapshot.txt` in the
// home.
std::filesystem::path host_snapshot_file(const HostVeskContext& context);
// The venv above VELMIROS_VESK_VENV_PYTHON's `bin` or `Scripts`, the desktop data folder's
// `vesk/venv` under APPDATA, and `vesk/venv` in the home; only existing folders, adjacent
// duplicates removed.
std::vector<std::filesystem::path> desktop_venv_roots(const HostVeskContext& context);
// `bin/vesk` when it exists, else `Scripts/vesk.exe`.
std::filesystem::path venv_vesk_entrypoint(const std::filesystem::path& root);
// `bin/vesk` when it exists, else `Scripts/vesk.exe` when that exists.
std::optional<std::filesystem::path> venv_cli_entrypoint(const std::filesystem::path& root);
// The first venv's CLI when it exists and is not a folder.
std::optional<std::filesystem::path> desktop_venv_cli(const HostVeskContext& context);

// Only the Name, Version, Summary, Location and Home-page lines, trimmed; the whole text,
// trimmed, when it has none of them.
std::string filter_pip_show_lines(std::string_view text);
// The first non-empty "Version:" value.
std::optional<std::string> metadata_version(std::string_view text);
// At most 900 characters, else the first 900 and "...".
std::string truncate_chars(std::string_view text);
// The package's METADATA in the venv's site-packages, filtered and cut; nothing when missing.
std::optional<std::string> read_venv_package_metadata(const std::filesystem::path& root);

// The CLI text of the block: `--version` of the given CLI, else of VELMIROS_VESK_CLI and then
// of `vesk` on the path.
std::string vesk_cli_version_line(const HostVeskContext& context,
                                  const std::optional<std::filesystem::path>& cli);
// The output of the first `pip show veskcode` that succeeds.
std::optional<std::string> pip_show_vesk(const HostVeskContext& context);
std::optional<std::string> read_host_snapshot_file(const HostVeskContext& context);
std::optional<std::string> snapshot_from_venv(const HostVeskContext& context,
                                              const std::filesystem::path& root);
std::string describe_host_vesk(const HostVeskContext& context);
// describe_host_vesk through a process-wide cache: 60 seconds (300 on the desktop).
std::string host_vesk_snapshot(const HostVeskContext& context);

// 0: no desktop venv with a CLI; 1: the CLI answers (after at most one repair); 2: it still
// fails. A ready CLI is handed to `cache` with its venv root, for the kernel's path cache;
// without one, its path is written to `.velmiros-vesk-bin` in the home as it is.
enum class DesktopCliOutcome { NoVenv = 0, Ready = 1, Failing = 2 };
using VenvRepair = std::function<void(const std::filesystem::path& root)>;
using VenvCliCache = std::function<void(const std::filesystem::path& root)>;
DesktopCliOutcome ensure_desktop_vesk_cli(const HostVeskContext& context, const VenvRepair& repair,
                                          const VenvCliCache& cache = {});

}  // namespace velmiros::runtime
