// Compiler errors of shell_exec results as one structured block per compiler family.
#include "velmiros/runtime/hardening/build_diagnostics.hpp"

#include <gtest/gtest.h>

#include "test_env.hpp"

namespace velmiros::runtime {
namespace {

using types::ContentBlock;

// All results share one id, so only the tool name and the content can decide how a block is
// treated.
ContentBlock result(std::string tool, std::string content) {
  return ContentBlock{ContentBlock::ToolResult{"id", std::move(tool), std::move(content), true}};
}

// Skips every block that is not text. The inputs below are all tool results, so what remains is
// exactly what was attached.
std::vector<std::string> texts(const std::vector<ContentBlock>& blocks) {
  std::vector<std::string> out;
  for (const auto& block : blocks) {
    if (const auto* text = std::get_if<ContentBlock::Text>(&block.value)) out.push_back(text->text);
  }
  return out;
}

TEST(BuildDiagnostics, CompilerOutputIsParsedWithItsLocations) {
  EXPECT_EQ(parse_cargo_diagnostics("error[E0308]: mismatched types\n  |\n  --> src/main.rs:10:5\n"
                                    "error: aborting due to previous error\n"),
            (std::vector<BuildDiagnostic>{{"mismatched types", "src/main.rs", 10},
                                          {"aborting due to previous error", std::nullopt, std::nullopt}}));
  // The drive letter brings a colon of its own, so line and column have to be split off from the
  // right.
  EXPECT_EQ(parse_cargo_diagnostics("error: x\n --> C:\\src\\a.rs:7:1\n"),
            (std::vector<BuildDiagnostic>{{"x", "C:\\src\\a.rs", 7}}));
  // The message keeps the number without `TS` and loses the carriage return. The stylesheet's line
  // has the same form but yields nothing.
  EXPECT_EQ(parse_tsc_diagnostics("src/app.tsx(12,5): error TS2322: Type 'x' is not assignable\r\n"
                                  "styles.css(1,1): error TS1005: no\n"),
            (std::vector<BuildDiagnostic>{{"2322: Type 'x' is not assignable", "src/app.tsx", 12}}));
}

TEST(BuildDiagnostics, TheCapFollowsTheContextWindow) {
  ContextBudget small{.context_window_tokens = 8000, .tool_chars_per_token = 2.0};
  // The cut leaves 2048 - 120 = 1928 bytes of text. The notice adds 54 bytes, the dash counting as
  // three, so the result is 1982 bytes and stays under the cap.
  const auto capped = cap_diagnostics_text(std::string(5000, 'a'), small);
  EXPECT_EQ(capped, std::string(1928, 'a') + "\n\n[Structured diagnostics truncated — 2048 byte cap]");
  // The default budget lets 14,000 bytes through whole, and without a budget even 99,000 are not
  // cut.
  EXPECT_EQ(cap_diagnostics_text(std::string(14'000, 'a'), ContextBudget{}).size(), 14'000u);
  EXPECT_EQ(cap_diagnostics_text(std::string(99'000, 'a'), std::nullopt).size(), 99'000u);
}

TEST(BuildDiagnostics, OnlyShellResultsOfTheSwitchedOnFamiliesGetABlock) {
  const std::vector<ContentBlock> blocks = {
      result("shell_exec", "error[E0308]: mismatched types\n  --> src/main.rs:10:5\n"),
      result("script_run", "error[E0001]: not mine\n --> b.rs:1:1\n"),
      result("shell_exec", "   error: build failed\n"),
      result("shell_exec", "src/a.ts(3,7): error TS2322: Type mismatch\n"),
      result("shell_exec", "fatal error: x\n")};
  auto unchanged = blocks;
  // With neither variable set, nothing is attached: both families are off by default.
  attach_build_diagnostics(unchanged, ContextBudget{}, test_env({}));
  EXPECT_EQ(unchanged.size(), blocks.size());

  auto both = blocks;
  // The switch values are read without regard to case or surrounding spaces.
  attach_build_diagnostics(both, ContextBudget{},
                           test_env({{"VELMIROS_ATTACH_CARGO_DIAGNOSTICS", " On "},
                                     {"VELMIROS_ATTACH_TYPESCRIPT_DIAGNOSTICS", "1"}}));
  // The cargo errors of two separate shell results share one block, and the TypeScript block
  // follows. The `script_run` result and the `fatal error` line add nothing.
  EXPECT_EQ(texts(both),
            (std::vector<std::string>{
                "[Structured build diagnostics — cargo/rustc]\n- src/main.rs:10: mismatched types\n"
                "- build failed\n",
                "[Structured build diagnostics — TypeScript/tsc]\n- src/a.ts:3: 2322: Type mismatch\n"}));

  // Of 45 entries 40 are listed, and the last line counts the other 5.
  std::vector<BuildDiagnostic> many(45, {"m", std::nullopt, std::nullopt});
  const auto listed = format_build_diagnostics("H\n", many);
  EXPECT_TRUE(listed.ends_with("- m\n… and 5 more\n"));
}

}  // namespace
}  // namespace velmiros::runtime
