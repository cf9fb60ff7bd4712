// Runner resolution for script_run.
#include "velmiros/runtime/tools/process/script_runner.hpp"
#include "velmiros/base/ascii.hpp"

#include <fstream>

#include "velmiros/runtime/tools/process/shell_words.hpp"
#include "velmiros/types/utf8.hpp"

namespace velmiros::runtime::tools {
namespace {

namespace fs = std::filesystem;

// The error_code overload makes a missing or unreadable path answer false instead of throwing.
// Links are followed, so a link to a regular file counts as one.
bool is_regular(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// Blanks around the hint and its case do not matter: " Python3 " gives Python. An unknown hint
// gives nullopt, which the resolver reports as an error.
std::optional<ScriptLanguage> language_from_hint(std::string_view hint) {
  std::string h = base::to_ascii_lower(trim_unicode_space(hint));
  if (h == "py" || h == "python" || h == "python3") return ScriptLanguage::Python;
  if (h == "sh" || h == "shell") return ScriptLanguage::Shell;
  if (h == "bash") return ScriptLanguage::Bash;
  if (h == "zsh") return ScriptLanguage::Zsh;
  if (h == "js" || h == "node" || h == "nodejs" || h == "javascript") return ScriptLanguage::Node;
  if (h == "ts" || h == "typescript") return ScriptLanguage::TypeScript;
  if (h == "bun") return ScriptLanguage::Bun;
  if (h == "deno") return ScriptLanguage::Deno;
  return std::nullopt;
}

// Reads the first line only. A file that cannot be opened, is empty or does not begin with "#!"
// gives nullopt, and the tests run in order, so the first name found wins.
std::optional<ScriptLanguage> language_from_shebang(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!std::getline(in, line) || !line.starts_with("#!")) return std::nullopt;
  std::string l = base::to_ascii_lower(line);
  // getline leaves the carriage return of a CRLF file on the line. Without this, "#!/bin/sh\r"
  // would fail the ends_with test below.
  if (!l.empty() && l.back() == '\r') l.pop_back();
  auto has = [&](std::string_view p) { return l.find(p) != std::string::npos; };
  if (has("python")) return ScriptLanguage::Python;
  // The slash form covers "#!/bin/bash" and the blank form covers "#!/usr/bin/env bash".
  if (has("/bash") || has(" bash")) return ScriptLanguage::Bash;
  if (has("/zsh") || has(" zsh")) return ScriptLanguage::Zsh;
  // The name "sh" is short enough to turn up inside other words, so it must be followed by a
  // blank, end the line or come after "env": "#!/bin/sh -e" and "#!/bin/sh" match, while "/share/"
  // does not.
  if (has("/sh ") || l.ends_with("/sh") || has("env sh")) return ScriptLanguage::Shell;
  if (has("node")) return ScriptLanguage::Node;
  if (has("bun")) return ScriptLanguage::Bun;
  if (has("deno")) return ScriptLanguage::Deno;
  return std::nullopt;
}

// List order is priority: the first regular file wins. When none exists the bare name is returned
// unchecked, without a folder.
std::string first_existing(const std::vector<fs::path>& candidates, std::string bare) {
  for (const auto& candidate : candidates) {
    if (is_regular(candidate)) return candidate.string();
  }
  return bare;
}

// Reads runner.language, so that must be set before the call. Fills in the interpreter and, where
// the tool needs a subcommand or options before the script, interpreter_args.
void choose_interpreter(ScriptRunner& runner, const std::optional<fs::path>& ws) {
  // Without a workspace the list comes back empty, which leaves only the system locations to try.
  auto under = [&](std::initializer_list<const char*> relative) {
    std::vector<fs::path> out;
    if (ws) {
      for (const char* r : relative) out.push_back(*ws / r);
    }
    return out;
  };
  // Appends the system locations after the workspace ones, so a project's own virtual environment
  // or node binary is preferred.
  auto with = [](std::vector<fs::path> a, std::initializer_list<const char*> more) {
    for (const char* m : more) a.emplace_back(m);
    return a;
  };
  switch (runner.language) {
    case ScriptLanguage::Python:
      runner.interpreter = first_existing(
          with(under({".venv/bin/python3", ".venv/bin/python", "venv/bin/python3",
                      "venv/bin/python", ".venv/Scripts/python.exe", "venv/Scripts/python.exe"}),
               {"/usr/local/bin/python3", "/opt/homebrew/bin/python3", "/usr/bin/python3"}),
          "python3");
      break;
    case ScriptLanguage::Shell:
      runner.interpreter = first_existing({"/bin/sh", "/usr/bin/sh"}, "sh");
      break;
    case ScriptLanguage::Bash:
      runner.interpreter = first_existing(
          {"/bin/bash", "/usr/bin/bash", "/usr/local/bin/bash", "/opt/homebrew/bin/bash"}, "bash");
      break;
    case ScriptLanguage::Zsh:
      runner.interpreter =
          first_existing({"/bin/zsh", "/usr/bin/zsh", "/usr/local/bin/zsh"}, "zsh");
      break;
    case ScriptLanguage::Node:
      runner.interpreter =
          first_existing(with(under({"node_modules/.bin/node", ".volta/bin/node"}),
                              {"/usr/local/bin/node", "/opt/homebrew/bin/node", "/usr/bin/node"}),
                         "node");
      break;
    case ScriptLanguage::TypeScript: {
      // A tsx or ts-node installed in the workspace takes the script directly, hence the return
      // before the npx arguments are set.
      auto local = under({"node_modules/.bin/tsx", "node_modules/.bin/ts-node"});
      for (const auto& candidate : local) {
        if (is_regular(candidate)) {
          runner.interpreter = candidate.string();
          return;
        }
      }
      runner.interpreter =
          first_existing({"/usr/local/bin/npx", "/opt/homebrew/bin/npx", "/usr/bin/npx"}, "npx");
      // With npx the command line becomes `npx --yes tsx <script>`. The --yes answers the install
      // prompt, which would otherwise wait for input.
      runner.interpreter_args = {"--yes", "tsx"};
      break;
    }
    case ScriptLanguage::Bun:
      runner.interpreter =
          first_existing({"/usr/local/bin/bun", "/opt/homebrew/bin/bun", "/usr/bin/bun"}, "bun");
      runner.interpreter_args = {"run"};
      break;
    case ScriptLanguage::Deno:
      runner.interpreter = first_existing(
          {"/usr/local/bin/deno", "/opt/homebrew/bin/deno", "/usr/bin/deno"}, "deno");
      // Deno denies file, network and environment access by default; -A grants all permissions, so
      // the script runs as it would under the other interpreters.
      runner.interpreter_args = {"run", "-A"};
      break;
  }
}

// Compares whole components, so "/work/app2" is not under "/work/app". The comparison is textual,
// which is why the caller resolves links on both sides first.
bool lexically_under(const fs::path& path, const fs::path& root) {
  auto p = path.lexically_normal();
  auto r = root.lexically_normal();
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (ri->empty()) continue;
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

}  // namespace

// Each name returned here is also accepted by language_from_hint, so a reported language can be
// passed back as a hint. Keep the two in step when adding a language.
std::string_view script_language_name(ScriptLanguage language) {
  switch (language) {
    case ScriptLanguage::Python:
      return "python";
    case ScriptLanguage::Shell:
      return "shell";
    case ScriptLanguage::Bash:
      return "bash";
    case ScriptLanguage::Zsh:
      return "zsh";
    case ScriptLanguage::Node:
      return "node";
    case ScriptLanguage::TypeScript:
      return "typescript";
    case ScriptLanguage::Bun:
      return "bun";
    case ScriptLanguage::Deno:
      return "deno";
  }
  // Reached only for a value outside the cases above; the function must still return something
  // then.
  return "python";
}

// Checks run from cheap to specific: empty input, existence, allowed roots, language, interpreter.
// The first failure returns a message meant for the caller of the tool. For the language, a hint
// beats the extension, and the extension beats the shebang.
std::expected<ScriptRunner, std::string> resolve_script_runner(
    std::string_view script, const std::optional<fs::path>& workspace_root,
    const std::optional<std::string>& language_hint, const std::vector<fs::path>& allowed_roots) {
  if (trim_unicode_space(script).empty()) {
    return std::unexpected(std::string(
        "script_run: script not found: . Provide a `script` path (relative to the workspace, or "
        "absolute)."));
  }
  fs::path path(std::string{script});
  if (path.is_relative()) {
    std::error_code error;
    // A relative script is joined to the workspace, or to the current folder of this process when
    // there is none.
    path = (workspace_root ? *workspace_root : fs::current_path(error)) / path;
  }
  // File names may hold bytes that are not UTF-8. Only the text for messages is cleaned; the path
  // used for file access keeps its bytes.
  std::string shown = types::to_valid_utf8(path.string());
  if (!is_regular(path)) {
    std::string hint =
        workspace_root
            ? "Use a path relative to the agent workspace (`" +
                  types::to_valid_utf8(workspace_root->string()) +
                  "`), or pass an absolute path. Did you create the file yet? Try `file_list` to "
                  "confirm."
            : std::string("Confirm the file exists; use `file_list` to enumerate the workspace.");
    return std::unexpected("script_run: script not found: " + shown + ". " + hint);
  }
  if (workspace_root) {
    // Judged on the resolved file (links followed), so a link cannot lead out of the roots.
    std::error_code error;
    fs::path real = fs::weakly_canonical(path, error);
    auto inside = [&](const fs::path& root) {
      std::error_code e;
      fs::path real_root = fs::weakly_canonical(root, e);
      // The root is resolved as well, because a root that is itself reached through a link would
      // otherwise not match the resolved script. A root that cannot be resolved is compared as
      // given.
      return lexically_under(real, e ? root : real_root);
    };
    // If the script path could not be resolved, error is set and no root can accept it, so the
    // script is refused.
    bool allowed = !error && inside(*workspace_root);
    for (const auto& root : allowed_roots) allowed = allowed || (!error && inside(root));
    if (!allowed) {
      return std::unexpected("script_run: script `" + shown + "` is outside the agent workspace `" +
                             types::to_valid_utf8(workspace_root->string()) +
                             "`. Move the script under the workspace, or add its directory to "
                             "`security.exec_policy.extra_allowed_path_prefixes` in config.toml.");
    }
  }

  ScriptRunner runner;
  runner.script_path = path;
  // A given hint decides alone. An unknown one is an error and does not fall back to the extension
  // or the shebang.
  if (language_hint) {
    auto language = language_from_hint(*language_hint);
    if (!language) {
      return std::unexpected("script_run: unknown `language` hint `" + *language_hint +
                             "`. Supported: python, shell, bash, zsh, node, typescript, bun, "
                             "deno.");
    }
    runner.language = *language;
    runner.decision_source = "language_hint";
  } else {
    std::string extension = base::to_ascii_lower(path.extension().string());
    // extension() includes the dot, so "Run.PY" gives ".py" and then "py". A name like ".profile"
    // has no extension and goes on to the shebang.
    if (!extension.empty()) extension.erase(0, 1);
    std::optional<ScriptLanguage> language;
    if (extension == "py")
      language = ScriptLanguage::Python;
    else if (extension == "sh")
      language = ScriptLanguage::Shell;
    else if (extension == "bash")
      language = ScriptLanguage::Bash;
    else if (extension == "zsh")
      language = ScriptLanguage::Zsh;
    else if (extension == "js" || extension == "mjs" || extension == "cjs")
      language = ScriptLanguage::Node;
    else if (extension == "ts" || extension == "tsx" || extension == "mts" || extension == "cts")
      language = ScriptLanguage::TypeScript;
    // A project file at the workspace root changes the runner for JavaScript and TypeScript:
    // "app.ts" beside "bun.lock" runs under Bun. Bun is tested first, so it wins over a Deno file,
    // and the decision source stays "extension".
    if (language && workspace_root &&
        (*language == ScriptLanguage::Node || *language == ScriptLanguage::TypeScript)) {
      if (is_regular(*workspace_root / "bun.lockb") || is_regular(*workspace_root / "bun.lock")) {
        language = ScriptLanguage::Bun;
      } else if (is_regular(*workspace_root / "deno.json") ||
                 is_regular(*workspace_root / "deno.jsonc")) {
        language = ScriptLanguage::Deno;
      }
    }
    // The shebang is read only when the extension settled nothing, so a ".py" file stays Python
    // whatever its first line says.
    if (language) {
      runner.decision_source = "extension";
    } else if ((language = language_from_shebang(path))) {
      runner.decision_source = "shebang";
    } else if (extension.empty()) {
      return std::unexpected(std::string(
          "script_run: cannot auto-detect a runner for extension `(none)`. Add a recognized "
          "extension (e.g. `.py`, `.sh`, `.ts`) or pass `language` in the tool args."));
    } else {
      return std::unexpected("script_run: cannot auto-detect a runner for extension `" + extension +
                             "`. Pass `language: 'python' | 'shell' | 'node' | 'typescript' | "
                             "'bun' | 'deno'`, or rename the file with the matching extension.");
    }
    runner.language = *language;
  }
  choose_interpreter(runner, workspace_root);
  // The script's own folder is the default working folder; the workspace is used only when the
  // path has no parent.
  runner.default_cwd = path.has_parent_path() ? path.parent_path()
                                              : (workspace_root ? *workspace_root : fs::path("."));
  return runner;
}

// Builds the arguments that follow the interpreter, which is not included itself. A Deno script
// "/w/a.ts" with the user argument "x" gives run, -A, /w/a.ts, x.
std::vector<std::string> build_script_argv(const ScriptRunner& runner,
                                           const std::vector<std::string>& user_args) {
  std::vector<std::string> argv = runner.interpreter_args;
  argv.push_back(types::to_valid_utf8(runner.script_path.string()));
  // User arguments come after the script, so they go to the script and are not read as interpreter
  // options.
  argv.insert(argv.end(), user_args.begin(), user_args.end());
  return argv;
}

}  // namespace velmiros::runtime::tools
