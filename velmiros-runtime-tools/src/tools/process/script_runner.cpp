// Script runner resolution. The resolver asks the file system only through the probe, except
// for the confinement check, which resolves symbolic links of paths that exist so that a link
// inside the workspace cannot lead a script run outside it.
#include "velmiros/runtime/tools/process/script_runner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velmiros/base/files/path_confine.hpp"
#include "velmiros/runtime/tools/files/tool_paths.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFirstLineBytes = 4096;

struct InterpreterSearch {
  std::vector<std::string_view> workspace;
  std::vector<std::string_view> system;
  std::string_view fallback;
  std::vector<std::string_view> args;
};

const InterpreterSearch& interpreter_search(ScriptRunner runner) {
  static const std::array<InterpreterSearch, 8> kSearch = {{
      {{".venv/bin/python3", ".venv/bin/python", "venv/bin/python3", "venv/bin/python",
        ".venv/Scripts/python.exe", "venv/Scripts/python.exe"},
       {"/usr/local/bin/python3", "/opt/homebrew/bin/python3", "/usr/bin/python3"},
       "python3",
       {}},
      {{}, {"/bin/sh", "/usr/bin/sh"}, "sh", {}},
      {{},
       {"/bin/bash", "/usr/bin/bash", "/usr/local/bin/bash", "/opt/homebrew/bin/bash"},
       "bash",
       {}},
      {{}, {"/bin/zsh", "/usr/bin/zsh", "/usr/local/bin/zsh"}, "zsh", {}},
      {{"node_modules/.bin/node", ".volta/bin/node"},
       {"/usr/local/bin/node", "/opt/homebrew/bin/node", "/usr/bin/node"},
       "node",
       {}},
      {{"node_modules/.bin/tsx", "node_modules/.bin/ts-node"},
       {"/usr/local/bin/npx", "/opt/homebrew/bin/npx", "/usr/bin/npx"},
       "npx",
       {"--yes", "tsx"}},
      {{}, {"/usr/local/bin/bun", "/opt/homebrew/bin/bun", "/usr/bin/bun"}, "bun", {"run"}},
      {{},
       {"/usr/local/bin/deno", "/opt/homebrew/bin/deno", "/usr/bin/deno"},
       "deno",
       {"run", "-A"}},
  }};
  return kSearch[static_cast<std::size_t>(runner)];
}

std::optional<ScriptRunner> runner_for_hint(std::string_view hint) {
  static constexpr std::pair<std::string_view, ScriptRunner> kHints[] = {
      {"py", ScriptRunner::Python},
      {"python", ScriptRunner::Python},
      {"python3", ScriptRunner::Python},
      {"sh", ScriptRunner::Shell},
      {"shell", ScriptRunner::Shell},
      {"bash", ScriptRunner::Bash},
      {"zsh", ScriptRunner::Zsh},
      {"js", ScriptRunner::Node},
      {"node", ScriptRunner::Node},
      {"nodejs", ScriptRunner::Node},
      {"javascript", ScriptRunner::Node},
      {"ts", ScriptRunner::TypeScript},
      {"typescript", ScriptRunner::TypeScript},
      {"bun", ScriptRunner::Bun},
      {"deno", ScriptRunner::Deno}};
  for (const auto& [word, runner] : kHints) {
    if (word == hint) return runner;
  }
  return std::nullopt;
}

std::optional<ScriptRunner> runner_for_extension(std::string_view extension) {
  if (extension == "py") return ScriptRunner::Python;
  if (extension == "sh") return ScriptRunner::Shell;
  if (extension == "bash") return ScriptRunner::Bash;
  if (extension == "zsh") return ScriptRunner::Zsh;
  if (extension == "js" || extension == "mjs" || extension == "cjs") return ScriptRunner::Node;
  if (extension == "ts" || extension == "tsx" || extension == "mts" || extension == "cts") {
    return ScriptRunner::TypeScript;
  }
  return std::nullopt;
}

bool lexically_within(const fs::path& root, const fs::path& lexical) {
  return !root.empty() && base::is_within(root.lexically_normal(), lexical);
}

// Where the candidate really lies once links are resolved; nothing when it cannot be resolved
// (a probe that answers without a file on disk).
bool really_within(const fs::path& root, const fs::path& real) {
  std::error_code error;
  fs::path real_root = fs::canonical(root, error);
  return !error && base::is_within(real_root, real);
}

ScriptResolveError failure(ScriptResolveError::Kind kind, std::string subject, std::string hint,
                           std::string workspace = {}) {
  return {kind, std::move(subject), std::move(workspace), std::move(hint)};
}

}  // namespace

std::string_view script_runner_name(ScriptRunner runner) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "python", "shell", "bash", "zsh", "node", "typescript", "bun", "deno"};
  return kNames[static_cast<std::size_t>(runner)];
}

std::string ScriptResolveError::text() const {
  switch (kind) {
    case Kind::NotFound:
      return fmt::format("script_run: script not found: {}. {}", subject, hint);
    case Kind::OutsideWorkspace:
      return fmt::format("script_run: script `{}` is outside the agent workspace `{}`. {}", subject,
                         workspace, hint);
    case Kind::UnknownExtension:
      return fmt::format("script_run: cannot auto-detect a runner for extension `{}`. {}", subject,
                         hint);
    case Kind::UnknownLanguageHint:
      return fmt::format("script_run: unknown `language` hint `{}`. {}", subject, hint);
  }
  return hint;
}

bool RealScriptFileProbe::is_file(const fs::path& path) const {
  std::error_code error;
  return fs::is_regular_file(path, error) && !error;
}

std::optional<std::string> RealScriptFileProbe::read_first_line(const fs::path& path) const {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string bytes(kFirstLineBytes, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  ::close(fd);
  bytes.resize(filled);
  auto line_feed = bytes.find('\n');
  if (line_feed != std::string::npos) bytes.resize(line_feed + 1);
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

std::optional<ScriptRunner> detect_shebang_runner(const fs::path& path,
                                                  const ScriptFileProbe& probe) {
  auto line = probe.read_first_line(path);
  if (!line) return std::nullopt;
  std::string_view rest = *line;
  std::string_view trimmed = text::trim_white_space(rest);
  rest.remove_prefix(trimmed.empty() ? rest.size()
                                     : static_cast<std::size_t>(trimmed.data() - rest.data()));
  if (rest.size() <= 1 || !rest.starts_with("#!")) return std::nullopt;
  std::string lowered = text::to_ascii_lower(*line);
  auto has = [&](std::string_view word) { return lowered.find(word) != std::string::npos; };
  if (has("python")) return ScriptRunner::Python;
  if (has("/bash") || has(" bash")) return ScriptRunner::Bash;
  if (has("/zsh") || has(" zsh")) return ScriptRunner::Zsh;
  if (has("/sh") || has("env sh")) return ScriptRunner::Shell;
  if (has("node")) return ScriptRunner::Node;
  if (has("bun")) return ScriptRunner::Bun;
  if (has("deno")) return ScriptRunner::Deno;
  return std::nullopt;
}

namespace {

using Kind = ScriptResolveError::Kind;

// The script's path: absolute as given, else under the workspace, else under the current
// folder.
fs::path script_candidate(std::string_view script, const std::optional<fs::path>& workspace_root) {
  fs::path given{std::string(script)};
  if (given.is_absolute()) return given;
  if (workspace_root) return *workspace_root / given;
  std::error_code error;
  fs::path current = fs::current_path(error);
  return error ? given : current / given;
}

// With a workspace, the script lies inside it or under an allowed prefix, both by its path and
// once links are resolved.
std::optional<ScriptResolveError> check_confined(const fs::path& candidate,
                                                 const fs::path& workspace_root,
                                                 const std::vector<fs::path>& allowed_prefixes) {
  fs::path lexical = candidate.lexically_normal();
  bool inside = lexically_within(workspace_root, lexical) ||
                std::ranges::any_of(allowed_prefixes, [&](const fs::path& prefix) {
                  return lexically_within(prefix, lexical);
                });
  // A link inside the workspace must not lead the run outside it.
  std::error_code error;
  fs::path real = fs::canonical(candidate, error);
  if (inside && !error) {
    inside = really_within(workspace_root, real) ||
             std::ranges::any_of(allowed_prefixes, [&](const fs::path& prefix) {
               return !prefix.empty() && really_within(prefix, real);
             });
  }
  if (inside) return std::nullopt;
  return failure(Kind::OutsideWorkspace, path_text(candidate),
                 "Move the script under the workspace, or add its directory to "
                 "`security.exec_policy.extra_allowed_path_prefixes` in config.toml.",
                 path_text(workspace_root));
}

struct RunnerChoice {
  ScriptRunner runner = ScriptRunner::Python;
  std::string source;
};

// A Node or TypeScript script in a workspace that holds a Bun or Deno marker runs with that.
ScriptRunner runner_for_workspace(ScriptRunner runner, const fs::path& workspace_root,
                                  const ScriptFileProbe& probe) {
  if (runner != ScriptRunner::Node && runner != ScriptRunner::TypeScript) return runner;
  static constexpr std::pair<std::string_view, ScriptRunner> kMarkers[] = {
      {"bun.lockb", ScriptRunner::Bun},
      {"bun.lock", ScriptRunner::Bun},
      {"deno.json", ScriptRunner::Deno},
      {"deno.jsonc", ScriptRunner::Deno}};
  for (const auto& [marker, marked] : kMarkers) {
    if (probe.is_file(workspace_root / std::string(marker))) return marked;
  }
  return runner;
}

// The runner by the language hint, else by the extension, else by the first line.
std::expected<RunnerChoice, ScriptResolveError> choose_runner(
    const fs::path& candidate, const std::optional<fs::path>& workspace_root,
    const std::optional<std::string>& language, const ScriptFileProbe& probe) {
  if (language) {
    auto chosen = runner_for_hint(text::to_ascii_lower(text::trim_white_space(*language)));
    if (!chosen) {
      return std::unexpected(
          failure(Kind::UnknownLanguageHint, *language,
                  "Supported: python, shell, bash, zsh, node, typescript, bun, deno."));
    }
    return RunnerChoice{*chosen, "language_hint"};
  }
  fs::path extension_part = candidate.filename() == ".." ? fs::path() : candidate.extension();
  std::string extension =
      extension_part.empty() ? std::string() : extension_part.string().substr(1);
  bool has_extension = !extension_part.empty() && text::is_valid_utf8(extension);
  std::optional<ScriptRunner> by_extension;
  if (has_extension) by_extension = runner_for_extension(text::to_ascii_lower(extension));
  if (by_extension) {
    const ScriptRunner runner = workspace_root
                                    ? runner_for_workspace(*by_extension, *workspace_root, probe)
                                    : *by_extension;
    return RunnerChoice{runner, "extension"};
  }
  if (auto by_shebang = detect_shebang_runner(candidate, probe)) {
    return RunnerChoice{*by_shebang, "shebang"};
  }
  if (!has_extension) {
    return std::unexpected(failure(Kind::UnknownExtension, "(none)",
                                   "Add a recognized extension (e.g. `.py`, `.sh`, `.ts`) or pass "
                                   "`language` in the tool args."));
  }
  return std::unexpected(failure(
      Kind::UnknownExtension, extension,
      "Pass `language: 'python' | 'shell' | 'node' | 'typescript' | 'bun' | 'deno'`, or rename "
      "the file with the matching extension."));
}

// The interpreter: one in the workspace's environment first, then the system's, then the
// runner's bare name; whether it came from the workspace.
bool find_interpreter(ResolvedScript& resolved, const InterpreterSearch& search,
                      const std::optional<fs::path>& workspace_root, const ScriptFileProbe& probe) {
  if (workspace_root) {
    for (std::string_view place : search.workspace) {
      fs::path interpreter = *workspace_root / std::string(place);
      if (probe.is_file(interpreter)) {
        resolved.program = path_text(interpreter);
        return true;
      }
    }
  }
  resolved.program = std::string(search.fallback);
  for (std::string_view place : search.system) {
    if (probe.is_file(fs::path(std::string(place)))) {
      resolved.program = std::string(place);
      break;
    }
  }
  return false;
}

}  // namespace

std::expected<ResolvedScript, ScriptResolveError> resolve_script_runner(
    std::string_view script, const std::optional<fs::path>& workspace_root,
    const std::optional<std::string>& language, const std::vector<fs::path>& allowed_prefixes,
    const ScriptFileProbe& probe) {
  if (text::trim_white_space(script).empty()) {
    return std::unexpected(failure(
        Kind::NotFound, "", "Provide a `script` path (relative to the workspace, or absolute)."));
  }
  const fs::path candidate = script_candidate(script, workspace_root);
  if (!probe.is_file(candidate)) {
    std::string hint =
        workspace_root
            ? fmt::format(
                  "Use a path relative to the agent workspace (`{}`), or pass an absolute "
                  "path. Did you create the file yet? Try `file_list` to confirm.",
                  path_text(*workspace_root))
            : std::string("Confirm the file exists; use `file_list` to enumerate the workspace.");
    return std::unexpected(failure(Kind::NotFound, path_text(candidate), std::move(hint)));
  }
  if (workspace_root) {
    if (auto outside = check_confined(candidate, *workspace_root, allowed_prefixes)) {
      return std::unexpected(std::move(*outside));
    }
  }
  auto choice = choose_runner(candidate, workspace_root, language, probe);
  if (!choice) return std::unexpected(std::move(choice.error()));
  const ScriptRunner runner = choice->runner;
  const InterpreterSearch& search = interpreter_search(runner);
  ResolvedScript resolved;
  resolved.runner = runner;
  resolved.decision_source = std::move(choice->source);
  resolved.script_path = candidate;
  const bool local = find_interpreter(resolved, search, workspace_root, probe);
  // A workspace-local tsx or ts-node runs the script itself; npx needs to be told which.
  if (!(runner == ScriptRunner::TypeScript && local)) {
    for (std::string_view arg : search.args) resolved.interpreter_args.emplace_back(arg);
  }
  if (candidate.has_parent_path()) {
    resolved.default_cwd = candidate.parent_path();
  } else {
    resolved.default_cwd = workspace_root ? *workspace_root : fs::path(".");
  }
  return resolved;
}

std::vector<std::string> build_script_argv(const ResolvedScript& resolved,
                                           const std::vector<std::string>& user_args) {
  std::vector<std::string> argv = resolved.interpreter_args;
  argv.push_back(path_text(resolved.script_path));
  argv.insert(argv.end(), user_args.begin(), user_args.end());
  return argv;
}

std::string infer_script_mode(std::string_view script, const std::vector<std::string>& args,
                              const nlohmann::json& input) {
  if (input.is_object()) {
    auto check = input.find("health_check");
    if (check != input.end() && check->is_object()) return "daemon";
  }
  std::string text = text::to_ascii_lower(script);
  if (!args.empty()) {
    text += ' ';
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i > 0) text += ' ';
      text += text::to_ascii_lower(args[i]);
    }
  }
  static constexpr std::string_view kDaemonWords[] = {
      "gateway", "server", "serve", "daemon", "watch", "uvicorn", "gunicorn", "flask run"};
  for (std::string_view word : kDaemonWords) {
    if (text.find(word) != std::string::npos) return "daemon";
  }
  return "oneshot";
}

}  // namespace velmiros::runtime::tools
