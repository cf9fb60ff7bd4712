// The environment rules of the coding agents' programs as a table.
#include "velmiros/runtime/child_process/cli_programs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "velmiros/base/env/env_map.hpp"

namespace velmiros::runtime {
namespace {

// Runs one daemon environment through scrub_cli_child_env under two prefixes and compares the
// names left over. A token under the program's own prefix stays and one under the other's goes,
// and the lower-case qwen_auth_token goes even for "QWEN_".
TEST(CliEnvironmentTest, ScrubRemovesProviderKeysAndSecretEndingsOutsideTheOwnPrefix) {
  const base::EnvMap::Values daemon = {{"GITHUB_TOKEN", "x"},    {"github_token", "x"},
                                       {"DB_PASSWORD", "x"},     {"CLIENT_SECRET", "x"},
                                       {"_TOKEN", "x"},          {"CLAUDE_API_TOKEN", "x"},
                                       {"QWEN_AUTH_TOKEN", "x"}, {"qwen_auth_token", "x"},
                                       {"TOKEN", "x"},           {"AWS_SECRET_ACCESS_KEY", "x"},
                                       {"OLLAMA_API_KEY", "x"},  {"PATH", "/bin"},
                                       {"OPENAI_API_KEY", "x"},  {"REPLICATE_API_TOKEN", "x"}};
  auto kept = [&](std::string_view prefix) {
    base::EnvMap::Values env = daemon;
    scrub_cli_child_env(env, daemon, prefix);
    std::string names;
    for (const auto& [name, value] : env) names += name + " ";
    return names;
  };
  // An ending counts only with its underscore and something to end: "_TOKEN" is removed, but
  // "TOKEN" stays, as does AWS_SECRET_ACCESS_KEY, where the secret part is in the middle.
  // OLLAMA_API_KEY stays too, unlike OPENAI_API_KEY.
  EXPECT_EQ(kept("QWEN_"), "AWS_SECRET_ACCESS_KEY OLLAMA_API_KEY PATH QWEN_AUTH_TOKEN TOKEN ");
  EXPECT_EQ(kept("CLAUDE_"), "AWS_SECRET_ACCESS_KEY CLAUDE_API_TOKEN OLLAMA_API_KEY PATH TOKEN ");
}

}  // namespace
}  // namespace velmiros::runtime
