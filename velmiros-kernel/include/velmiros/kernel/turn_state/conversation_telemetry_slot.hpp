// The kernel's live conversation-telemetry settings and the store they opened, behind one lock:
// turns take both together, and a configuration reload replaces both together.
#pragma once

#include <filesystem>
#include <memory>
#include <shared_mutex>

#include "velmiros/memory/telemetry/conversation_telemetry.hpp"
#include "velmiros/types/config/conversation_telemetry.hpp"

namespace velmiros::kernel {

class ConversationTelemetrySlot {
 public:
  struct State {
    types::ConversationTelemetryConfig config;
    std::shared_ptr<memory::ConversationTelemetryStore> store;  // null: telemetry is off
  };

  explicit ConversationTelemetrySlot(State initial = {}) : state_(std::move(initial)) {}

  State current() const;

  // Takes the new settings and, when they enable telemetry, opens their database
  // (`database_path`, else conversation_telemetry.sqlite3 in `data_dir`) under the write lock.
  // A database that does not open leaves telemetry off until the next refresh. Turns that still
  // hold the previous store finish their runs on it.
  void refresh(const types::ConversationTelemetryConfig& config,
               const std::filesystem::path& data_dir);
  // The state a boot starts with, opened (and told) before the slot exists, ahead of the users
  // and the model catalog: switched-off telemetry is silent, and a database that does not open
  // leaves the feature off for this boot.
  static State opened_at_boot(const types::ConversationTelemetryConfig& config,
                              const std::filesystem::path& data_dir);
  // Puts the boot's state in place.
  void install(State state);

 private:
  mutable std::shared_mutex mutex_;
  State state_;
};

}  // namespace velmiros::kernel
