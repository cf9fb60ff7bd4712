// Compiler output in shell_exec results distilled into one line per error (file, line,
// message), appended to the tool-result message so that the model reads each error at a
// glance: cargo/rustc and the TypeScript compiler, each behind its own switch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmiros/runtime/compaction/context_budget.hpp"
#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/types/messages/message.hpp"

namespace velmiros::runtime {

struct BuildDiagnostic {
  std::string message;
  std::optional<std::string> file;
  std::optional<std::uint32_t> line;
  bool operator==(const BuildDiagnostic&) const = default;
};

std::vector<BuildDiagnostic> parse_cargo_diagnostics(std::string_view output);
std::vector<BuildDiagnostic> parse_tsc_diagnostics(std::string_view output);
// The text unchanged without a budget or within the budget's cap; else cut with a note.
std::string cap_diagnostics_text(std::string text, const std::optional<ContextBudget>& budget);
// The header, one "- file:line: message" line for each of the first 40, and "… and N more".
std::string format_build_diagnostics(std::string_view header,
                                     const std::vector<BuildDiagnostic>& diagnostics);

// With VELMIROS_ATTACH_CARGO_DIAGNOSTICS and VELMIROS_ATTACH_TYPESCRIPT_DIAGNOSTICS (both off
// by default): appends at most one text block per compiler family to the blocks.
void attach_build_diagnostics(std::vector<types::ContentBlock>& blocks,
                              const std::optional<ContextBudget>& budget,
                              const EnvLookup& env = process_env());

}  // namespace velmiros::runtime
