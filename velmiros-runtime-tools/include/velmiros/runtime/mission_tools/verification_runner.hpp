// The verification of a mission assertion on the host: its shell checks run one after another
// in the workspace, each under the calling agent's exec policy and shell guards and a time
// limit; browser flows and supervised steps are acknowledged, not performed; then every
// agent-language program file a shell check names is validated strictly with `vesk`.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "velmiros/runtime/mission_tools/mission_tool_error.hpp"
#include "velmiros/runtime/tools/tool_context.hpp"
#include "vesk/mission/assertion.hpp"

namespace velmiros::runtime::mission {

// The notes of a passed verification, one line of evidence per check.
struct VerificationOutcome {
  std::vector<std::string> notes;
};

// Passed with its notes, or the text of the first failure. `context` supplies the exec policy,
// guards, environment and stop request of the calling tool; `workspace` is where the checks run.
MissionToolResult<VerificationOutcome> run_assertion_verification(
    const vesk::mission::Assertion& assertion, const std::filesystem::path& workspace,
    const tools::ToolContext& context);

// The words of a command that name a program file (ending ".vesk" or ".lang", at least 5 bytes),
// in order.
std::vector<std::string> program_file_references(std::string_view command);

}  // namespace velmiros::runtime::mission
