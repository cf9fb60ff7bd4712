// The environment of the coding agents' programs and the check whether one is installed.
#include "velmiros/runtime/child_process/cli_programs.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <system_error>

#include "velmiros/base/process/child_process.hpp"
#include "velmiros/runtime/child_process/subprocess_env.hpp"
#include "velmiros/text/unicode_text.hpp"

namespace velmiros::runtime {
namespace {

// Matched by exact name, because a name such as OPENAI_API_KEY has none of the endings in
// kSecretEndings. The array size is spelled out, so adding a name means raising it too.
constexpr std::array<std::string_view, 21> kProviderKeys = {
    "OPENAI_API_KEY",    "ANTHROPIC_API_KEY",   "GEMINI_API_KEY",     "GOOGLE_API_KEY",
    "GROQ_API_KEY",      "DEEPSEEK_API_KEY",    "MISTRAL_API_KEY",    "TOGETHER_API_KEY",
    "FIREWORKS_API_KEY", "OPENROUTER_API_KEY",  "PERPLEXITY_API_KEY", "COHERE_API_KEY",
    "AI21_API_KEY",      "CEREBRAS_API_KEY",    "SAMBANOVA_API_KEY",  "HUGGINGFACE_API_KEY",
    "XAI_API_KEY",       "REPLICATE_API_TOKEN", "BRAVE_API_KEY",      "TAVILY_API_KEY",
    "ELEVENLABS_API_KEY"};
// The leading underscore is part of the match: "GITHUB_TOKEN" is caught, a variable named just
// "TOKEN" is not.
constexpr std::array<std::string_view, 3> kSecretEndings = {"_SECRET", "_TOKEN", "_PASSWORD"};
constexpr auto kVersionCheckLimit = std::chrono::milliseconds(1500);

// USERPROFILE wins over HOME when both are set. A value that is empty or not valid UTF-8 gives no
// folder, and detect_cli then has no files to look for.
std::optional<std::filesystem::path> profile_folder() {
  auto profile = base::process_env().get("USERPROFILE");
  if (!profile) profile = base::process_env().get("HOME");
  if (!profile || profile->empty() || !text::is_valid_utf8(*profile)) return std::nullopt;
  return std::filesystem::path(*profile);
}

// Two signs count as installed: the program answers `--version`, or one of its credential files
// lies in its folder under the user's profile. The files still decide when the program is not on
// the PATH or is too slow for kVersionCheckLimit.
bool detect_cli(const std::string& program, std::string_view folder,
                std::initializer_list<std::string_view> files) {
  if (run_cli_version_check(program, {"--version"})) return true;
  const auto profile = profile_folder();
  if (!profile) return false;
  for (std::string_view name : files) {
    std::error_code error;
    // symlink_status does not follow a link, so a link counts even when its target is gone. With
    // the error code an unreadable folder reads as "not there" instead of throwing.
    if (std::filesystem::exists(std::filesystem::symlink_status(*profile / folder / name, error)))
      return true;
  }
  return false;
}

}  // namespace

// Edits the child's map in place, in two passes. The provider keys go first, even those that start
// with the exempt prefix; the second pass takes its names from the daemon's variables and spares
// those with the prefix.
void scrub_cli_child_env(base::EnvMap::Values& environment, const base::EnvMap::Values& daemon,
                         std::string_view exempt_prefix) {
  for (std::string_view name : kProviderKeys) {
    if (auto it = environment.find(name); it != environment.end()) environment.erase(it);
  }
  for (const auto& [name, value] : daemon) {
    if (name.starts_with(exempt_prefix)) continue;
    // Only the comparison uses upper case: "db_password" matches "_PASSWORD", yet it is erased
    // under the name as the daemon spells it.
    const std::string upper = text::unicode_upper(name);
    const bool secret = std::ranges::any_of(
        kSecretEndings, [&](std::string_view ending) { return upper.ends_with(ending); });
    if (secret) environment.erase(name);
  }
}

// Builds up first and scrubs last, and the order matters. With the prefix "OPENAI_",
// OPENAI_BASE_URL and OPENAI_API_KEY are both copied in, and the scrub then takes the key out
// again.
base::EnvMap::Values cli_child_env(const base::EnvMap& daemon, std::string_view exempt_prefix) {
  base::EnvMap::Values env = tools::subprocess_base_env(daemon, {});
  const auto all = daemon.snapshot();
  // Without a prefix of its own the program gets none of the daemon's other variables.
  for (const auto& [name, value] : all) {
    if (!exempt_prefix.empty() && name.starts_with(exempt_prefix))
      env.insert_or_assign(name, value);
  }
  scrub_cli_child_env(env, all, exempt_prefix);
  return env;
}

// Gives the trimmed standard output only when the program started, ended in time with exit code 0
// and printed something other than white space; otherwise nullopt, without telling the cases
// apart.
std::optional<std::string> run_cli_version_check(const std::string& program,
                                                 const std::vector<std::string>& args) {
  base::ChildOptions options;
  options.program = program;
  options.args = args;
  options.environment = cli_child_env(base::process_env(), "");
  options.timeout = kVersionCheckLimit;
  options.kill_grace = std::chrono::milliseconds(100);
  options.max_output_bytes = 64 * 1024;
  auto ran = base::run_child(options);
  if (!ran || ran->timed_out || ran->exit_code != 0) return std::nullopt;
  // `text` is a view into `decoded`, which therefore has to live until the copy is returned.
  const std::string decoded = text::to_valid_utf8(ran->stdout_text);
  const std::string_view text = text::trim_white_space(decoded);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

bool detect_claude_cli() {
  return detect_cli("claude", ".claude", {".credentials.json", "credentials.json"});
}

bool detect_qwen_cli() {
  return detect_cli("qwen", ".qwen", {"credentials.json", ".credentials.json", "auth.json"});
}

}  // namespace velmiros::runtime
