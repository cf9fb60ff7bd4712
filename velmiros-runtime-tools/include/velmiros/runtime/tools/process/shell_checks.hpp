// The checks of a shell command that need no policy: the refusal of backgrounding syntax
// (work detached from the run would outlive its limits) and the preflight of the port a
// development server would listen on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmiros::runtime::tools {

// The command with everything inside quotes (and the quotes) turned into spaces.
std::string mask_quoted_text(std::string_view command);

// nullopt, or the refusal text. `argv_mode` is true when the command is run without a shell.
std::optional<std::string> check_background_syntax(std::string_view command, bool argv_mode);

// The ports a server-like command would listen on, ascending; empty for other commands.
std::vector<std::uint16_t> preflight_candidate_ports(std::string_view command);

// nullopt, or the report on the first candidate port that is already taken on 127.0.0.1.
std::optional<std::string> preflight_port_check(std::string_view command);

}  // namespace velmiros::runtime::tools
