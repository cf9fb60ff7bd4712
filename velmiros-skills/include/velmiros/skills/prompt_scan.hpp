// The screening of a skill's prompt text: phrases that try to take over an agent (critical),
// that point at sending data away or name dangerous shell commands (warnings), and texts large
// enough to crowd a prompt (information). Callers refuse a skill with any critical finding.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmiros::skills {

enum class ScanSeverity { Info, Warning, Critical };

// "Info", "Warning", "Critical".
std::string_view scan_severity_name(ScanSeverity severity);

struct ScanWarning {
  ScanSeverity severity = ScanSeverity::Info;
  std::string message;
};

std::vector<ScanWarning> scan_prompt_injection(std::string_view text);

bool has_critical(const std::vector<ScanWarning>& findings);

}  // namespace velmiros::skills
