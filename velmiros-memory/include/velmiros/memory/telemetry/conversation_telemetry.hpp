// Conversation telemetry: a database of its own, conversation_telemetry.sqlite3, with one row
// per agent turn ("run") and the turn's numbered events. Writers never fail their caller: a
// database failure is logged and dropped. Payloads are bounded in depth and size first.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velmiros/base/sqlite/sqlite.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/memory/memory_error.hpp"

namespace velmiros::memory {

inline constexpr std::size_t MAX_TELEMETRY_JSON_DEPTH = 48;
inline constexpr std::size_t USER_MESSAGE_EXCERPT_CHARS = 4096;

// One connection behind one lock, and the byte limit of event payloads.
class ConversationTelemetryStore {
 public:
  ConversationTelemetryStore(base::Database db, std::size_t max_event_payload_bytes)
      : db_(std::move(db)), max_event_payload_bytes_(max_event_payload_bytes) {}

  std::size_t max_event_payload_bytes() const { return max_event_payload_bytes_; }

  // Runs `fn(db)` with the lock held; only the statement itself runs under it.
  template <class F>
  auto with_db(F&& fn) {
    std::lock_guard lock(mutex_);
    return fn(db_);
  }

 private:
  std::mutex mutex_;
  base::Database db_;
  std::size_t max_event_payload_bytes_;
};

// Creates the file's folders, opens it (creating it) with a busy time-out of 5000 ms, WAL and
// foreign keys, and creates the two tables and their indexes when missing. The payload limit is
// raised to 1024 when smaller. Every failure is a Memory error with the system's or SQLite's text.
MemoryResult<std::shared_ptr<ConversationTelemetryStore>> open_conversation_telemetry_db(
    const std::filesystem::path& path, std::size_t max_event_payload_bytes);

// An open run, shared by every writer of the turn.
struct ConversationRunHandle {
  std::shared_ptr<ConversationTelemetryStore> store;
  base::Uuid run_id;
  std::atomic<std::uint64_t> next_seq{0};
  bool redact = false;
};

// Inserts the run's row with status 'running'. The stored excerpt is the message's first 4096
// characters (with "…" when longer), or "redacted:chars=N" when `redact` is set.
MemoryResult<std::shared_ptr<ConversationRunHandle>> begin_conversation_run(
    std::shared_ptr<ConversationTelemetryStore> store, std::string_view agent_id,
    std::string_view session_id, std::string_view agent_name,
    const std::optional<std::string>& channel_hint, std::string_view user_message, bool redact);

// Appends one event numbered from the run's counter; the payload is bounded by the store's
// limit. A failure is logged.
void record_conversation_event(ConversationRunHandle& run, std::string_view kind,
                               nlohmann::json payload);
// Closes the run as 'ok' with its outcome (depth-bounded, never cut), or as 'error'.
void finish_conversation_run_ok(ConversationRunHandle& run, nlohmann::json outcome);
void finish_conversation_run_error(ConversationRunHandle& run, std::string_view error_text);

// Compact JSON text, bounded: a value nested 49 levels or more, or holding more than 100000
// values, becomes {"truncation":"json_depth_exceeded","max_depth_allowed":48}; a value that
// cannot be written becomes {"truncation":"json_serialization_failed","error":"..."}; a text
// longer than `max_bytes` keeps its first max_bytes − 64 bytes (whole characters) followed by
// "…<truncated>".
std::string truncate_telemetry_json(const nlohmann::json& value,
                                    std::optional<std::size_t> max_bytes);

// The nesting depth (a scalar or an empty container is 1), or 49 when the value holds more
// than 100000 values. Walks with its own stack, never recursing.
std::size_t measure_json_depth(const nlohmann::json& value);

}  // namespace velmiros::memory
