// `[vault]`: whether the encrypted credential vault is used, and where its file lies.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct VaultConfig {
  bool enabled = true;
  // Absent: the vault decides where its file lies.
  std::optional<std::filesystem::path> path;

  bool operator==(const VaultConfig&) const = default;
};
VELMIROS_RECORD(VaultConfig, enabled, path)
VELMIROS_RECORD_CODEC(VaultConfig)

std::expected<VaultConfig, ReadError> read_vault_config(const Value& value);

}  // namespace velmiros::types
