// The Python runtime's error texts, the check of a script path and the reading of a reply out of
// the script's output lines.
#include "velmiros/runtime/python_runtime/python_runtime.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "velmiros/base/json_read.hpp"

namespace velmiros::runtime {

std::string PythonError::text() const {
  switch (kind) {
    case PythonErrorKind::ScriptNotFound:
      return "Script not found: " + detail;
    case PythonErrorKind::PythonNotFound:
      return "Python not found: " + detail;
    case PythonErrorKind::SpawnFailed:
      return "Spawn failed: " + detail;
    case PythonErrorKind::Io:
      return "IO error: " + detail;
    case PythonErrorKind::Timeout:
      return "Timeout after " + std::to_string(seconds) + "s";
    case PythonErrorKind::ScriptError:
      return "Script error: " + detail;
    case PythonErrorKind::InvalidResponse:
      return "Invalid response: " + detail;
  }
  return detail;
}

std::expected<void, PythonError> validate_script_path(std::string_view path) {
  const std::filesystem::path as_path{std::string(path)};
  for (const auto& component : as_path) {
    if (component == "..") {
      return std::unexpected(PythonError::of(PythonErrorKind::ScriptNotFound,
                                             "Path traversal denied: " + std::string(path)));
    }
  }
  // The extension is what follows the last dot of the file name; a name whose only dot leads
  // (".py") has none.
  const std::string name = as_path.filename().string();
  const auto dot = name.rfind('.');
  const bool has_py = dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "py";
  if (!has_py) {
    return std::unexpected(PythonError::of(PythonErrorKind::ScriptNotFound,
                                           "Script must be a .py file: " + std::string(path)));
  }
  return {};
}

std::expected<PythonResult, PythonError> parse_python_output(
    const std::vector<std::string>& lines) {
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    const auto parsed = base::parse_json_or_discarded(*line);
    if (!parsed.is_object()) continue;
    const auto type = parsed.find("type");
    const auto text = parsed.find("text");
    if (type == parsed.end() || !type->is_string() ||
        type->get_ref<const std::string&>() != "response") {
      continue;
    }
    if (text == parsed.end() || !text->is_string()) continue;
    return PythonResult{text->get<std::string>()};
  }
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  if (joined.empty()) {
    return std::unexpected(
        PythonError::of(PythonErrorKind::InvalidResponse, "Script produced no output"));
  }
  return PythonResult{std::move(joined)};
}

}  // namespace velmiros::runtime
