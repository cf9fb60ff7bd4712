// The `security` section: the system-wide modes of the shell guards and the extra path
// prefixes the path guard accepts. An unset mode is left for the guard to interpret.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/config/shell_guard_modes.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct SecurityShellGuards {
  std::optional<ShellPathGuardMode> shell_path_guard;
  std::optional<ShellPidGuardMode> shell_pid_guard;
  std::vector<std::string> extra_allowed_path_prefixes;

  bool operator==(const SecurityShellGuards&) const = default;
};
VELMIROS_RECORD(SecurityShellGuards, shell_path_guard, shell_pid_guard, extra_allowed_path_prefixes)
VELMIROS_RECORD_CODEC(SecurityShellGuards)

std::expected<SecurityShellGuards, ReadError> read_security_shell_guards(const Value& value);

}  // namespace velmiros::types
