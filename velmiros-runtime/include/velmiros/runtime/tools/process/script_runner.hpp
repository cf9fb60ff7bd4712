// Which interpreter runs a workspace script, how, and from where: the language from a hint,
// the file extension or the "#!" line, the interpreter from fixed candidate paths, and the
// check that the script lies inside the workspace or an allowed root.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmiros::runtime::tools {

enum class ScriptLanguage { Python, Shell, Bash, Zsh, Node, TypeScript, Bun, Deno };
std::string_view script_language_name(ScriptLanguage language);

struct ScriptRunner {
  std::string interpreter;
  std::vector<std::string> interpreter_args;
  std::filesystem::path script_path;
  std::filesystem::path default_cwd;
  ScriptLanguage language = ScriptLanguage::Python;
  std::string decision_source;  // "language_hint", "extension", "shebang"
};

// The resolver's failures are already in their final wording ("script_run: ...").
std::expected<ScriptRunner, std::string> resolve_script_runner(
    std::string_view script, const std::optional<std::filesystem::path>& workspace_root,
    const std::optional<std::string>& language_hint,
    const std::vector<std::filesystem::path>& allowed_roots);

// The interpreter's arguments, the script path, then the user's arguments.
std::vector<std::string> build_script_argv(const ScriptRunner& runner,
                                           const std::vector<std::string>& user_args);

}  // namespace velmiros::runtime::tools
