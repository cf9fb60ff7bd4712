// The installed and the newest package versions, their semantic-version comparison, and the
// report's JSON form.
#include "velmiros/desktop/vesk_version/vesk_version.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::desktop {
namespace {

namespace fs = std::filesystem;

// Gathers what is known about the package into one report: the version installed in the virtual
// environment, the newest release on the index, whether that is an upgrade, and the shortened
// commit id of the library's main branch. The index and GitHub lookups fill separate fields with
// either a value or an error text, so one can fail while the other still gives a result. The
// report can be turned into JSON, and a release source for later fetches shares the index settings
// used here.
constexpr std::string_view kUserAgent = "VelmirOS-Desktop/0.8.0";
constexpr auto kIndexTimeout = std::chrono::seconds(45);
constexpr std::size_t kShaChars = 12;

// Sets either pypi_latest_version or pypi_error, never both, and returns nothing; the caller tells
// success by the version being present.
void query_index(const std::string& pypi_base, VeskVersionReport& report) {
  auto answer = kernel::query_vesk_index(
      {.index_base = pypi_base, .user_agent = std::string(kUserAgent), .timeout = kIndexTimeout});
  if (!answer) {
    report.pypi_error = "PyPI request: " + answer.error().text();
    return;
  }
  // Error statuses are taken first because their text differs from other unexpected ones: 404
  // gives "PyPI request: HTTP status 404", while 304 falls to the next check and gives "PyPI HTTP
  // 304".
  if (answer->status >= 400) {
    report.pypi_error = "PyPI request: HTTP status " + std::to_string(answer->status);
    return;
  }
  if (answer->status != 200) {
    report.pypi_error = "PyPI HTTP " + std::to_string(answer->status);
    return;
  }
  auto release = kernel::parse_vesk_release(answer->body);
  if (release) {
    report.pypi_latest_version = release->version;
  } else {
    report.pypi_error = release.error().text();
  }
}

}  // namespace

// Absent values are written as null rather than left out, so the six keys are present in each
// report and keep this order. The indent of -1 puts the JSON on one line, and invalid UTF-8 is
// replaced instead of making dump throw.
std::string vesk_version_report_json(const VeskVersionReport& report) {
  auto text = [](const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  return nlohmann::ordered_json{{"installed_version", text(report.installed_version)},
                                {"pypi_latest_version", text(report.pypi_latest_version)},
                                {"upgrade_available", report.upgrade_available},
                                {"github_main_sha", text(report.github_main_sha)},
                                {"pypi_error", text(report.pypi_error)},
                                {"github_error", text(report.github_error)}}
      .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A missing installed version counts as upgradable whatever the latest is, so true does not imply
// that there is an old version to name.
bool vesk_upgrade_available(const std::optional<std::string>& installed, std::string_view latest) {
  return !installed || kernel::vesk_version_is_newer(*installed, latest);
}

VeskVersionReport check_vesk_package_versions(const VeskBootstrapContext& context,
                                              const std::string& pypi_base,
                                              const LibrarySource& library) {
  VeskVersionReport report;
  const auto venv = vesk_venv_dir(context);
  std::error_code code;
  // Without the environment's Python the report goes back empty before any lookup, with no error
  // set. The error_code form makes a failed file check count as absent instead of throwing.
  if (!fs::exists(vesk_venv_python_path(venv), code)) return report;
  report.installed_version = installed_vesk_version(venv, context.env);
  query_index(pypi_base, report);
  // After an index error upgrade_available keeps its value from the fresh report, as there is
  // nothing to compare.
  if (report.pypi_latest_version) {
    report.upgrade_available =
        vesk_upgrade_available(report.installed_version, *report.pypi_latest_version);
  }
  auto sha = lookup_github_main_sha(library, context.home);
  if (sha) {
    report.github_main_sha = std::string(text::utf8_prefix(*sha, kShaChars));
  } else {
    report.github_error = sha.error().text();
  }
  return report;
}

// The index address is copied into the closure, so the returned source may be called after the
// context is gone. The fetch happens at each call, not here.
kernel::VeskReleaseSource desktop_release_source(const VeskBootstrapContext& context) {
  return [base = context.pypi_base] {
    return kernel::fetch_vesk_release(
        {.index_base = base, .user_agent = std::string(kUserAgent), .timeout = kIndexTimeout});
  };
}

}  // namespace velmiros::desktop
