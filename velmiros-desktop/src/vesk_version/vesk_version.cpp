// The installed and the newest package versions, their semantic-version comparison, and the
// report's JSON form.
#include "velmiros/desktop/vesk_version/vesk_version.hpp"

#include <charconv>
#include <nlohmann/json.hpp>
#include <vector>

#include "velmiros/base/process/child_process.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUserAgent = "VelmirOS-Desktop/0.8.0";
constexpr auto kIndexTimeout = std::chrono::seconds(45);
constexpr std::size_t kShaChars = 12;

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre, build;
};

bool is_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::uint64_t> number(std::string_view text) {
  if (!is_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto end = text.find(at, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::optional<std::vector<std::string>> identifiers(std::string_view text, bool numeric_strict) {
  std::vector<std::string> out;
  for (auto part : split(text, '.')) {
    if (part.empty() || part.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklm"
                                               "nopqrstuvwxyz-") != std::string_view::npos) {
      return std::nullopt;
    }
    if (numeric_strict && is_digits(part) && part.size() > 1 && part.front() == '0') {
      return std::nullopt;
    }
    out.emplace_back(part);
  }
  return out;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer version;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    version.build = *build;
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    version.pre = *pre;
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

// Negative, zero or positive as `a` is below, equal to or above `b`.
int compare_identifier(const std::string& a, const std::string& b, bool build) {
  const bool a_num = is_digits(a), b_num = is_digits(b);
  if (a_num && b_num) {
    auto strip = [](std::string_view s) {
      auto first = s.find_first_not_of('0');
      return first == std::string_view::npos ? std::string_view("0") : s.substr(first);
    };
    auto x = strip(a), y = strip(b);
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    if (int c = x.compare(y); c != 0) return c;
    if (build && a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return 0;
  }
  if (a_num != b_num) return a_num ? -1 : 1;
  return a.compare(b);
}

int compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b,
                  bool build) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (int c = compare_identifier(a[i], b[i], build); c != 0) return c;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

int compare(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = compare_lists(a.pre, b.pre, false); c != 0) return c;
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compare_lists(a.build, b.build, true);
}

std::optional<std::string> run_for_text(const fs::path& program, std::vector<std::string> args,
                                        const kernel::ChildEnvironment& env) {
  base::ChildOptions options;
  options.program = program.string();
  options.args = std::move(args);
  options.environment = env;
  options.timeout = kernel::kVeskProbeTimeout;
  options.stop = kernel::vesk_stop_token();
  auto result = base::run_child(options);
  if (!result || !result->success()) return std::nullopt;
  return text::to_valid_utf8(result->stdout_text);
}

std::optional<std::string> installed_version(const fs::path& venv,
                                             const kernel::ChildEnvironment& env) {
  const auto python = vesk_venv_python_path(venv);
  if (auto shown = run_for_text(python, {"-m", "pip", "show", "veskcode"}, env)) {
    for (auto line : split(*shown, '\n')) {
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!line.starts_with("Version:")) continue;
      auto rest = text::trim_white_space(line.substr(8));
      if (!rest.empty()) return std::string(rest);
    }
  }
  const auto program = vesk_venv_script_path(venv, "vesk");
  std::error_code code;
  if (!fs::exists(program, code)) return std::nullopt;
  auto printed = run_for_text(program, {"--version"}, env);
  if (!printed) return std::nullopt;
  auto words = text::split_white_space(*printed);
  if (words.empty()) return std::nullopt;
  return std::string(words.back());
}

void query_index(const std::string& pypi_base, VeskVersionReport& report) {
  auto answer = kernel::query_vesk_index(
      {.index_base = pypi_base, .user_agent = std::string(kUserAgent), .timeout = kIndexTimeout});
  if (!answer) {
    report.pypi_error = "PyPI request: " + answer.error();
    return;
  }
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
    report.pypi_error = release.error();
  }
}

}  // namespace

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

bool vesk_upgrade_available(const std::optional<std::string>& installed, std::string_view latest) {
  if (!installed) return true;
  auto have = text::trim_white_space(*installed);
  auto want = text::trim_white_space(latest);
  auto a = parse_semver(have), b = parse_semver(want);
  if (a && b) return compare(*b, *a) > 0;
  return have != want;
}

VeskVersionReport check_vesk_package_versions(const VeskBootstrapContext& context,
                                              const std::string& pypi_base,
                                              const LibrarySource& library) {
  VeskVersionReport report;
  const auto venv = vesk_venv_folder(context);
  std::error_code code;
  if (!fs::exists(vesk_venv_python_path(venv), code)) return report;
  report.installed_version = installed_version(venv, context.env);
  query_index(pypi_base, report);
  if (report.pypi_latest_version) {
    report.upgrade_available =
        vesk_upgrade_available(report.installed_version, *report.pypi_latest_version);
  }
  auto sha = lookup_github_main_sha(library, context.home);
  if (sha) {
    report.github_main_sha = std::string(text::utf8_prefix(*sha, kShaChars));
  } else {
    report.github_error = sha.error();
  }
  return report;
}

kernel::VeskReleaseSource desktop_release_source(const VeskBootstrapContext& context) {
  return [base = context.pypi_base] {
    return kernel::fetch_vesk_release(
        {.index_base = base, .user_agent = std::string(kUserAgent), .timeout = kIndexTimeout});
  };
}

}  // namespace velmiros::desktop
