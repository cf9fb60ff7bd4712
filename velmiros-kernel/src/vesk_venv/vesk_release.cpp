// The index's release of the runtime package and the pinned upgrade to it.
#include "velmiros/kernel/vesk_venv/vesk_release.hpp"

#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>

#include "velmiros/base/http/http_client.hpp"
#include "velmiros/base/http/http_status.hpp"
#include "velmiros/base/json_read.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::kernel {
namespace {

using Kind = VeskVenvErrorKind;

VeskVenvError invalid_answer(std::string message) {
  return VeskVenvError::of(Kind::InvalidAnswer, std::move(message));
}

namespace fs = std::filesystem;

const base::Logger& logger() {
  static const base::Logger instance("velmiros_runtime::vesk_pypi_upgrade");
  return instance;
}

constexpr std::chrono::seconds kUpgradeInterval{3600};

constexpr std::string_view kIndexPath = "/pypi/veskcode/json";
// The index's answer lists every release with its files; a few megabytes at most.
constexpr std::size_t kMaxIndexBodyBytes = 16 * 1024 * 1024;
constexpr std::size_t kSha256HexChars = 64;
constexpr std::string_view kVersionChars =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.!+-_";

// Reads the configured requirement with pip's own parser (it is in every venv pip runs in)
// and prints the project with its extras when the release may be installed under it.
constexpr const char* kRequirementCheck = R"(import sys
from pip._vendor.packaging.requirements import Requirement, InvalidRequirement
from pip._vendor.packaging.utils import canonicalize_name
from pip._vendor.packaging.version import Version, InvalidVersion
try:
    req = Requirement(sys.argv[1])
except InvalidRequirement as e:
    print(e, file=sys.stderr); sys.exit(4)
if req.url or req.marker or canonicalize_name(req.name) != "veskcode":
    sys.exit(2)
try:
    version = Version(sys.argv[2])
except InvalidVersion as e:
    print(e, file=sys.stderr); sys.exit(5)
if not req.specifier.contains(version):
    sys.exit(3)
print(req.name + ("[" + ",".join(sorted(req.extras)) + "]" if req.extras else ""))
)";

enum class CheckExit {
  Allowed = 0,
  AsConfigured = 2,
  Outside = 3,
  BadRequirement = 4,
  BadVersion = 5
};

bool is_sha256_hex(std::string_view text) {
  return text.size() == kSha256HexChars &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

void collect_digests(const nlohmann::json& files, std::vector<std::string>& out) {
  if (!files.is_array()) return;
  for (const auto& file : files) {
    if (!file.is_object() || !file.contains("digests") || !file["digests"].is_object()) continue;
    const auto& digests = file["digests"];
    if (!digests.contains("sha256") || !digests["sha256"].is_string()) continue;
    auto digest = digests["sha256"].get<std::string>();
    // Anything else would be copied into pip's requirement line.
    if (is_sha256_hex(digest)) out.push_back(std::move(digest));
  }
}

VeskUpgradeError refused(std::string message) {
  return {.kind = VeskUpgradeError::Kind::Refused, .message = std::move(message)};
}

std::expected<void, VeskUpgradeError> run_pip(const fs::path& python, std::vector<std::string> args,
                                              std::string input, const ChildEnvironment& env) {
  base::ChildOptions options;
  options.program = python.string();
  options.args = {"-m", "pip", "install"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.environment = env;
  options.environment["PIP_DISABLE_PIP_VERSION_CHECK"] = "1";
  options.stdin_data = std::move(input);
  options.timeout = kVeskPipTimeout;
  options.stop = vesk_stop_token();
  auto result = base::run_child(options);
  if (!result) {
    return std::unexpected(VeskUpgradeError{.kind = VeskUpgradeError::Kind::NotStarted,
                                            .message = result.error().text()});
  }
  if (result->success()) return {};
  // A child ended by a signal has no exit code; it is shown as the negated signal number.
  std::optional<int> code = result->exit_code;
  if (!code && result->term_signal) code = -*result->term_signal;
  return std::unexpected(VeskUpgradeError{.kind = VeskUpgradeError::Kind::PipFailed,
                                          .exit_code = code,
                                          .timed_out = result->timed_out,
                                          .stdout_text = text::to_valid_utf8(result->stdout_text),
                                          .stderr_text = text::to_valid_utf8(result->stderr_text)});
}

bool switched_off(const ChildEnvironment& env, std::string_view name) {
  auto value = env.find(name);
  if (value == env.end()) return false;
  auto word = text::to_ascii_lower(text::trim_white_space(value->second));
  return word == "0" || word == "false";
}

// The marker's time when it reads as whole seconds since 1970.
std::optional<std::uint64_t> read_marker(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string textual((std::istreambuf_iterator<char>(in)), {});
  std::string_view digits = text::trim_white_space(textual);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t seconds = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return seconds;
}

// True while the last successful upgrade is less than an hour old (or the clock reads before
// 1970); a marker in the future counts as just written.
bool upgraded_recently(const fs::path& vesk_dir) {
  auto last = read_marker(vesk_dir / kVeskUpgradeMarker);
  if (!last) return false;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  if (now < 0) return true;
  const auto marker = static_cast<std::uint64_t>(now);
  const std::uint64_t age = *last > marker ? 0 : marker - *last;
  return age < static_cast<std::uint64_t>(kUpgradeInterval.count());
}

}  // namespace

std::string VeskUpgradeError::text() const {
  switch (kind) {
    case Kind::Refused:
    case Kind::NotStarted:
      return message;
    case Kind::PipFailed:
      break;
  }
  if (timed_out) {
    return "pip did not finish within " + std::to_string(kVeskPipTimeout.count()) +
           " seconds (timeout)";
  }
  std::string error(text::trim_white_space(stderr_text));
  return "pip exited with code " + std::to_string(exit_code.value_or(-1)) +
         (error.empty() ? "" : ": " + error);
}

std::expected<VeskIndexAnswer, VeskVenvError> query_vesk_index(const VeskIndexQuery& query) {
  base::HttpRequest request;
  request.url = query.index_base + std::string(kIndexPath);
  request.headers.push_back({"User-Agent", query.user_agent});
  request.timeout = query.timeout;
  request.max_body_bytes = kMaxIndexBodyBytes;
  request.stop = vesk_stop_token();
  auto response = base::http_request(request);
  if (!response) return std::unexpected(VeskVenvError::of(Kind::Network, response.error().message));
  return VeskIndexAnswer{response->status, std::move(response->body)};
}

std::expected<VeskRelease, VeskVenvError> parse_vesk_release(std::string_view body) {
  if (!text::is_valid_utf8(body)) {
    return std::unexpected(invalid_answer("read PyPI body: stream did not contain valid UTF-8"));
  }
  auto root = base::parse_json_unique_keys(body);
  if (!root) return std::unexpected(invalid_answer("parse PyPI JSON: " + root.error().text()));
  if (!root->is_object() || !root->contains("info") || !(*root)["info"].is_object() ||
      !(*root)["info"].contains("version") || !(*root)["info"]["version"].is_string()) {
    return std::unexpected(invalid_answer("PyPI response missing info.version"));
  }
  VeskRelease release{.version = (*root)["info"]["version"].get<std::string>(), .sha256 = {}};
  // `urls` lists the files of the newest release; `releases` keeps every version's files.
  if (root->contains("urls")) collect_digests((*root)["urls"], release.sha256);
  if (release.sha256.empty() && root->contains("releases") && (*root)["releases"].is_object() &&
      (*root)["releases"].contains(release.version)) {
    collect_digests((*root)["releases"][release.version], release.sha256);
  }
  return release;
}

std::expected<VeskRelease, VeskVenvError> fetch_vesk_release(const VeskIndexQuery& query) {
  auto answer = query_vesk_index(query);
  if (!answer) {
    return std::unexpected(
        VeskVenvError::of(Kind::Network, "PyPI request: " + answer.error().text()));
  }
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(
        VeskVenvError::of(Kind::HttpStatus, "PyPI HTTP " + base::http_status_text(answer->status)));
  }
  return parse_vesk_release(answer->body);
}

std::expected<void, VeskUpgradeError> install_vesk_release(const fs::path& venv,
                                                           const VeskRelease& release,
                                                           const ChildEnvironment& env) {
  const auto python = venv_python_path(venv);
  const std::string spec = vesk_pypi_spec(env);
  // The version goes into pip's requirement line: only the characters a version may hold.
  if (release.version.empty() ||
      release.version.find_first_not_of(kVersionChars) != std::string::npos) {
    return std::unexpected(
        refused("veskcode " + release.version + " is no version pip can install"));
  }
  base::ChildOptions check;
  check.program = python.string();
  check.args = {"-c", kRequirementCheck, spec, release.version};
  check.environment = env;
  check.timeout = kVeskProbeTimeout;
  check.stop = vesk_stop_token();
  auto checked = base::run_child(check);
  if (!checked) {
    return std::unexpected(VeskUpgradeError{.kind = VeskUpgradeError::Kind::NotStarted,
                                            .message = checked.error().text()});
  }
  const int code = checked->exit_code.value_or(-1);
  if (code == static_cast<int>(CheckExit::AsConfigured)) {
    return run_pip(python, {"--upgrade", spec}, "", env);
  }
  if (code == static_cast<int>(CheckExit::Outside)) {
    return std::unexpected(
        refused("veskcode " + release.version + " is outside the configured requirement " + spec));
  }
  if (code == static_cast<int>(CheckExit::BadRequirement)) {
    return std::unexpected(
        refused("the configured requirement " + spec + " cannot be read: " +
                std::string(text::trim_white_space(text::to_valid_utf8(checked->stderr_text)))));
  }
  if (code == static_cast<int>(CheckExit::BadVersion)) {
    return std::unexpected(
        refused("veskcode " + release.version + " is no version pip can install"));
  }
  const std::string project(text::trim_white_space(text::to_valid_utf8(checked->stdout_text)));
  if (code != static_cast<int>(CheckExit::Allowed) || project.empty()) {
    // pip itself missing or broken in the venv: nothing is installed without the check.
    return std::unexpected(
        refused("the configured requirement " + spec + " cannot be checked in the venv: " +
                std::string(text::trim_white_space(text::to_valid_utf8(checked->stderr_text)))));
  }
  if (release.sha256.empty()) return run_pip(python, {project + "==" + release.version}, "", env);
  // pip takes digests only from a requirements file; it reads this one from its input.
  std::string line = project + "==" + release.version;
  for (const auto& digest : release.sha256) line += " --hash=sha256:" + digest;
  return run_pip(python, {"--require-hashes", "-r", "/dev/stdin"}, line + "\n", env);
}

AutoPipUpgrade auto_pip_upgrade(const fs::path& vesk_dir, const ChildEnvironment& env,
                                const std::optional<fs::path>& app_data_dir, const fs::path& home,
                                const VeskReleaseSource& release) {
  if (switched_off(env, "VELMIROS_VESK_AUTO_PIP_UPGRADE")) return AutoPipUpgrade::NothingDone;
  if (upgraded_recently(vesk_dir)) return AutoPipUpgrade::NothingDone;
  auto candidates = vesk_venv_candidates(env, app_data_dir, home);
  if (candidates.empty()) return AutoPipUpgrade::NothingDone;
  std::error_code code;
  if (!fs::exists(venv_python_path(candidates.front()), code)) return AutoPipUpgrade::NothingDone;
  auto target = release();
  if (!target) {
    logger().warn("VESK auto pip upgrade failed (offline or index unreachable)",
                  {{"error", target.error().text()}});
    return AutoPipUpgrade::Failed;
  }
  auto installed = install_vesk_release(candidates.front(), *target, env);
  if (!installed) {
    switch (installed.error().kind) {
      case VeskUpgradeError::Kind::NotStarted:
        logger().warn("VESK auto pip upgrade could not run pip",
                      {{"error", installed.error().message}});
        break;
      case VeskUpgradeError::Kind::Refused:
        logger().warn("VESK auto pip upgrade refused", {{"error", installed.error().message}});
        break;
      case VeskUpgradeError::Kind::PipFailed:
        logger().warn(
            "VESK auto pip upgrade failed (offline or index unreachable)",
            {{"code", std::to_string(installed.error().exit_code.value_or(-1))},
             {"stderr", std::string(text::trim_white_space(installed.error().stderr_text))}});
        break;
    }
    return AutoPipUpgrade::Failed;
  }
  const std::string spec = vesk_pypi_spec(env);
  if (auto marked = last_pip_upgrade_marker(vesk_dir); !marked) {
    logger().warn("VESK auto pip upgrade: marker write failed", {{"error", marked.error().text()}});
  } else {
    logger().info("VESK auto pip upgrade applied", {{"spec", spec}, {"version", target->version}});
  }
  return AutoPipUpgrade::Applied;
}

AutoPipUpgrade auto_pip_upgrade_for_home(const fs::path& home, const ChildEnvironment& env,
                                         const std::optional<fs::path>& app_data_dir,
                                         const VeskReleaseSource& release) {
  return auto_pip_upgrade(home / "vesk", env, app_data_dir, home, release);
}

}  // namespace velmiros::kernel
