// Pattern-based redaction of terminal output and failure records.
#include "velmiros/runtime/tools/process/secret_redaction.hpp"

#include "velmiros/runtime/tools/process/pattern.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime::tools {

// Strips credentials from captured text by pattern. redact_secret_assignments turns raw output
// into a bounded list: it cuts the text into lines, takes the last max_lines of them and passes
// each through three patterns in turn, where an assignment keeps its key, so `token: abc` becomes
// `token=[REDACTED]`. redact_bearer_tokens handles one text whole, without limits.
std::vector<std::string> redact_secret_assignments(std::string_view output, std::size_t max_lines,
                                                   std::size_t max_bytes) {
  static const Pattern kAssignment(R"((?i)(api[_-]?key|token|secret|password)\s*[=:]\s*\S+)");
  static const Pattern kBearer(R"((?i)bearer\s+[a-z0-9._\-+/=]{8,})");
  static const Pattern kProviderKey(R"(sk-[a-zA-Z0-9]{16,})");
  std::string text = text::to_valid_utf8(output);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A final line with no line feed after it keeps its carriage return.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  std::size_t first = lines.size() > max_lines ? lines.size() - max_lines : 0;
  std::vector<std::string> kept;
  std::size_t total = 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    std::string line = kAssignment.replace_all(
        lines[i], [](std::string_view, const std::string& key) { return key + "=[REDACTED]"; });
    line = kBearer.replace_all(
        line, [](std::string_view, const std::string&) { return std::string("[REDACTED]"); });
    line = kProviderKey.replace_all(
        line, [](std::string_view, const std::string&) { return std::string("[REDACTED]"); });
    // The budget counts redacted text plus one byte per line: two 4-byte lines fit in exactly 10.
    if (total + line.size() + 1 > max_bytes) break;
    total += line.size() + 1;
    kept.push_back(std::move(line));
  }
  return kept;
}

// A token needs at least eight characters to match: `bearer abcdefgh` becomes `Bearer <redacted>`,
// while `bearer abc` stays as written.
std::string redact_bearer_tokens(std::string_view text) {
  static const Pattern kBearer(R"((?i)bearer\s+[A-Za-z0-9._~+/=-]{8,})");
  return kBearer.replace_all(
      text, [](std::string_view, const std::string&) { return std::string("Bearer <redacted>"); });
}

}  // namespace velmiros::runtime::tools
