// The command vesk_try_library_file: one program of the home's program library validated or run
// by the runtime's command-line program under a time-out, answered with a report of the run and
// a command line that repeats it in a terminal.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "velmiros/base/json_read.hpp"
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/desktop/vesk/vesk_runner.hpp"
#include "velmiros/kernel/vesk_library/library_paths.hpp"
#include "velmiros/kernel/vesk_venv/vesk_venv.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::desktop {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

constexpr std::string_view kCommand = "vesk_try_library_file";

// Every argument error has this form: key `mode` and cause "x" give "invalid args `mode` for
// command `vesk_try_library_file`: x".
std::string invalid(std::string_view key, std::string_view cause) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(kCommand) +
         "`: " + std::string(cause);
}

// The defaults hold for keys that are absent or null. The time-out stays empty instead of having a
// number here, because its default depends on the mode.
struct TryArgs {
  std::string relative_path;
  std::string mode = "validate";
  std::optional<std::uint64_t> timeout_secs;
  bool strict = true;
};

// Empty text is read as an empty object, so it fails with the message about the missing
// relativePath and not as bad JSON. Text that does not parse is no object and is refused. Keys not
// looked up here are ignored.
std::expected<TryArgs, DesktopError> read_try_args(std::string_view args_json) {
  auto doc = base::parse_json_or_discarded(args_json.empty() ? std::string_view("{}") : args_json);
  if (!doc.is_object()) {
    return std::unexpected(DesktopError::invalid_input(
        invalid("relativePath", "the arguments are not a JSON object")));
  }
  TryArgs args;
  auto path = doc.find("relativePath");
  if (path == doc.end() || path->is_null()) {
    return std::unexpected(DesktopError::invalid_input(
        invalid("relativePath",
                "command " + std::string(kCommand) + " missing required key relativePath")));
  }
  if (!path->is_string()) {
    return std::unexpected(
        DesktopError::invalid_input(invalid("relativePath", "invalid type: expected a string")));
  }
  args.relative_path = path->get<std::string>();
  if (auto mode = doc.find("mode"); mode != doc.end() && !mode->is_null()) {
    if (!mode->is_string()) {
      return std::unexpected(
          DesktopError::invalid_input(invalid("mode", "invalid type: expected a string")));
    }
    args.mode = mode->get<std::string>();
  }
  if (auto timeout = doc.find("timeoutSecs"); timeout != doc.end() && !timeout->is_null()) {
    // Accepts only whole numbers without a sign: 30 passes, while -5 and 30.0 are refused. The
    // range is applied later by vesk_try_library_file.
    if (!timeout->is_number_unsigned()) {
      return std::unexpected(DesktopError::invalid_input(
          invalid("timeoutSecs", "invalid type: expected an unsigned integer")));
    }
    args.timeout_secs = timeout->get<std::uint64_t>();
  }
  if (auto strict = doc.find("strict"); strict != doc.end() && !strict->is_null()) {
    if (!strict->is_boolean()) {
      return std::unexpected(
          DesktopError::invalid_input(invalid("strict", "invalid type: expected a boolean")));
    }
    args.strict = strict->get<bool>();
  }
  return args;
}

std::string in_quotes(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

}  // namespace

// Errors are for what prevents a run: bad arguments, a program that does not resolve, a missing or
// broken `vesk`, a child that does not start. Once the child has started the answer is a JSON
// report, even if it fails or times out.
std::expected<std::string, DesktopError> vesk_try_library_file(const VeskHost& host,
                                                               std::string_view args_json) {
  auto args = read_try_args(args_json);
  if (!args) return std::unexpected(args.error());
  // Trimmed before the test, so a path of blanks counts as missing. This trimmed form is also what
  // the child and the report get.
  const std::string relative(text::trim_white_space(args->relative_path));
  if (relative.empty())
    return std::unexpected(DesktopError::invalid_input("relative_path is required"));
  auto context = host.context();
  if (!context) return std::unexpected(context.error());
  // Only a test: the child is given the relative path itself.
  if (auto program = kernel::resolve_library_program(context->home, relative); !program) {
    return std::unexpected(DesktopError::invalid_input(program.error().text()));
  }
  const fs::path venv = vesk_venv_dir(*context);
  const fs::path cli = vesk_venv_script_path(venv, "vesk");
  std::error_code ec;
  // Kept apart from the import test below so that the user learns whether the program is absent or
  // present but broken.
  if (!fs::exists(cli, ec)) {
    return std::unexpected(DesktopError::not_found(
        "VESK CLI is missing from the app virtualenv. Open Settings → VESK and run Bootstrap."));
  }
  if (!kernel::vesk_cli_importable(venv, context->env)) {
    return std::unexpected(DesktopError::process(
        "VESK CLI failed to start (broken install). Open Settings → VESK and click Bootstrap VESK "
        "to repair."));
  }
  // Case and outer blanks do not matter: " Run " becomes "run". The report carries this normalised
  // text.
  const std::string mode = text::unicode_lower(text::trim_white_space(args->mode));
  // Only "run" executes the program; every other value takes the validate branch.
  const bool run = mode == "run";
  // A given value is forced into 5 to 600 seconds: 2 becomes 5 and 1000 becomes 600. Without one a
  // run gets 300 and a validation 120.
  const std::uint64_t timeout_secs = args->timeout_secs
                                         ? std::clamp<std::uint64_t>(*args->timeout_secs, 5, 600)
                                         : (run ? 300 : 120);

  const fs::path library = context->home / kernel::kLibraryFolder;
  // Takes `bin` if the venv has it, otherwise `Scripts`, the name used by Windows venvs.
  const fs::path scripts = fs::exists(venv / "bin", ec) ? venv / "bin" : venv / "Scripts";
  base::ChildOptions child;
  child.program = cli.string();
  child.working_directory = library;
  child.environment = context->env;
  auto path = child.environment.find("PATH");
  // The venv's folder goes first so that its programs are found before others of the same name. An
  // inherited PATH that is absent or not valid UTF-8 is left out, and the venv's folder then
  // stands alone.
  child.environment["PATH"] = path != child.environment.end() && text::is_valid_utf8(path->second)
                                  ? scripts.string() + ":" + path->second
                                  : scripts.string();
  child.environment["VESK_ALLOW_IR_DECLARED_ADAPTERS"] = "1";
  std::string argument_text;
  // argument_text repeats child.args for the suggested command, so the two must be changed
  // together. The strict flag acts only on a validation, although the report shows it for a run
  // too.
  if (run) {
    child.args = {"run", "--enable-adapter", "http"};
    argument_text = "run --enable-adapter http";
  } else {
    child.args = {"validate"};
    if (args->strict) child.args.emplace_back("--strict");
    argument_text = args->strict ? "validate --strict" : "validate";
  }
  // Added after the options, and relative to the library folder, which is the child's working
  // directory.
  child.args.push_back(relative);
  // Only for the command line shown to the user: a"b becomes a\"b there, while the child receives
  // the name unchanged as one argument.
  std::string escaped;
  for (char c : relative) {
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  // Starts with cd because the relative path is only right inside the library folder; the program
  // is named by its full path, so it need not be on the terminal's PATH.
  const std::string suggested = "cd " + in_quotes(library.string()) + " && " +
                                in_quotes(cli.string()) + " " + argument_text + " " +
                                in_quotes(escaped);
  // The output is the report's: nothing of it is dropped.
  child.max_output_bytes = 0;
  child.timeout = std::chrono::seconds(timeout_secs);

  auto result = base::run_child(child);
  if (!result)
    return std::unexpected(DesktopError::process("Failed to spawn vesk: " + result.error().text()));
  json report;
  // Tested before the exit code, since a child stopped by the time-out has no result of its own to
  // report. This form of the report has no exit_code key.
  if (result->timed_out) {
    report = {{"ok", false},  {"timed_out", true},      {"timeout_secs", timeout_secs},
              {"mode", mode}, {"strict", args->strict}, {"path", relative},
              {"stdout", ""}, {"stderr", ""},           {"suggested_command", suggested}};
    return report.dump();
  }
  // A child ended by a signal reports the shell's code for it.
  const int exit_code =
      result->exit_code ? *result->exit_code : 128 + result->term_signal.value_or(0);
  // A child ended by signal 9 shows 137 and ok false. The output is made valid UTF-8 first because
  // dump() throws on strings that are not.
  report = {{"ok", exit_code == 0},
            {"exit_code", exit_code},
            {"mode", mode},
            {"strict", args->strict},
            {"path", relative},
            {"stdout", text::to_valid_utf8(result->stdout_text)},
            {"stderr", text::to_valid_utf8(result->stderr_text)},
            {"timed_out", false},
            {"timeout_secs", timeout_secs},
            {"suggested_command", suggested}};
  return report.dump();
}

}  // namespace velmiros::desktop
