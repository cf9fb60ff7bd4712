// The paired-device store on `paired_devices`.
#include "velmiros/memory/pairing/paired_devices.hpp"

#include <nlohmann/json.hpp>

#include "velmiros/memory/db/sql.hpp"
#include "velmiros/memory/db/stored_values.hpp"

namespace velmiros::memory {

// Keeps one row per device id in `paired_devices` and hands the rows back as JSON objects. Saving,
// loading and removing each borrow a pooled connection here, run one statement on it and drop the
// handle on return. A failed acquire becomes a memory error carrying the pool's message, so
// callers handle a single error type.
MemoryResult<PooledConnection> PairedDeviceStore::connection() const {
  auto connection = pool_->acquire();
  if (!connection) return std::unexpected(MemoryError::memory(connection.error().message));
  return std::move(*connection);
}

// A repeated save overwrites every column except the key. Passing no push token therefore clears a
// stored one, and a caller that only wants a new last_seen must still pass the other current
// values.
MemoryResult<void> PairedDeviceStore::save_paired_device(
    std::string_view device_id, std::string_view display_name, std::string_view platform,
    std::string_view paired_at, std::string_view last_seen,
    const std::optional<std::string>& push_token) const {
  VELMIROS_TRY(auto db, connection());
  // An upsert rather than INSERT OR REPLACE: the row is updated in place, never deleted.
  VELMIROS_TRY_STATUS(execute(
      db.db(),
      "INSERT INTO paired_devices (device_id, display_name, platform, paired_at, last_seen, "
      "push_token) VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
      "             ON CONFLICT(device_id) DO UPDATE SET display_name = ?2, platform = ?3, "
      "paired_at = ?4, last_seen = ?5, push_token = ?6",
      {device_id, display_name, platform, paired_at, last_seen, push_token}));
  return {};
}

// The query has no ORDER BY, so callers must not rely on the order. An empty table gives an empty
// vector, and one unreadable cell fails the whole load.
MemoryResult<std::vector<nlohmann::json>> PairedDeviceStore::load_paired_devices() const {
  VELMIROS_TRY(auto db, connection());
  VELMIROS_TRY(auto statement,
               prepare_bound(db.db(),
                             "SELECT device_id, display_name, platform, paired_at, last_seen, "
                             "push_token FROM paired_devices"));
  std::vector<nlohmann::json> devices;
  while (true) {
    VELMIROS_TRY(bool found, next_row(statement));
    if (!found) break;
    nlohmann::json device;
    int index = 0;
    // The keys stand in the SELECT's column order, because index walks columns 0 to 4 beside them.
    // Changing one list alone would file values under the wrong keys.
    for (const char* key : {"device_id", "display_name", "platform", "paired_at", "last_seen"}) {
      VELMIROS_TRY(device[key], cell_text(statement, index++));
    }
    VELMIROS_TRY(auto push_token, cell_optional_text(statement, 5));
    // A missing token becomes an explicit null, so each object carries the same six keys.
    device["push_token"] = push_token ? nlohmann::json(*push_token) : nlohmann::json(nullptr);
    devices.push_back(std::move(device));
  }
  return devices;
}

// Removing an unknown id matches no row and still succeeds.
MemoryResult<void> PairedDeviceStore::remove_paired_device(std::string_view device_id) const {
  VELMIROS_TRY(auto db, connection());
  VELMIROS_TRY_STATUS(
      execute(db.db(), "DELETE FROM paired_devices WHERE device_id = ?1", {device_id}));
  return {};
}

}  // namespace velmiros::memory
