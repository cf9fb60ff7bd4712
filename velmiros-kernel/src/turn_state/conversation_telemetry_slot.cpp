// Replacing the live conversation-telemetry writer.
#include "velmiros/kernel/turn_state/conversation_telemetry_slot.hpp"

#include <mutex>

#include "velmiros/base/log/log.hpp"

namespace velmiros::kernel {
namespace {
// Keeps the conversation-telemetry config and its SQLite store together behind a reader-writer
// lock, so that a config reload can swap them while other threads read. opened_at_boot builds a
// State without touching the slot, install puts one in, and refresh rebuilds it in place. When
// telemetry is disabled or the database fails to open, the config is kept but the store is null.
const base::Logger& logger() {
  static const base::Logger instance("velmiros_kernel::kernel");
  return instance;
}
}  // namespace

// Returns a copy made under the shared lock, so a later refresh does not alter a State already
// handed out.
ConversationTelemetrySlot::State ConversationTelemetrySlot::current() const {
  std::shared_lock lock(mutex_);
  return state_;
}

void ConversationTelemetrySlot::refresh(const types::ConversationTelemetryConfig& config,
                                        const std::filesystem::path& data_dir) {
  // The exclusive lock is held while the database opens, so current() waits and never sees the new
  // config beside the old store.
  std::unique_lock lock(mutex_);
  state_.config = config;
  if (!config.enabled) {
    logger().info("conversation_telemetry: disabled via config reload");
    state_.store.reset();
    return;
  }
  const std::filesystem::path db =
      config.database_path.value_or(data_dir / "conversation_telemetry.sqlite3");
  auto opened = memory::open_conversation_telemetry_db(db, config.max_event_payload_bytes);
  if (opened) {
    logger().info("conversation_telemetry: refreshed writer (local SQLite)", {{"db", db.string()}});
    state_.store = std::move(*opened);
  } else {
    logger().warn("conversation_telemetry: refresh open failed — disabling until next reload",
                  {{"error", opened.error().message}, {"db", db.string()}});
    // The previous store is dropped too, so it does not go on under settings that have been
    // replaced.
    state_.store.reset();
  }
}

ConversationTelemetrySlot::State ConversationTelemetrySlot::opened_at_boot(
    const types::ConversationTelemetryConfig& config, const std::filesystem::path& data_dir) {
  State state{.config = config, .store = nullptr};
  if (!config.enabled) return state;
  const std::filesystem::path db =
      config.database_path.value_or(data_dir / "conversation_telemetry.sqlite3");
  auto opened = memory::open_conversation_telemetry_db(db, config.max_event_payload_bytes);
  if (!opened) {
    logger().warn(
        "conversation_telemetry: failed to open database — feature disabled for this boot",
        {{"error", opened.error().message}, {"db", db.string()}});
    return state;
  }
  logger().info("conversation_telemetry: enabled (local SQLite)", {{"db", db.string()}});
  state.store = std::move(*opened);
  return state;
}

void ConversationTelemetrySlot::install(State state) {
  std::unique_lock lock(mutex_);
  state_ = std::move(state);
}

}  // namespace velmiros::kernel
