// Finding a Python 3.10+ interpreter, building the venv with it, removing a venv that is
// incomplete, unreadable or too old, and gathering the facts of an installation.
#include <charconv>

#include "velmiros/base/process/child_process.hpp"
#include "velmiros/desktop/vesk/vesk_install.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::desktop {
namespace {

namespace fs = std::filesystem;

// The version tests and this file's messages follow this value, but the texts in the other files
// and the launcher switches in python_candidates have 3.10 written out and need changing with it.
constexpr PythonVersion kVeskMinPython{3, 10};
constexpr std::string_view kPythonDownloads = "https://www.python.org/downloads/";
// Prints two numbers, such as "3 12", for parse_python_version_output. Python 2 would print "(2,
// 7)", which does not parse, so such an interpreter is passed over.
constexpr const char* kVersionScript =
    "import sys; print(sys.version_info[0], sys.version_info[1])";

bool path_exists(const fs::path& path) {
  std::error_code code;
  return fs::exists(path, code);
}

bool is_folder(const fs::path& path) {
  std::error_code code;
  return fs::is_directory(path, code);
}

// A path that does not exist is no error, so callers need not test for it first.
std::expected<void, DesktopError> remove_tree(const fs::path& path) {
  std::error_code code;
  fs::remove_all(path, code);
  if (code) return std::unexpected(DesktopError::io(code.message()));
  return {};
}

// Takes a whole piece of decimal digits with at most one leading plus: "12" and "+12" give 12,
// while "", "-3", "3a" and a number too large for unsigned give nothing.
std::optional<unsigned> parse_number(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty() || piece.front() < '0' || piece.front() > '9') return std::nullopt;
  unsigned value = 0;
  auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

// Reduces a child run to yes or no: a failed start and an unsuccessful end both give false, and
// the child's output is not passed on.
bool runs_cleanly(const std::string& program, std::vector<std::string> args,
                  const kernel::ChildEnvironment& env, std::chrono::seconds timeout) {
  base::ChildOptions options;
  options.program = program;
  options.args = std::move(args);
  options.environment = env;
  options.timeout = timeout;
  options.stop = kernel::vesk_stop_token();
  auto result = base::run_child(options);
  return result && result->success();
}

std::string python_not_found_text() {
  return "This computer does not have Python " + std::to_string(kVeskMinPython.major) + "." +
         std::to_string(kVeskMinPython.minor) +
         " or newer available to VelmirOS. VESK needs a recent Python to run. Easiest fix: "
         "install the latest Python from " +
         std::string(kPythonDownloads) +
         " (Windows: check \"Add python.exe to PATH\"), then restart VelmirOS. Or use an official "
         "VelmirOS build that includes bundled Python (no install needed). Advanced: set "
         "VELMIROS_PYTHON to a 3.10+ interpreter path.";
}

}  // namespace

// Compares numbers, not text, so 3.9 is below 3.10. A higher major version passes whatever its
// minor is: 4.0 is accepted.
bool meets_vesk_min_python(PythonVersion version) {
  return version.major > kVeskMinPython.major ||
         (version.major == kVeskMinPython.major && version.minor >= kVeskMinPython.minor);
}

// Reads the first two pieces between white space and ignores what follows. Fewer than two pieces,
// or one that is no number, gives nothing.
std::optional<PythonVersion> parse_python_version_output(std::string_view output) {
  auto valid = text::to_valid_utf8(output);
  auto pieces = text::split_white_space(valid);
  if (pieces.size() < 2) return std::nullopt;
  auto major = parse_number(pieces[0]);
  auto minor = parse_number(pieces[1]);
  if (!major || !minor) return std::nullopt;
  return PythonVersion{*major, *minor};
}

std::optional<PythonVersion> query_python_version(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  const kernel::ChildEnvironment& env) {
  base::ChildOptions options;
  options.program = program;
  options.args = args;
  // The candidate's own arguments stay in front, because the launcher must see its version switch
  // before the script: `py -3.12 -c ...`.
  options.args.insert(options.args.end(), {"-c", kVersionScript});
  options.environment = env;
  options.timeout = kernel::kVeskProbeTimeout;
  options.stop = kernel::vesk_stop_token();
  auto result = base::run_child(options);
  // A program that is missing, fails or times out looks the same to callers as one with an
  // unreadable version.
  if (!result || !result->success()) return std::nullopt;
  return parse_python_version_output(result->stdout_text);
}

// The order is the order of preference: the portable Python, the user's choice, the `py` launcher
// from newest to oldest, then the plain names. Nothing is tested here; create_vesk_venv tries them
// in turn and skips those that do not run.
std::vector<PythonCandidate> python_candidates(const VeskBootstrapContext& context) {
  std::vector<PythonCandidate> candidates;
  if (auto portable = portable_python_path(context)) candidates.push_back({portable->string(), {}});
  if (auto chosen = context.env.find("VELMIROS_PYTHON"); chosen != context.env.end()) {
    // A value of blanks, or one that is not valid UTF-8, is skipped as if the variable were not
    // set.
    auto trimmed = text::trim_white_space(chosen->second);
    if (!trimmed.empty() && text::is_valid_utf8(trimmed)) {
      candidates.push_back({std::string(trimmed), {}});
    }
  }
  for (const char* version : {"-3.13", "-3.12", "-3.11", "-3.10", "-3"}) {
    candidates.push_back({"py", {version}});
  }
  candidates.push_back({"python3", {}});
  candidates.push_back({"python", {}});
  return candidates;
}

// Tries the candidates until one builds a venv whose own interpreter runs and is new enough. A
// candidate that fails is passed over without a message; an error comes only from a removal that
// fails or when no candidate is left.
std::expected<void, DesktopError> create_vesk_venv(const VeskBootstrapContext& context,
                                                   const fs::path& venv) {
  // This also clears the empty folder that vesk_bootstrap_steps creates just before the call.
  if (path_exists(venv) && !path_exists(vesk_venv_python_path(venv))) {
    if (auto removed = remove_tree(venv); !removed) {
      return std::unexpected(removed.error().prefixed("Remove broken venv: "));
    }
  }
  for (const auto& candidate : python_candidates(context)) {
    auto version = query_python_version(candidate.program, candidate.args, context.env);
    // Tested before the removal below, so a venv that has an interpreter is not deleted until a
    // suitable Python has been found to replace it.
    if (!version || !meets_vesk_min_python(*version)) continue;
    // Also clears what an earlier candidate left half built, so each try starts from nothing.
    if (path_exists(venv)) {
      if (auto removed = remove_tree(venv); !removed) {
        return std::unexpected(removed.error().prefixed("Remove venv before recreate: "));
      }
    }
    auto args = candidate.args;
    args.insert(args.end(), {"-m", "venv", venv.string()});
    // A successful exit is not enough: the interpreter must also be where the later steps expect
    // it.
    if (!runs_cleanly(candidate.program, args, context.env, kernel::kVeskVenvCreateTimeout) ||
        !path_exists(vesk_venv_python_path(venv))) {
      continue;
    }
    // Asks the interpreter inside the new venv, not the candidate, since that is the one pip and
    // VESK will run with.
    auto made = query_python_version(vesk_venv_python_path(venv).string(), {}, context.env);
    if (made && meets_vesk_min_python(*made)) return {};
    (void)remove_tree(venv);  // the next candidate removes what is left before its own try
  }
  return std::unexpected(DesktopError::not_found(python_not_found_text()));
}

// Keeps a venv only if its interpreter exists, answers and is new enough. Success does not tell
// whether something was removed, so the caller has to look for the interpreter again.
std::expected<void, DesktopError> remove_outdated_vesk_venv(const fs::path& venv,
                                                            const kernel::ChildEnvironment& env) {
  if (!is_folder(venv)) return {};
  auto python = vesk_venv_python_path(venv);
  if (!path_exists(python)) {
    if (auto removed = remove_tree(venv); !removed) {
      return std::unexpected(removed.error().prefixed("Remove incomplete VESK venv: "));
    }
    return {};
  }
  auto version = query_python_version(python.string(), {}, env);
  if (!version) {
    if (auto removed = remove_tree(venv); !removed) {
      return std::unexpected(removed.error().prefixed("Remove unreadable VESK venv: "));
    }
    return {};
  }
  // A 3.10 venv stays; a 3.9 one goes on to the removal below.
  if (meets_vesk_min_python(*version)) return {};
  if (auto removed = remove_tree(venv); !removed) {
    return std::unexpected(DesktopError::io(
        "Cleaned up old Python environment: Python " + std::to_string(version->major) + "." +
        std::to_string(version->minor) + " is too old.\n\n\u2192 VESK requires Python " +
        std::to_string(kVeskMinPython.major) + "." + std::to_string(kVeskMinPython.minor) +
        " or newer.\n\u2192 Install the latest Python from " + std::string(kPythonDownloads) +
        "\n\u2192 Then click Bootstrap VESK again.\n\nTechnical detail: " +
        removed.error().text()));
  }
  return {};
}

// Gives text such as "3.12" and whether it meets the minimum. A missing venv or an interpreter
// that does not answer yields a default-built value, not an error.
VenvPythonVersion vesk_venv_python_version(const fs::path& venv,
                                           const kernel::ChildEnvironment& env) {
  auto python = vesk_venv_python_path(venv);
  if (!is_folder(venv) || !path_exists(python)) return {};
  auto version = query_python_version(python.string(), {}, env);
  if (!version) return {};
  return {std::to_string(version->major) + "." + std::to_string(version->minor),
          meets_vesk_min_python(*version)};
}

// Describes what is on disk for vesk_bootstrap_steps, which calls it before and after a repair.
// The one error it returns is a failed wheel lookup; a missing or broken installation is a normal
// status with ok false.
std::expected<VeskRuntimeStatus, DesktopError> collect_vesk_install_state(
    const VeskBootstrapContext& context) {
  auto venv = vesk_venv_dir(context);
  auto wheel = find_bundled_vesk_wheel(context);
  if (!wheel) return std::unexpected(wheel.error());
  VeskRuntimeStatus status;
  auto python = vesk_venv_python_path(venv);
  // Tells only that the file exists. With vesk_ok true and ok false the venv may hold a program
  // that does not import, and the bootstrap then tries to repair it.
  status.vesk_ok = path_exists(vesk_venv_script_path(venv, "vesk"));
  status.vesk_mcp_ok = path_exists(vesk_venv_script_path(venv, "vesk-mcp"));
  auto version = vesk_venv_python_version(venv, context.env);
  status.venv_python_version = version.text;
  status.venv_python_meets_vesk = version.meets_vesk;
  // The import test stands last, so it is made only when the folder, the interpreter and both
  // programs are there.
  status.ok = is_folder(venv) && path_exists(python) && status.vesk_ok && status.vesk_mcp_ok &&
              kernel::vesk_cli_importable(venv, context.env);
  status.detail = status.ok ? "VESK is installed in the app virtualenv."
                            : "VESK bootstrap in progress or incomplete.";
  // Needs the interpreter as well as the folder, so an empty venv folder counts as no venv.
  status.venv_exists = is_folder(venv) && path_exists(vesk_venv_python_path(venv));
  status.wheel_found = wheel->has_value();
  if (*wheel) status.wheel_path = (*wheel)->string();
  status.install_source = read_install_source(context);
  status.portable_python_bundled = has_portable_python(context);
  return status;
}

}  // namespace velmiros::desktop
