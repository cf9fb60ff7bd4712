// The package index's newest release of the runtime package, and the upgrade of a venv to that
// release: only a version the configured requirement allows is installed, pinned to the file
// digests the index published for it, so that pip refuses a file that does not match them.
//
//   auto release = fetch_vesk_release({.index_base = "https://pypi.org", .user_agent = ua});
//   if (release) auto done = install_vesk_release(venv, *release, env);
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/kernel/vesk_venv/vesk_venv.hpp"

namespace velmiros::kernel {

struct VeskRelease {
  std::string version;              // `info.version`, exactly as the index sent it
  std::vector<std::string> sha256;  // the digests of that version's files (lower-case hex)
};

struct VeskIndexQuery {
  std::string index_base;  // "https://pypi.org"; the JSON answer is at /pypi/veskcode/json
  std::string user_agent;
  std::chrono::seconds timeout{45};
};

// The index's answer as it came: its status and body, or the client's error text.
struct VeskIndexAnswer {
  long status = 0;
  std::string body;
};
std::expected<VeskIndexAnswer, VeskVenvError> query_vesk_index(const VeskIndexQuery& query);

// Why an answer's body gives no release: "read PyPI body: ...", "parse PyPI JSON: ..." or
// "PyPI response missing info.version".
std::expected<VeskRelease, VeskVenvError> parse_vesk_release(std::string_view body);

// The release, or "PyPI request: ...", "PyPI HTTP 404 Not Found" or the reading errors above.
std::expected<VeskRelease, VeskVenvError> fetch_vesk_release(const VeskIndexQuery& query);

// True when `latest` is a newer strict semantic version than `installed` (build metadata
// deciding last), or, when either is no such version, when the trimmed texts differ.
bool vesk_version_is_newer(std::string_view installed, std::string_view latest);

// Asked only when an upgrade is about to run, so that a switched-off or throttled upgrade
// makes no request.
using VeskReleaseSource = std::function<std::expected<VeskRelease, VeskVenvError>()>;

struct VeskUpgradeError {
  enum class Kind {
    Refused,     // the release is outside the configured requirement, or unreadable
    NotStarted,  // pip could not be started
    PipFailed,   // pip ran and failed (a digest that does not match among the reasons)
  };
  Kind kind = Kind::PipFailed;
  std::string message;  // why it was refused, or the start error
  std::optional<int> exit_code;
  bool timed_out = false;
  std::string stdout_text;
  std::string stderr_text;

  std::string text() const;
};

// Installs `release` into the venv: the configured requirement's project and extras pinned to
// the release's version, with `--require-hashes` and its digests when the index gave any. A
// requirement that names no plain `veskcode` version range (a direct link, another project)
// is what the user asked for and is installed as configured.
std::expected<void, VeskUpgradeError> install_vesk_release(const std::filesystem::path& venv,
                                                           const VeskRelease& release,
                                                           const ChildEnvironment& env);

enum class AutoPipUpgrade { NothingDone, Applied, Failed };

// Upgrades the package in the first candidate venv to the index's release at most once an hour
// (the marker in `vesk_dir`), unless VELMIROS_VESK_AUTO_PIP_UPGRADE switches it off.
AutoPipUpgrade auto_pip_upgrade(const std::filesystem::path& vesk_dir, const ChildEnvironment& env,
                                const std::optional<std::filesystem::path>& app_data_dir,
                                const std::filesystem::path& home,
                                const VeskReleaseSource& release);
// The daemon's upgrade: `auto_pip_upgrade` of the home's folder `vesk`.
AutoPipUpgrade auto_pip_upgrade_for_home(const std::filesystem::path& home,
                                         const ChildEnvironment& env,
                                         const std::optional<std::filesystem::path>& app_data_dir,
                                         const VeskReleaseSource& release);

}  // namespace velmiros::kernel
