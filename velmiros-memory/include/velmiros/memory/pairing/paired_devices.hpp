// Devices paired with this installation, remembered across restarts. Every failure here is a
// Memory error, a missing free connection included.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmiros/memory/db/connection_pool.hpp"
#include "velmiros/memory/memory_error.hpp"

namespace velmiros::memory {

class PairedDeviceStore {
 public:
  explicit PairedDeviceStore(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}

  // Stores the device, replacing every column of an earlier row with the same id. The times are
  // stored as the texts given.
  MemoryResult<void> save_paired_device(std::string_view device_id, std::string_view display_name,
                                        std::string_view platform, std::string_view paired_at,
                                        std::string_view last_seen,
                                        const std::optional<std::string>& push_token) const;
  // Every device as an object with device_id, display_name, platform, paired_at, last_seen and
  // push_token (null when there is none).
  MemoryResult<std::vector<nlohmann::json>> load_paired_devices() const;
  // Succeeds whether or not the device was stored.
  MemoryResult<void> remove_paired_device(std::string_view device_id) const;

 private:
  MemoryResult<PooledConnection> connection() const;

  std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace velmiros::memory
