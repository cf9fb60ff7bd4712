// The paths inside a venv and the installed package's version there.
#include "velmiros/desktop/vesk_context/vesk_context.hpp"

#include <vector>

#include "velmiros/base/process/child_process.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::desktop {
namespace {

namespace fs = std::filesystem;

// Finds the interpreter and scripts of a venv in either the Unix or the Windows layout, and works
// out which package version is installed there. The version lookup asks pip first and falls back
// to running the venv's own script, both through paths resolved by the same layout rules.
bool path_exists(const fs::path& path) {
  std::error_code code;
  return fs::exists(path, code);
}

// A program that fails to start, is cut short or exits with a failure gives nothing; only standard
// output is returned.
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

}  // namespace

// When neither layout exists the Unix path is returned anyway, so a result does not prove that the
// file is there.
fs::path vesk_venv_python_path(const fs::path& venv) {
  if (auto unix_layout = venv / "bin" / "python"; path_exists(unix_layout)) return unix_layout;
  if (auto windows = venv / "Scripts" / "python.exe"; path_exists(windows)) return windows;
  return venv / "bin" / "python";
}

fs::path vesk_venv_script_path(const fs::path& venv, std::string_view name) {
  if (auto unix_layout = venv / "bin" / name; path_exists(unix_layout)) return unix_layout;
  if (auto windows = venv / "Scripts" / (std::string(name) + ".exe"); path_exists(windows)) {
    return windows;
  }
  return venv / "bin" / name;
}

std::optional<std::string> installed_vesk_version(const fs::path& venv,
                                                  const kernel::ChildEnvironment& env) {
  const auto python = vesk_venv_python_path(venv);
  if (auto shown = kernel::pip_show_version(python, "veskcode", env)) return shown;
  const auto program = vesk_venv_script_path(venv, "vesk");
  std::error_code code;
  // The script path may be the fallback for a missing file, so it is checked before it is run.
  if (!fs::exists(program, code)) return std::nullopt;
  auto printed = run_for_text(program, {"--version"}, env);
  if (!printed) return std::nullopt;
  auto words = text::split_white_space(*printed);
  if (words.empty()) return std::nullopt;
  // The version is taken as the last word: "vesk, version 1.4.0" gives "1.4.0".
  return std::string(words.back());
}

}  // namespace velmiros::desktop
