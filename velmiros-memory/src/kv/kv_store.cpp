// The key-value store on the `kv_store` table.
#include "velmiros/memory/kv/kv_store.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/memory/db/sql.hpp"
#include "velmiros/memory/db/stored_values.hpp"
#include "velmiros/memory/turn_writes/checkout.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::memory {

// Keeps one JSON value for each pair of agent and key, stored as a blob of compact JSON text.
// Setting a value inserts it at version 1 or, for a known pair, replaces it and raises the version
// by one in the same statement, so no read is needed first. kv_get adds parsing on top of
// kv_get_bytes, while kv_list runs its own query and tolerates values that are not JSON.
MemoryResult<void> KvStore::kv_set(const base::Uuid& agent_id, std::string_view key,
                                   const nlohmann::json& value) const {
  VELMIROS_TRY(auto connection, checkout(*pool_));
  auto bytes = compact_json(value);
  if (!bytes) return std::unexpected(bytes.error());
  VELMIROS_TRY_STATUS(execute(
      connection.db(),
      "INSERT INTO kv_store (agent_id, key, value, version, updated_at) VALUES (?1, ?2, ?3, 1, "
      "?4)\n"
      "             ON CONFLICT(agent_id, key) DO UPDATE SET value = ?3, version = version + 1, "
      "updated_at = ?4",
      {base::to_string(agent_id), key, Blob{*bytes}, now_db_timestamp()}));
  return {};
}

// A missing key gives an empty optional, while a stored JSON null gives an optional holding null.
// Bytes that do not parse are an error here, unlike in kv_list.
MemoryResult<std::optional<nlohmann::json>> KvStore::kv_get(const base::Uuid& agent_id,
                                                            std::string_view key) const {
  VELMIROS_TRY(auto bytes, kv_get_bytes(agent_id, key));
  if (!bytes) return std::optional<nlohmann::json>();
  auto value = parse_json_document(*bytes);
  if (!value) return std::unexpected(value.error());
  return std::optional<nlohmann::json>(std::move(*value));
}

// Returns the blob without parsing it, so a value that is not JSON can still be read this way.
MemoryResult<std::optional<std::string>> KvStore::kv_get_bytes(const base::Uuid& agent_id,
                                                               std::string_view key) const {
  VELMIROS_TRY(auto connection, checkout(*pool_));
  VELMIROS_TRY(
      auto statement,
      prepare_bound(connection.db(), "SELECT value FROM kv_store WHERE agent_id = ?1 AND key = ?2",
                    {base::to_string(agent_id), key}));
  VELMIROS_TRY(bool found, next_row(statement));
  if (!found) return std::optional<std::string>();
  VELMIROS_TRY(auto bytes, cell_blob(statement, 0));
  return std::optional<std::string>(std::move(bytes));
}

// Deleting a key that is not there succeeds too, as the number of rows removed is not looked at. A
// later kv_set of the same key starts again at version 1.
MemoryResult<void> KvStore::kv_delete(const base::Uuid& agent_id, std::string_view key) const {
  VELMIROS_TRY(auto connection, checkout(*pool_));
  VELMIROS_TRY_STATUS(execute(connection.db(),
                              "DELETE FROM kv_store WHERE agent_id = ?1 AND key = ?2",
                              {base::to_string(agent_id), key}));
  return {};
}

MemoryResult<std::vector<KvEntry>> KvStore::kv_list(const base::Uuid& agent_id) const {
  VELMIROS_TRY(auto connection, checkout(*pool_));
  VELMIROS_TRY(auto statement,
               prepare_bound(connection.db(),
                             "SELECT key, value FROM kv_store WHERE agent_id = ?1 ORDER BY key",
                             {base::to_string(agent_id)}));
  std::vector<KvEntry> entries;
  while (true) {
    VELMIROS_TRY(bool found, next_row(statement));
    if (!found) break;
    VELMIROS_TRY(auto key, cell_text(statement, 0));
    VELMIROS_TRY(auto bytes, cell_blob(statement, 1));
    // Starts as null and stays so when the bytes are neither JSON nor valid UTF-8. The bytes abc
    // are not JSON and become the string "abc"; a lone byte 0xFF gives null. The entry is listed
    // in each case, so one odd value does not hide the other keys.
    nlohmann::json value;
    if (auto parsed = parse_json_document(bytes)) {
      value = std::move(*parsed);
    } else if (text::is_valid_utf8(bytes)) {
      value = bytes;
    }
    entries.emplace_back(std::move(key), std::move(value));
  }
  return entries;
}

}  // namespace velmiros::memory
