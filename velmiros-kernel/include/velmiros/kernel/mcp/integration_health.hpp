// The health of each integration's MCP server: one record per integration id, written after
// every connect attempt and read by the integration routes and the reconnection task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/base/time.hpp"
#include "velmiros/types/config/extensions.hpp"

namespace velmiros::kernel {

struct IntegrationHealth {
  enum class Status { Ready, Setup, Available, Error, Disabled };
  std::string id;
  Status status = Status::Available;
  std::string error;  // with Status::Error
  std::uint64_t tool_count = 0;
  std::optional<base::TimePoint> last_ok;
  std::optional<std::string> last_error;
  std::uint32_t consecutive_failures = 0;
  bool reconnecting = false;
  std::uint32_t reconnect_attempts = 0;
  std::optional<base::TimePoint> connected_since;

  // "Ready", "Setup", "Available", "Error: <text>", "Disabled".
  std::string status_text() const;
  void mark_connected(std::uint64_t tools);
  void record_failure(std::string error_text);
};

// The record's fields under their keys, in declaration order.
nlohmann::json integration_health_json(const IntegrationHealth& health);

class IntegrationHealthMonitor {
 public:
  explicit IntegrationHealthMonitor(types::ExtensionsConfig settings) : settings_(settings) {}
  const types::ExtensionsConfig& settings() const { return settings_; }

  void register_integration_health(const std::string& id);
  void mark_integration_connected_by_id(const std::string& id, std::uint64_t tools);
  void update_integration_health(const std::string& id, std::string error);
  void remove_integration_health(const std::string& id);
  // Runs `change` on the record of `id` under the map's lock; false when there is none.
  bool with_entry(const std::string& id, const std::function<void(IntegrationHealth&)>& change);
  std::optional<IntegrationHealth> get(const std::string& id) const;
  std::vector<IntegrationHealth> snapshot() const;

 private:
  types::ExtensionsConfig settings_;
  mutable std::mutex mutex_;
  std::map<std::string, IntegrationHealth> entries_;
};

}  // namespace velmiros::kernel
