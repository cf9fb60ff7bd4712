// Compiler errors in shell_exec output distilled into one line each: cargo/rustc and the
// TypeScript compiler.
#include "velmiros/runtime/hardening/build_diagnostics.hpp"

#include <charconv>

#include "velmiros/base/env/env_switch.hpp"
#include "velmiros/text/ascii.hpp"
#include "velmiros/text/lines.hpp"
#include "velmiros/text/unicode_text.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::runtime {
namespace {

// Scans shell_exec results for compiler errors and appends a short text block listing them to the
// same block vector. The entry point runs one pass for cargo/rustc and then one for TypeScript,
// each behind its own environment switch. A pass joins the outputs that look like its compiler's,
// parses them into diagnostics, formats those as a list and cuts the list to the context budget.
// If nothing matches or parses, no block is added. The passes are independent, so one output can
// feed both.
std::string_view trim_leading(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' ||
                           text.front() == '\n' || text.front() == '\v' || text.front() == '\f')) {
    text.remove_prefix(1);
  }
  return text;
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Succeeds only when the whole text is one decimal number that fits 32 bits. One leading plus is
// dropped first because from_chars does not accept it; empty text, trailing characters and
// overflow give nullopt.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

bool switch_on(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  return value && base::is_switch_on(*value);
}

bool looks_like_cargo(std::string_view content) {
  // One hit is enough: the tool names count in any letter case, the other two signs only as
  // written.
  const std::string lower = text::to_ascii_lower(content);
  if (lower.find("cargo") != std::string::npos || lower.find("rustc") != std::string::npos) {
    return true;
  }
  if (content.find("error[E") != std::string_view::npos) return true;
  for (auto line : text::split_lines(content)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (trim_leading(line).starts_with("error:")) return true;
  }
  return false;
}

bool looks_like_tsc(std::string_view content) {
  if (content.find("error TS") == std::string_view::npos) return false;
  return content.find(".ts") != std::string_view::npos ||
         text::to_ascii_lower(content).find("tsc") != std::string::npos;
}

// Both passes share this body and differ in the selector, the parser and the header they hand in.
void attach_pass(std::vector<types::ContentBlock>& blocks,
                 const std::optional<ContextBudget>& budget, bool (*selected)(std::string_view),
                 std::vector<BuildDiagnostic> (*parse)(std::string_view), std::string_view header) {
  std::string collected;
  for (const auto& block : blocks) {
    const auto* result = std::get_if<types::ContentBlock::ToolResult>(&block.value);
    if (!result || result->tool_name != "shell_exec" || !selected(result->content)) continue;
    collected += result->content;
    // The newline keeps the last line of one result from running into the first line of the next,
    // which would hide an error there from the line-based parsers.
    collected += '\n';
  }
  if (collected.empty()) return;
  auto diagnostics = parse(collected);
  if (diagnostics.empty()) return;
  auto text = cap_diagnostics_text(format_build_diagnostics(header, diagnostics), budget);
  // Appending waits until the loop over blocks is done, since push_back may reallocate the vector
  // and invalidate the iteration.
  if (!text.empty())
    blocks.push_back(types::ContentBlock{types::ContentBlock::Text{std::move(text), {}}});
}

}  // namespace

std::vector<BuildDiagnostic> parse_cargo_diagnostics(std::string_view output) {
  std::vector<BuildDiagnostic> out;
  const auto lines = text::split_lines(output);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto line = trim_leading(lines[i]);
    if (!line.starts_with("error") || line.find(':') == std::string_view::npos) continue;
    BuildDiagnostic diagnostic;
    const auto colon = line.find(": ");
    // "error[E0308]: mismatched types" gives "mismatched types"; a line whose colon has no space
    // after it is kept whole.
    diagnostic.message = std::string(
        text::trim_white_space(colon == std::string_view::npos ? line : line.substr(colon + 2)));
    // The location is looked for in the 11 lines after the error line. If none is found, the
    // diagnostic is still kept, without file or line.
    for (std::size_t j = i + 1; j < lines.size() && j <= i + 11; ++j) {
      const auto candidate = text::trim_white_space(lines[j]);
      if (!candidate.starts_with("--> ")) continue;
      const auto location = candidate.substr(4);
      const auto last = location.rfind(':');
      const auto second = last == std::string_view::npos || last == 0
                              ? std::string_view::npos
                              : location.rfind(':', last - 1);
      if (second != std::string_view::npos &&
          all_digits(location.substr(second + 1, last - second - 1)) &&
          all_digits(location.substr(last + 1))) {
        diagnostic.file = std::string(text::trim_white_space(location.substr(0, second)));
        diagnostic.line = parse_u32(location.substr(second + 1, last - second - 1));
      } else if (const auto first = location.find(':'); first != std::string_view::npos) {
        diagnostic.file = std::string(text::trim_white_space(location.substr(0, first)));
        diagnostic.line = parse_u32(text::trim_white_space(location.substr(first + 1)));
      } else {
        diagnostic.file = std::string(location);
      }
      break;
    }
    out.push_back(std::move(diagnostic));
  }
  return out;
}

std::vector<BuildDiagnostic> parse_tsc_diagnostics(std::string_view output) {
  std::vector<BuildDiagnostic> out;
  constexpr std::string_view marker = ": error TS";
  for (auto raw : text::split_lines(output)) {
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    const auto line = text::trim_white_space(raw);
    const auto at = line.find(marker);
    if (at == std::string_view::npos) continue;
    std::string_view message = text::trim_white_space(line.substr(at + marker.size()));
    while (message.starts_with(':')) message.remove_prefix(1);
    const auto location = line.substr(0, at);
    if (!location.ends_with(')')) continue;
    // Searching from the right keeps parentheses that belong to the path in the file name.
    const auto open = location.rfind('(');
    if (open == std::string_view::npos) continue;
    const auto inside = location.substr(open + 1, location.size() - open - 2);
    const auto comma = inside.find(',');
    if (comma == std::string_view::npos) continue;
    const auto file = text::trim_white_space(location.substr(0, open));
    // This also lets .tsx files through, as ".ts" is part of that ending.
    if (file.find(".ts") == std::string_view::npos) continue;
    auto number = parse_u32(inside.substr(0, comma));
    if (!number) continue;
    out.push_back({std::string(message), std::string(file), number});
  }
  return out;
}

std::string cap_diagnostics_text(std::string text, const std::optional<ContextBudget>& budget) {
  if (!budget) return text;
  const std::uint64_t upper = budget->tool_chars(0.5);
  const std::uint64_t lower = std::max<std::uint64_t>(budget->tool_chars(0.3) / 8, 2048);
  // If tool_chars(0.3) is 40000, lower is 5000, and that is the cap unless upper is smaller. The
  // floor of 2048 applies to lower alone, so a small upper can still push the cap below it.
  const std::uint64_t cap = std::min(upper, lower);
  if (text.size() <= cap) return text;
  // The 120 bytes held back make room for the notice. With a cap of 5000, at most 4880 bytes of
  // text stay, fewer if the cut would split a UTF-8 character.
  const std::size_t keep = upper < 121 || cap < 120 ? 0 : static_cast<std::size_t>(cap - 120);
  text.resize(text::floor_char_boundary(text, std::min(keep, text.size())));
  return text + "\n\n[Structured diagnostics truncated — " + std::to_string(cap) + " byte cap]";
}

// The header must bring its own line break, as none is added after it. At most 40 entries are
// listed; 43 diagnostics end with "… and 3 more".
std::string format_build_diagnostics(std::string_view header,
                                     const std::vector<BuildDiagnostic>& diagnostics) {
  std::string out(header);
  const std::size_t shown = std::min<std::size_t>(diagnostics.size(), 40);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& d = diagnostics[i];
    out += "- ";
    if (d.file) {
      out += *d.file;
      if (d.line) out += ":" + std::to_string(*d.line);
      out += ": ";
    }
    out += d.message + "\n";
  }
  if (diagnostics.size() > 40) {
    out += "… and " + std::to_string(diagnostics.size() - 40) + " more\n";
  }
  return out;
}

void attach_build_diagnostics(std::vector<types::ContentBlock>& blocks,
                              const std::optional<ContextBudget>& budget, const EnvLookup& env) {
  // An unset variable counts as off, so without configuration the blocks stay as they were.
  if (switch_on(env, "VELMIROS_ATTACH_CARGO_DIAGNOSTICS")) {
    attach_pass(blocks, budget, looks_like_cargo, parse_cargo_diagnostics,
                "[Structured build diagnostics — cargo/rustc]\n");
  }
  if (switch_on(env, "VELMIROS_ATTACH_TYPESCRIPT_DIAGNOSTICS")) {
    attach_pass(blocks, budget, looks_like_tsc, parse_tsc_diagnostics,
                "[Structured build diagnostics — TypeScript/tsc]\n");
  }
}

}  // namespace velmiros::runtime
