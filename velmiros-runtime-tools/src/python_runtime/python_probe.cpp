// The default settings of a Python run, with the interpreter found by starting the candidates,
// and the lookup of a program on PATH.
#include <array>
#include <filesystem>
#include <system_error>

#include "velmiros/base/env/env_map.hpp"
#include "velmiros/base/process/child_process.hpp"
#include "velmiros/runtime/python_runtime/python_runtime.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime {
namespace {

constexpr std::array<std::string_view, 2> kInterpreters = {"python3", "python"};
constexpr std::string_view kFallbackInterpreter = "python3";
constexpr std::array<std::string_view, 4> kProgramSuffixes = {"", ".exe", ".cmd", ".bat"};
// An interpreter that does not answer "--version" within this long counts as not started, so
// that a hung candidate cannot hold a turn.
constexpr auto kProbeTimeout = std::chrono::seconds(10);
// The separator of PATH's folders on this system.
constexpr char kPathSeparator = ':';

}  // namespace

PythonConfig probe_python_version() {
  PythonConfig config;
  config.interpreter = std::string(kFallbackInterpreter);
  base::EnvMap::Values env;
  if (auto path = base::process_env().get("PATH")) env.emplace("PATH", *path);
  for (std::string_view candidate : kInterpreters) {
    base::ChildOptions options;
    options.program = std::string(candidate);
    options.args = {"--version"};
    options.environment = env;
    options.timeout = kProbeTimeout;
    options.max_output_bytes = 1;  // the output is not looked at
    auto ran = base::run_child(options);
    if (ran && !ran->timed_out) {
      config.interpreter = std::string(candidate);
      break;
    }
  }
  return config;
}

std::optional<std::filesystem::path> locate_executable_on_path(std::string_view name) {
  auto search = base::process_env().get("PATH");
  if (!search || !text::is_valid_utf8(*search) || name.empty()) return std::nullopt;
  std::string_view rest = *search;
  while (!rest.empty()) {
    const auto end = rest.find(kPathSeparator);
    const std::string_view folder = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (folder.empty()) continue;
    for (std::string_view suffix : kProgramSuffixes) {
      std::error_code error;
      const auto candidate =
          std::filesystem::path(std::string(folder)) / (std::string(name) + std::string(suffix));
      if (std::filesystem::is_regular_file(candidate, error)) return candidate;
    }
  }
  return std::nullopt;
}

bool find_executable_on_path(std::string_view name) {
  return locate_executable_on_path(name).has_value();
}

}  // namespace velmiros::runtime
