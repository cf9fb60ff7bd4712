// Choosing how a script runs: the script path resolved and confined to the workspace (links
// resolved), the runner taken from a language hint, the extension or the `#!` line, the
// interpreter found (inside the workspace only for the runners that have workspace-local
// interpreters, then at fixed system places, then a bare name for the search path), the
// argument vector, and the run mode guessed from the script's name.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velmiros::runtime::tools {

enum class ScriptRunner { Python, Shell, Bash, Zsh, Node, TypeScript, Bun, Deno };

// "python", "shell", "bash", "zsh", "node", "typescript", "bun", "deno".
std::string_view script_runner_name(ScriptRunner runner);

struct ResolvedScript {
  std::string program;
  std::vector<std::string> interpreter_args;
  std::filesystem::path script_path;
  std::filesystem::path default_cwd;
  ScriptRunner runner = ScriptRunner::Python;
  std::string decision_source;  // "language_hint", "extension" or "shebang"
};

struct ScriptResolveError {
  enum class Kind { NotFound, OutsideWorkspace, UnknownExtension, UnknownLanguageHint };
  Kind kind = Kind::NotFound;
  std::string subject;    // the path, the extension or the language hint
  std::string workspace;  // OutsideWorkspace only
  std::string hint;

  std::string text() const;
};

// The two questions the resolver asks of the file system, so that tests can answer them.
class ScriptFileProbe {
 public:
  virtual ~ScriptFileProbe() = default;
  // An existing regular file, links followed.
  virtual bool is_file(const std::filesystem::path& path) const = 0;
  // The first line (its line feed included) of the first 4096 bytes, when they are UTF-8.
  virtual std::optional<std::string> read_first_line(const std::filesystem::path& path) const = 0;
};

class RealScriptFileProbe final : public ScriptFileProbe {
 public:
  bool is_file(const std::filesystem::path& path) const override;
  std::optional<std::string> read_first_line(const std::filesystem::path& path) const override;
};

std::expected<ResolvedScript, ScriptResolveError> resolve_script_runner(
    std::string_view script, const std::optional<std::filesystem::path>& workspace_root,
    const std::optional<std::string>& language,
    const std::vector<std::filesystem::path>& allowed_prefixes, const ScriptFileProbe& probe);

std::optional<ScriptRunner> detect_shebang_runner(const std::filesystem::path& path,
                                                  const ScriptFileProbe& probe);

std::vector<std::string> build_script_argv(const ResolvedScript& resolved,
                                           const std::vector<std::string>& user_args);

// "daemon" or "oneshot".
std::string infer_script_mode(std::string_view script, const std::vector<std::string>& args,
                              const nlohmann::json& input);

}  // namespace velmiros::runtime::tools
