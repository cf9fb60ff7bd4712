// The package version check behind `vesk_check_versions`: the installed `veskcode` version in
// the venv, the newest release on the package index, whether that is an upgrade, and the
// newest commit of the language's repository.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velmiros/desktop/vesk_context/vesk_context.hpp"
#include "velmiros/desktop/vesk_upstream/vesk_upstream.hpp"
#include "velmiros/kernel/vesk_venv/vesk_release.hpp"

namespace velmiros::desktop {

struct VeskVersionReport {
  std::optional<std::string> installed_version;
  std::optional<std::string> pypi_latest_version;
  bool upgrade_available = false;
  std::optional<std::string> github_main_sha;
  std::optional<std::string> pypi_error;
  std::optional<std::string> github_error;
};

// The six members in order, absent texts as null.
std::string vesk_version_report_json(const VeskVersionReport& report);

// True when `latest` is a newer semantic version than `installed` (or, when either is no
// strict semantic version, when the two differ); true when nothing is installed.
bool vesk_upgrade_available(const std::optional<std::string>& installed, std::string_view latest);

// `pypi_base` is the index's address ("https://pypi.org"); never fails, problems are fields.
VeskVersionReport check_vesk_package_versions(const VeskBootstrapContext& context,
                                              const std::string& pypi_base,
                                              const LibrarySource& library);

// The index's newest release for the desktop's package upgrades, asked for when one runs.
kernel::VeskReleaseSource desktop_release_source(const VeskBootstrapContext& context);

}  // namespace velmiros::desktop
