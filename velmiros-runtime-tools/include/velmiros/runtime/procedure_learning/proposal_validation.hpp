// The validators of a proposed text: the structural check (a known JSON record or a program
// whose first line is `graph`), the strict checks per record, and the external command named
// by VESK_IMPROVEMENT_PROPOSALS_EXTERNAL_VALIDATE. A failure is one message, which the ledger
// stores as the proposal's validation error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velmiros/runtime/env_lookup.hpp"
#include "velmiros/runtime/procedure_learning/proposal_ledger.hpp"

namespace velmiros::runtime {

inline constexpr std::size_t kMaxProposedTextBytes = 1000000;
inline constexpr std::string_view kExternalValidateVar =
    "VESK_IMPROVEMENT_PROPOSALS_EXTERNAL_VALIDATE";
inline constexpr std::string_view kDefaultValidateModeVar =
    "VESK_IMPROVEMENT_PROPOSALS_DEFAULT_VALIDATE_MODE";

// Trimmed, ASCII letters lower-cased: "structural"/"s"/"0", "strict"/"st"/"t"/"1"/"2",
// "external"/"ext"/"mcp"/"e"/"3"; anything else names no mode.
std::optional<ProposalValidateMode> parse_validate_mode(std::string_view text);
// The mode named by the default-mode variable; structural when unset or naming none.
ProposalValidateMode default_validate_mode(const EnvLookup& env = process_env());

// A line, its leading white space removed, that starts with `t` and an ASCII digit.
bool has_transform_line(std::string_view text);

std::optional<std::string> structural_check_proposal_text(std::string_view text);
std::optional<std::string> strict_validate_proposal(std::string_view text);
// The mode's checks in order; the message of the first that fails.
std::optional<std::string> run_proposal_validator(ProposalValidateMode mode, std::string_view text,
                                                  const EnvLookup& env = process_env());

}  // namespace velmiros::runtime
