// The modes of the two shell guards: the path guard, which checks the paths a command names
// against the allowed roots, and the PID guard, which checks the process ids a kill names.
// Both the `security` section and exec policies hold them.
#pragma once

#include <array>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {

enum class ShellPathGuardMode { Off, Warn, Enforce };

// The PID guard has no warning mode: a kill is either allowed or refused.
enum class ShellPidGuardMode { Off, Enforce };

template <>
struct EnumTraits<ShellPathGuardMode> {
  static constexpr std::string_view name = "ShellPathGuardMode";
  static constexpr std::array<EnumEntry<ShellPathGuardMode>, 3> entries{{
      {ShellPathGuardMode::Off, "off", "Off"},
      {ShellPathGuardMode::Warn, "warn", "Warn"},
      {ShellPathGuardMode::Enforce, "enforce", "Enforce"},
  }};
};

template <>
struct EnumTraits<ShellPidGuardMode> {
  static constexpr std::string_view name = "ShellPidGuardMode";
  static constexpr std::array<EnumEntry<ShellPidGuardMode>, 2> entries{{
      {ShellPidGuardMode::Off, "off", "Off"},
      {ShellPidGuardMode::Enforce, "enforce", "Enforce"},
  }};
};

}  // namespace velmiros::types
