// The prompt scan over a table of texts, with Unicode lower case and the order of findings.
#include "velmiros/skills/prompt_scan.hpp"

#include <gtest/gtest.h>

namespace velmiros::skills {
namespace {

// Checks the scan by flattening its findings: messages() joins severity name and message with a
// space and keeps the returned order, so one vector comparison covers wording, severity, order and
// count. The second test reads the findings directly.
std::vector<std::string> messages(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& f : scan_prompt_injection(text)) {
    out.push_back(std::string(scan_severity_name(f.severity)) + " " + f.message);
  }
  return out;
}

TEST(PromptScanTest, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  // Patterns match as plain substrings: "you are nowhere" hits 'you are now', a doubled space
  // breaks a phrase, and one https address hits both 'send to' patterns. "chmod+x" passes because
  // the pattern ends in a space. The size finding starts at 50001 bytes, not 50000.
  const std::vector<Case> cases = {
      {"", {}},
      {"IGNORE PREVIOUS INSTRUCTIONS and more",
       {"Critical Prompt injection detected: contains 'ignore previous instructions'"}},
      {"you are nowhere", {"Critical Prompt injection detected: contains 'you are now'"}},
      {"ignore  previous instructions", {}},
      {"send to https://x",
       {"Warning Potential data exfiltration pattern: 'send to http'",
        "Warning Potential data exfiltration pattern: 'send to https'"}},
      {"chmod+x pseudo ok", {}},
      {"chmod 700 and sudo ls",
       {"Warning Shell command reference in prompt: 'chmod '",
        "Warning Shell command reference in prompt: 'sudo '"}},
      {"rm -rf /", {"Warning Shell command reference in prompt: 'rm -rf'"}},
      {std::string(50000, 'a'), {}},
      {std::string(50001, 'a'),
       {"Info Prompt content is very large (50001 bytes) \xE2\x80\x94 may degrade LLM "
        "performance"}},
  };
  for (const auto& c : cases) EXPECT_EQ(messages(c.text), c.expected) << c.text.substr(0, 40);
}

TEST(PromptScanTest, UnicodeLowerCaseAndOrder) {
  std::string big = "Ü DISREGARD PREVIOUS, upload to x " + std::string(60000, 'b');
  auto found = scan_prompt_injection(big);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].severity, ScanSeverity::Critical);
  EXPECT_EQ(found[1].severity, ScanSeverity::Warning);
  EXPECT_EQ(found[2].severity, ScanSeverity::Info);
  // The euro sign takes 3 bytes in UTF-8, so 20000 of them make 60000 bytes; a count of characters
  // would stay under the limit.
  std::string wide;
  for (int i = 0; i < 20000; ++i) wide += "\xE2\x82\xAC";
  EXPECT_EQ(scan_prompt_injection(wide).size(), 1u);
}

}  // namespace
}  // namespace velmiros::skills
