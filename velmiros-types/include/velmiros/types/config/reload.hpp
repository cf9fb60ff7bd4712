// The `reload` section: how a changed config.toml is taken up while the system runs.
#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

enum class ReloadMode { Off, Restart, Hot, Hybrid };

template <>
struct EnumTraits<ReloadMode> {
  static constexpr std::string_view name = "ReloadMode";
  static constexpr std::array<EnumEntry<ReloadMode>, 4> entries{{
      {ReloadMode::Off, "off", "Off"},
      {ReloadMode::Restart, "restart", "Restart"},
      {ReloadMode::Hot, "hot", "Hot"},
      {ReloadMode::Hybrid, "hybrid", "Hybrid"},
  }};
};

struct ReloadConfig {
  ReloadMode mode = ReloadMode::Hybrid;
  // Quiet time after a change of the file before it is read again.
  std::uint64_t debounce_ms = 500;

  bool operator==(const ReloadConfig&) const = default;
};
VELMIROS_RECORD(ReloadConfig, mode, debounce_ms)
VELMIROS_RECORD_CODEC(ReloadConfig)

std::expected<ReloadConfig, ReadError> read_reload_config(const Value& value);

}  // namespace velmiros::types
