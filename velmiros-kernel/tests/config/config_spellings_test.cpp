// Keys, second key names and enumeration values as config.toml spells them, read through the
// loader: exact names only, unknown keys skipped, and a wrong name fails the whole file.
#include <gtest/gtest.h>

#include <functional>

#include "kernel_test_support.hpp"
#include "velmiros/kernel/config/config.hpp"

namespace velmiros::kernel {
namespace {

using testing::TestHome;
using types::KernelConfig;

// A row needs either `holds` or `error_part`. Rows that must load leave out the last member, which
// is then an empty string and is not looked at.
struct SpellingCase {
  std::string text;
  std::function<bool(const KernelConfig&)> holds;  // null: the file must be refused
  std::string error_part;                          // part of the refusal's text
};

TEST(ConfigSpellings, NamesAreMatchedExactly) {
  using namespace types;
  // The first rows use second names: listen_addr fills api_listen, [approval_policy] fills
  // approval and [skills_workspace] fills dunmarro_workspace. Enumeration values may have several
  // names too, such as `restricted` for Allowlist. The refused rows show the limits: neither
  // `duckduckgo` nor `DuckDuckGo` is taken, and no value is silently replaced by a default.
  const std::vector<SpellingCase> cases = {
      {"listen_addr = \"127.0.0.1:9\"",
       [](const KernelConfig& c) { return c.api_listen == "127.0.0.1:9"; }},
      {"[approval_policy]\ntimeout_secs = 99",
       [](const KernelConfig& c) { return c.approval.timeout_secs == 99; }},
      {"[skills_workspace]\nenabled = false",
       [](const KernelConfig& c) { return !(c.dunmarro_workspace == DunmarroWorkspaceConfig{}); }},
      {"[exec_policy]\nmode = \"restricted\"",
       [](const KernelConfig& c) { return c.exec_policy.mode == ExecSecurityMode::Allowlist; }},
      {"[exec_policy]\nmode = \"unrestricted\"",
       [](const KernelConfig& c) { return c.exec_policy.mode == ExecSecurityMode::Full; }},
      {"[exec_policy]\nmode = \"none\"",
       [](const KernelConfig& c) { return c.exec_policy.mode == ExecSecurityMode::Deny; }},
      {"[exec_policy]\nshell_path_guard = \"warn\"",
       [](const KernelConfig& c) {
         // `warn` exists for the path guard alone. A later row gives the same word to
         // shell_pid_guard and must be refused.
         return c.exec_policy.shell_path_guard == ShellPathGuardMode::Warn;
       }},
      {"[approval]\nrequire_approval = true",
       [](const KernelConfig& c) {
         // A boolean stands for a list here: true gives the single name shell_exec, false gives an
         // empty list. A bare string is neither boolean nor list and is refused in the last row.
         return c.approval.require_approval == ToolNameList{"shell_exec"};
       }},
      {"[approval]\nrequire_approval = false",
       [](const KernelConfig& c) { return c.approval.require_approval.empty(); }},
      {"[colour_scheme]\nx = 1\n[channels.telegram]\noverrides = { colour = \"red\" }",
       [](const KernelConfig& c) { return c.channels.telegram.has_value(); }},
      {"",
       [](const KernelConfig& c) {
         // The row with no text pins the defaults. Its approval list equals what `require_approval
         // = true` gives, so leaving the key out and writing true mean the same.
         return c.approval == ApprovalPolicy{{"shell_exec"}, 60, false, false} &&
                c.web.perplexity.api_key_env == "PERPLEXITY_API_KEY" &&
                c.web.perplexity.model == "sonar" &&
                c.web.search_provider == WebSearchProvider::Auto;
       }},
      {"[web]\nsearch_provider = \"duckduckgo\"", nullptr, "unknown variant `duckduckgo`"},
      {"[web]\nsearch_provider = \"DuckDuckGo\"", nullptr, "unknown variant `DuckDuckGo`"},
      {"[exec_policy]\nshell_pid_guard = \"warn\"", nullptr,
       "unknown variant `warn`, expected `off` or `enforce`"},
      {"[exec_policy]\nmode = \"everything\"", nullptr,
       "expected one of `deny`, `disabled`, `none`, `allowlist`, `restricted`, `all`, `allow`, "
       "`full`, `unrestricted`"},
      {"[approval]\nrequire_approval = \"shell_exec\"", nullptr, "invalid type"},
  };
  TestHome home;
  for (const auto& c : cases) {
    // The version goes first because a row may open a table, and a line after that would belong to
    // the table. Being current, it also leaves the loader no upgrade to make.
    home.write("config.toml", "config_schema_version = 1\n" + c.text + "\n");
    // The checked load is needed for the refused rows: load_config() could answer them with an
    // earlier configuration and hide the failure.
    auto loaded = load_config_checked(home.config_path());
    if (c.holds) {
      ASSERT_TRUE(loaded) << c.text << ": " << loaded.error().message;
      EXPECT_TRUE(c.holds(*loaded)) << c.text;
    } else {
      ASSERT_FALSE(loaded) << c.text;
      EXPECT_NE(loaded.error().message.find(c.error_part), std::string::npos)
          << c.text << ": " << loaded.error().message;
    }
  }
}

}  // namespace
}  // namespace velmiros::kernel
