// The error of resolving config.toml's includes and of reloading the configuration while running.
#pragma once

#include <string>
#include <utility>

namespace velmiros::kernel {

// NotFound: config.toml is not there. Refused: an include leads outside its directory.
// Circular, TooDeep: an include is taken twice, or nesting goes past its limit. Io: a file or
// directory could not be resolved or read. Parse: an include is no TOML. Load: the file cannot
// become the configuration. Invalid: the configuration fails the reload's checks.
enum class ConfigErrorKind { NotFound, Refused, Circular, TooDeep, Io, Parse, Load, Invalid };

struct ConfigError {
  ConfigErrorKind kind = ConfigErrorKind::Load;
  std::string message;

  static ConfigError of(ConfigErrorKind kind, std::string message) {
    return {kind, std::move(message)};
  }

  const std::string& text() const { return message; }
  bool operator==(const ConfigError&) const = default;
};

}  // namespace velmiros::kernel
