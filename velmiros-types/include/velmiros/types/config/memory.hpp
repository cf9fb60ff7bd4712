// `[memory]`: the main SQLite store and its connection pool, the remote memory service, the
// embedding model and the consolidation of memories. Credentials are named by the variables
// that hold them, never held.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "velmiros/document/read_error.hpp"
#include "velmiros/document/value.hpp"
#include "velmiros/types/records/record_codec.hpp"

namespace velmiros::types {

struct MemoryConfig {
  // Absent: "marlquin.db" in the data directory.
  std::optional<std::filesystem::path> sqlite_path;
  std::string embedding_model = "all-MiniLM-L6-v2";
  std::uint64_t consolidation_threshold = 10000;
  float decay_rate = 0.1f;
  // Absent: a provider is detected from the provider key variables.
  std::optional<std::string> embedding_provider;
  std::optional<std::string> embedding_api_key_env;
  // 0 starts no periodic consolidation.
  std::uint64_t consolidation_interval_hours = 24;
  // "sqlite" or "http"; read as written, the memory store decides.
  std::string backend = "sqlite";
  std::optional<std::string> http_url;
  std::optional<std::string> http_token_env;
  std::uint64_t max_connections = 16;
  std::uint64_t acquire_timeout_ms = 30000;
  std::uint64_t busy_timeout_ms = 5000;
  std::string shard_mode = "single";

  bool operator==(const MemoryConfig&) const = default;
};
VELMIROS_RECORD(MemoryConfig, sqlite_path, embedding_model, consolidation_threshold, decay_rate,
                embedding_provider, embedding_api_key_env, consolidation_interval_hours, backend,
                http_url, http_token_env, max_connections, acquire_timeout_ms, busy_timeout_ms,
                shard_mode)
inline RecordRules velmiros_record_rules(const MemoryConfig*) {
  return {.usize_fields = {"max_connections"}};
}
VELMIROS_RECORD_CODEC(MemoryConfig)

MemoryConfig default_memory_config();
std::expected<MemoryConfig, ReadError> read_memory_config(const Value& value);

}  // namespace velmiros::types
