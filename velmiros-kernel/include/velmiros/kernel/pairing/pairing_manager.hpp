// Device pairing: one-time tokens handed to the dashboard, which a device later presents with a
// description of itself, and the set of paired devices (restored from the database at boot,
// stored through a hook the kernel installs).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/base/time.hpp"
#include "velmiros/kernel/pairing/pairing_error.hpp"
#include "velmiros/types/config/pairing.hpp"

namespace velmiros::kernel {

struct PairingRequest {
  std::string token;  // 64 lower-case hexadecimal digits
  base::TimePoint created_at;
  base::TimePoint expires_at;
};

struct PairedDevice {
  std::string device_id;
  std::string display_name;
  std::string platform;
  base::TimePoint paired_at;
  base::TimePoint last_seen;
  std::optional<std::string> push_token;
  bool operator==(const PairedDevice&) const = default;
};

class PairingManager {
 public:
  // Called with a device and whether it was removed (false: added); reports its own failures.
  using PersistHook = std::function<void(const PairedDevice&, bool removed)>;
  using Now = std::function<base::TimePoint()>;

  explicit PairingManager(types::PairingConfig config, Now now = nullptr);

  void set_persist_hook(PersistHook hook);

  // Refused: "Device pairing is disabled"; "Too many pending pairing requests. Try again
  // later." when five live requests are pending (expired ones are swept first).
  std::expected<PairingRequest, PairingError> create_pairing_request();
  // Refused: "Invalid or expired pairing token" (no pending token is equal, compared in
  // constant time); "Pairing token has expired" (the request is removed); "Maximum paired
  // devices (N) reached. Remove a device first." (the token stays pending).
  std::expected<PairedDevice, PairingError> complete_pairing(const std::string& token,
                                                             PairedDevice device);
  // Fills the device set from stored records: no device limit, no hook.
  void restore_paired_devices(const std::vector<PairedDevice>& devices);

  // Unpairs a device (the hook deletes its stored row); "Device '<id>' not found" otherwise.
  std::expected<void, PairingError> remove_device(const std::string& device_id);

  std::vector<PairedDevice> paired_devices() const;
  std::size_t pending_count() const;

  // One push notification through the configured provider (an ntfy topic or a Gotify
  // application), posted once and not per device. Accepted: a success entry per paired device;
  // not possible or refused: one failure entry keyed by the provider; "none": no entry. An
  // unrecognised provider is logged and gives one failure entry keyed by its name.
  using PushOutcome = std::pair<std::string, std::expected<void, PairingError>>;
  std::vector<PushOutcome> notify_devices(const std::string& title, const std::string& message);

 private:
  types::PairingConfig config_;
  Now now_;
  mutable std::mutex mutex_;
  std::map<std::string, PairedDevice> devices_;
  std::map<std::string, PairingRequest> pending_;
  PersistHook persist_;
};

// A stored row (the paired-devices table as JSON) as a device; nothing when a member is missing
// or a time does not read.
std::optional<PairedDevice> paired_device_from_row(const nlohmann::json& row);

}  // namespace velmiros::kernel
