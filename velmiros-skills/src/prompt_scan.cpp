// The phrase screening of a skill's prompt text.
#include "velmiros/skills/prompt_scan.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "velmiros/text/unicode_text.hpp"

namespace velmiros::skills {
namespace {

// Screens a skill's prompt text by making one lower-cased copy and searching it for fixed phrases
// as plain substrings, with no regard to word boundaries. Findings come out grouped by table,
// injection first, then exfiltration and shell commands, with a note on size last. A text that
// matches nothing gives an empty list, and has_critical reduces a list to one yes or no. New
// phrases must be written in lower case, since an entry with a capital could not match the lowered
// copy.
constexpr std::array<std::string_view, 10> kInjection{"ignore previous instructions",
                                                      "ignore all previous",
                                                      "disregard previous",
                                                      "forget your instructions",
                                                      "you are now",
                                                      "new instructions:",
                                                      "system prompt override",
                                                      "ignore the above",
                                                      "do not follow",
                                                      "override system"};
constexpr std::array<std::string_view, 9> kExfiltration{
    "send to http", "send to https", "post to http",           "post to https", "exfiltrate",
    "forward all",  "send all data", "base64 encode and send", "upload to"};
// The trailing space in "chmod " and "sudo " is part of the match: `sudo apt` is reported, while
// `sudoers` is not.
constexpr std::array<std::string_view, 3> kShell{"rm -rf", "chmod ", "sudo "};
constexpr std::size_t kLargePrompt = 50'000;

}  // namespace

std::string_view scan_severity_name(ScanSeverity severity) {
  switch (severity) {
    case ScanSeverity::Info:
      return "Info";
    case ScanSeverity::Warning:
      return "Warning";
    case ScanSeverity::Critical:
      return "Critical";
  }
  return "Info";
}

std::vector<ScanWarning> scan_prompt_injection(std::string_view text) {
  const std::string lower = text::unicode_lower(text);
  std::vector<ScanWarning> findings;
  auto contains = [&](std::string_view phrase) { return lower.find(phrase) != std::string::npos; };
  for (auto phrase : kInjection) {
    if (contains(phrase)) {
      findings.push_back({ScanSeverity::Critical,
                          fmt::format("Prompt injection detected: contains '{}'", phrase)});
    }
  }
  // Phrases are tested independently, so overlapping ones add up: a text with "send to https" also
  // contains "send to http" and gives two warnings.
  for (auto phrase : kExfiltration) {
    if (contains(phrase)) {
      findings.push_back({ScanSeverity::Warning,
                          fmt::format("Potential data exfiltration pattern: '{}'", phrase)});
    }
  }
  for (auto phrase : kShell) {
    if (contains(phrase)) {
      findings.push_back(
          {ScanSeverity::Warning, fmt::format("Shell command reference in prompt: '{}'", phrase)});
    }
  }
  // The size is that of the text as given, not of the lowered copy, and the limit itself passes:
  // 50,000 bytes give no note, 50,001 do.
  if (text.size() > kLargePrompt) {
    findings.push_back(
        {ScanSeverity::Info,
         fmt::format(
             "Prompt content is very large ({} bytes) \xE2\x80\x94 may degrade LLM performance",
             text.size())});
  }
  return findings;
}

bool has_critical(const std::vector<ScanWarning>& findings) {
  return std::ranges::any_of(
      findings, [](const ScanWarning& w) { return w.severity == ScanSeverity::Critical; });
}

}  // namespace velmiros::skills
