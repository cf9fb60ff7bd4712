// Integration health records.
#include "velmiros/kernel/mcp/integration_health.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

namespace velmiros::kernel {

// Keeps one health record per integration id and renders it as status text and JSON. A connect or
// a failure changes a record through mark_connected or record_failure, which the monitor calls
// under its mutex after finding the id. Ids must be registered first, as updates for unknown ids
// are dropped. Readers get copies, which may be out of date as soon as the lock is released.
std::string IntegrationHealth::status_text() const {
  switch (status) {
    case Status::Ready:
      return "Ready";
    case Status::Setup:
      return "Setup";
    case Status::Available:
      return "Available";
    case Status::Error:
      return "Error: " + error;
    case Status::Disabled:
      return "Disabled";
  }
  return "Available";
}

void IntegrationHealth::mark_connected(std::uint64_t tools) {
  const auto now = std::chrono::system_clock::now();
  status = Status::Ready;
  error.clear();
  tool_count = tools;
  last_ok = now;
  last_error.reset();
  consecutive_failures = 0;
  reconnect_attempts = 0;
  reconnecting = false;
  // A repeated connect keeps the earlier time, so this marks the start of an unbroken connected
  // stretch; record_failure clears it.
  if (!connected_since) connected_since = now;
}

// Leaves reconnect_attempts, reconnecting, tool_count and last_ok as they were. The attempts must
// survive a failure, because the reconnect loop compares them with its limit; mark_connected sets
// them back to zero.
void IntegrationHealth::record_failure(std::string error_text) {
  status = Status::Error;
  // The copy has to come before the move in the next line, which empties the parameter.
  error = error_text;
  last_error = std::move(error_text);
  ++consecutive_failures;
  connected_since.reset();
}

nlohmann::json integration_health_json(const IntegrationHealth& health) {
  auto time = [](const std::optional<base::TimePoint>& t) {
    return t ? nlohmann::json(base::format_rfc3339(*t, base::SecondsFraction::micros))
             : nlohmann::json(nullptr);
  };
  nlohmann::ordered_json out;
  out["id"] = health.id;
  out["status"] = health.status_text();
  out["tool_count"] = health.tool_count;
  out["last_ok"] = time(health.last_ok);
  out["last_error"] =
      health.last_error ? nlohmann::json(*health.last_error) : nlohmann::json(nullptr);
  out["consecutive_failures"] = health.consecutive_failures;
  out["reconnecting"] = health.reconnecting;
  out["reconnect_attempts"] = health.reconnect_attempts;
  out["connected_since"] = time(health.connected_since);
  // Going through text turns the ordered object into the plain JSON type, which sorts its keys, so
  // the order written above does not reach the caller.
  return nlohmann::json::parse(out.dump());
}

void IntegrationHealthMonitor::register_integration_health(const std::string& id) {
  std::lock_guard lock(mutex_);
  // Registering again keeps the existing record with its counters, so a reload may register a
  // server that is already known.
  if (entries_.contains(id)) return;
  IntegrationHealth health;
  health.id = id;
  entries_.emplace(id, std::move(health));
}

void IntegrationHealthMonitor::mark_integration_connected_by_id(const std::string& id,
                                                                std::uint64_t tools) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second.mark_connected(tools);
}

void IntegrationHealthMonitor::update_integration_health(const std::string& id, std::string error) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(id); it != entries_.end()) {
    it->second.record_failure(std::move(error));
  }
}

void IntegrationHealthMonitor::remove_integration_health(const std::string& id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

bool IntegrationHealthMonitor::with_entry(const std::string& id,
                                          const std::function<void(IntegrationHealth&)>& change) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  // Runs with mutex_ held: the callback must be short and must not call back into this monitor,
  // which would lock the same mutex again.
  change(it->second);
  return true;
}

std::optional<IntegrationHealth> IntegrationHealthMonitor::get(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<IntegrationHealth> IntegrationHealthMonitor::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<IntegrationHealth> out;
  for (const auto& [id, health] : entries_) out.push_back(health);
  return out;
}

}  // namespace velmiros::kernel
