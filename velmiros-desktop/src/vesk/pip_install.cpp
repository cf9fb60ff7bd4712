// Running pip in the venv and turning its failures into a message for the user, and the
// installation of the runtime's dependencies.
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/desktop/vesk/vesk_install.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::desktop {
namespace {

constexpr std::string_view kPythonDownloads = "https://www.python.org/downloads/";
// The bundled wheel is installed with --no-deps, so this list is what brings in its dependencies.
// A new dependency of the package has to be added here to reach such installations.
constexpr const char* kRuntimeRequirements[] = {"httpx>=0.27.0", "requests>=2.28.0", "PyYAML>=6.0",
                                                "mcp[cli]>=1.0.0"};

// One kind of failure: any one of the needles found in pip's output selects the lines shown to the
// user. The needles must be lower case, because the text they are searched in has been lowered.
struct FailureClass {
  std::vector<std::string_view> needles;
  std::string lines;
};

// The order counts, as the first class with a match wins: output with both "connection" and
// "permission denied" gets the network message. The list is built on the first call and shared by
// later ones.
const std::vector<FailureClass>& failure_classes() {
  static const std::vector<FailureClass> classes = {
      {{"could not find a version", "no matching distribution", "connection", "network", "timeout",
        "temporary failure"},
       "Installation failed: Cannot reach the Python package server.\n\n"
       "\u2192 Check your internet connection and try again.\n"
       "\u2192 If you're offline, use an VelmirOS build with bundled Python/VESK."},
      {{"requires-python", "requires python", "unsupported python"},
       "Installation failed: Python version is too old.\n\n"
       "\u2192 VESK requires Python 3.10 or newer.\n"
       "\u2192 Install the latest Python from " +
           std::string(kPythonDownloads) +
           "\n\u2192 On Windows: check \"Add python.exe to PATH\" during install.\n"
           "\u2192 Then restart VelmirOS and try Bootstrap VESK again."},
      {{"permission denied", "access is denied", "errno 13"},
       "Installation failed: Permission denied.\n\n"
       "\u2192 Close other programs that might be using Python.\n"
       "\u2192 On Windows: try running VelmirOS as Administrator.\n"
       "\u2192 On macOS/Linux: check that your user can write to the app data folder."},
      {{"no space", "disk full"},
       "Installation failed: Not enough disk space.\n\n"
       "\u2192 Free up some disk space and try again."},
  };
  return classes;
}

}  // namespace

// Lowers both outputs and searches them for the needles of each class in turn. For exit code 1 and
// "[Errno 13] Permission denied" on stderr, the third class matches and its lines are followed by
// "Technical detail (exit 1):" and the stderr text in its original case.
std::string pip_failure_message(int exit_code, std::string_view stderr_text,
                                std::string_view stdout_text) {
  const std::string error(text::trim_white_space(text::to_valid_utf8(stderr_text)));
  const std::string output(text::trim_white_space(text::to_valid_utf8(stdout_text)));
  // Only pip's own output says why it failed: its words are searched.
  const std::string haystack = text::unicode_lower(error + " " + output);
  const std::string code = std::to_string(exit_code);
  for (const auto& kind : failure_classes()) {
    for (auto needle : kind.needles) {
      if (haystack.find(needle) != std::string::npos) {
        return kind.lines + "\n\nTechnical detail (exit " + code + "):\n" + error;
      }
    }
  }
  // Without a match the cause is unknown, so general advice is given and stdout is shown along
  // with stderr.
  return "Installation failed (exit code " + code +
         ").\n\nCommon fixes:\n\u2192 Check your internet connection\n\u2192 Make sure Python "
         "3.10+ is installed (" +
         std::string(kPythonDownloads) +
         ")\n\u2192 Restart VelmirOS and try again\n\nTechnical details:\n" + error + "\n" + output;
}

// Waits for pip to end, up to the pip time-out. The caller gets nothing on success and otherwise a
// process error whose text is ready for the user.
std::expected<void, DesktopError> run_pip_command(const PipCommand& command) {
  base::ChildOptions options;
  options.program = command.python.string();
  options.args = command.args;
  options.environment = command.env;
  options.timeout = kernel::kVeskPipTimeout;
  options.stop = kernel::vesk_stop_token();
  auto result = base::run_child(options);
  // Pip never ran, so there is no output to classify and the message is built directly.
  if (!result) {
    return std::unexpected(
        DesktopError::process("Failed to start command: " + result.error().text() +
                              "\n\nMake sure Python is installed and accessible."));
  }
  if (result->success()) return {};
  // The word "timeout" in the inserted text is itself a needle of the first class, so a timed-out
  // pip is always explained as a network problem. The -1 takes the place of an exit code in the
  // message.
  if (result->timed_out) {
    return std::unexpected(DesktopError::process(pip_failure_message(
        -1,
        "pip did not finish within " + std::to_string(kernel::kVeskPipTimeout.count()) +
            " seconds (timeout)\n" + result->stderr_text,
        result->stdout_text)));
  }
  // A child ended by a signal has no exit code; it is shown as the negated signal number.
  const int code = result->exit_code ? *result->exit_code : -result->term_signal.value_or(1);
  // For a child ended by signal 9 the message shows -9; with neither exit code nor signal it shows
  // -1.
  return std::unexpected(
      DesktopError::process(pip_failure_message(code, result->stderr_text, result->stdout_text)));
}

// Installs with the given interpreter, so the packages land in the venv it belongs to. With
// --upgrade, packages that are already there are brought up to date as well.
std::expected<void, DesktopError> install_vesk_runtime_deps(const VeskBootstrapContext& context,
                                                            const std::filesystem::path& python) {
  PipCommand command{python, {"-m", "pip", "install", "--upgrade"}, context.env};
  if (context.resource_root) {
    if (auto deps = offline_vesk_deps_dir(*context.resource_root)) {
      // With --no-index pip asks no package server and takes everything from the folder, so the
      // folder must also hold what the listed packages depend on. Without such a folder pip uses
      // its normal index.
      command.args.insert(command.args.end(), {"--no-index", "--find-links", deps->string()});
    }
  }
  command.args.insert(command.args.end(), std::begin(kRuntimeRequirements),
                      std::end(kRuntimeRequirements));
  command.env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1";
  return run_pip_command(command);
}

}  // namespace velmiros::desktop
