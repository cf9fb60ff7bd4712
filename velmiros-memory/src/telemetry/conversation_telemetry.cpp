// The conversation-telemetry database: opening it, runs, events and bounded payloads.
#include "velmiros/memory/telemetry/conversation_telemetry.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>
#include <vector>

#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/memory/db/sql.hpp"

namespace velmiros::memory {
namespace {

// Keeps a record of conversation runs in a SQLite database: one row per run and one row per event
// within it. Beginning a run inserts its row as 'running' and returns a handle that carries the
// store, the run id and the event counter; recording and finishing go through that handle, and
// finishing turns the row into 'ok' or 'error'. Event payloads and outcomes become text in
// truncate_telemetry_json, which bounds their depth and, for events, their size. Failures to open
// or begin are returned to the caller, while later ones are only logged.
const base::Logger& logger() {
  static const base::Logger instance("velmiros_memory::conversation_telemetry");
  return instance;
}

// Floor for the limit given to the store at opening: a configured 100 becomes 1024.
constexpr std::size_t kMinimumPayloadLimit = 1024;
// Values the depth walk visits before it gives up, so a very wide document counts as too deep even
// when it is flat.
constexpr std::size_t kDepthWalkLimit = 100000;
// Bytes set aside for the truncation marker, which takes 14, so cut text plus marker stays under
// the limit.
constexpr std::size_t kLimitHeadroom = 64;
constexpr std::string_view kTruncatedMarker = "\xE2\x80\xA6<truncated>";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// Run at each opening, hence IF NOT EXISTS. A table that is already there is left as it is, so a
// column added here does not reach an existing database.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS conversation_runs (
    run_id TEXT PRIMARY KEY,
    started_at TEXT NOT NULL,
    finished_at TEXT,
    agent_id TEXT NOT NULL,
    session_id TEXT,
    agent_name TEXT,
    channel_hint TEXT,
    user_message_excerpt TEXT,
    status TEXT NOT NULL,
    outcome_json TEXT,
    error_text TEXT
);
CREATE INDEX IF NOT EXISTS idx_conv_runs_started ON conversation_runs(started_at);
CREATE INDEX IF NOT EXISTS idx_conv_runs_agent ON conversation_runs(agent_id, started_at);
CREATE TABLE IF NOT EXISTS conversation_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    run_id TEXT NOT NULL,
    seq INTEGER NOT NULL,
    ts TEXT NOT NULL,
    kind TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    FOREIGN KEY(run_id) REFERENCES conversation_runs(run_id)
);
CREATE INDEX IF NOT EXISTS idx_conv_events_run_seq ON conversation_events(run_id, seq);
)sql";

std::string telemetry_now() {
  return base::format_rfc3339(std::chrono::system_clock::now(), base::SecondsFraction::millis);
}

// True for UTF-8 bytes of the form 10xxxxxx: 0xA9 masks to 0x80 and belongs to the character
// before it, while 0xC3 masks to 0xC0 and starts one.
bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The byte offset after the first `count` characters, or npos when the text is shorter.
std::size_t offset_after_chars(std::string_view text, std::size_t count) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    // Tested before counting, so i is where the first character beyond the count starts. With a
    // count of 2, "héy" gives 3, as é takes bytes 1 and 2; "hé" gives npos and is kept whole.
    if (chars == count) return i;
    ++chars;
  }
  return std::string_view::npos;
}

std::size_t char_count(std::string_view text) {
  std::size_t chars = 0;
  for (char c : text) chars += is_continuation(c) ? 0 : 1;
  return chars;
}

std::string user_message_excerpt(std::string_view message, bool redact) {
  // A redacted run keeps only the message's length in characters, none of its text.
  if (redact) return "redacted:chars=" + std::to_string(char_count(message));
  auto cut = offset_after_chars(message, USER_MESSAGE_EXCERPT_CHARS);
  if (cut == std::string_view::npos) return std::string(message);
  return std::string(message.substr(0, cut)) + std::string(kEllipsis);
}

void warn_failed(std::string_view message, const MemoryError& error) {
  logger().warn(message, {{"error", error.message}});
}

}  // namespace

MemoryResult<std::shared_ptr<ConversationTelemetryStore>> open_conversation_telemetry_db(
    const std::filesystem::path& path, std::size_t max_event_payload_bytes) {
  // A bare file name has no parent, and creating an empty path would report an error.
  if (path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return std::unexpected(MemoryError::memory(error.message()));
  }
  auto db = base::Database::open(path);
  if (!db) return std::unexpected(sqlite_failure(db.error()));
  if (auto done = db->apply_standard_pragmas(5000); !done) {
    return std::unexpected(sqlite_failure(done.error()));
  }
  if (auto done = db->exec(kSchema); !done) return std::unexpected(sqlite_failure(done.error()));
  return std::make_shared<ConversationTelemetryStore>(
      std::move(*db), std::max(max_event_payload_bytes, kMinimumPayloadLimit));
}

MemoryResult<std::shared_ptr<ConversationRunHandle>> begin_conversation_run(
    std::shared_ptr<ConversationTelemetryStore> store, std::string_view agent_id,
    std::string_view session_id, std::string_view agent_name,
    const std::optional<std::string>& channel_hint, std::string_view user_message, bool redact) {
  auto run = std::make_shared<ConversationRunHandle>();
  run->run_id = base::new_uuid_v4();
  run->redact = redact;
  const std::string run_id = base::to_string(run->run_id);
  const std::string started_at = telemetry_now();
  const std::string excerpt = user_message_excerpt(user_message, redact);
  auto inserted = store->with_db([&](base::Database& db) {
    return execute(db,
                   "INSERT INTO conversation_runs (run_id, started_at, agent_id, session_id, "
                   "agent_name, channel_hint, user_message_excerpt, status, outcome_json, "
                   "error_text)\n"
                   "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'running', NULL, NULL)",
                   {run_id, started_at, agent_id, session_id, agent_name, channel_hint, excerpt});
  });
  if (!inserted) return std::unexpected(inserted.error());
  // Set only after the insert succeeded: a failure returns no handle, so no events can be recorded
  // through it for a run that has no row.
  run->store = std::move(store);
  return run;
}

void record_conversation_event(ConversationRunHandle& run, std::string_view kind,
                               nlohmann::json payload) {
  // Taken before the insert, so concurrent events of one run get different numbers. A failed
  // insert leaves a gap.
  const std::uint64_t seq = run.next_seq.fetch_add(1);
  const std::string ts = telemetry_now();
  const std::string text = truncate_telemetry_json(payload, run.store->max_event_payload_bytes());
  // Frees the JSON tree before the database is used; only the text is needed from here.
  payload = nullptr;
  const std::string run_id = base::to_string(run.run_id);
  auto inserted = run.store->with_db([&](base::Database& db) {
    return execute(db,
                   "INSERT INTO conversation_events (run_id, seq, ts, kind, payload_json) VALUES "
                   "(?1, ?2, ?3, ?4, ?5)",
                   {run_id, static_cast<std::int64_t>(seq), ts, kind, text});
  });
  if (!inserted) warn_failed("conversation_telemetry: insert_event failed", inserted.error());
}

void finish_conversation_run_ok(ConversationRunHandle& run, nlohmann::json outcome) {
  const std::string finished_at = telemetry_now();
  // No byte limit for an outcome, but the depth limit still applies.
  const std::string text = truncate_telemetry_json(outcome, std::nullopt);
  outcome = nullptr;
  const std::string run_id = base::to_string(run.run_id);
  auto updated = run.store->with_db([&](base::Database& db) {
    return execute(db,
                   "UPDATE conversation_runs SET finished_at = ?1, status = 'ok', outcome_json = "
                   "?2, error_text = NULL WHERE run_id = ?3",
                   {finished_at, text, run_id});
  });
  if (!updated) warn_failed("conversation_telemetry: finish_ok failed", updated.error());
}

// Clears the outcome just as the ok variant clears the error text, so if both are called for a run
// the later one decides what the row says.
void finish_conversation_run_error(ConversationRunHandle& run, std::string_view error_text) {
  const std::string finished_at = telemetry_now();
  const std::string run_id = base::to_string(run.run_id);
  auto updated = run.store->with_db([&](base::Database& db) {
    return execute(db,
                   "UPDATE conversation_runs SET finished_at = ?1, status = 'error', "
                   "outcome_json = NULL, error_text = ?2 WHERE run_id = ?3",
                   {finished_at, error_text, run_id});
  });
  if (!updated) warn_failed("conversation_telemetry: finish_err failed", updated.error());
}

std::size_t measure_json_depth(const nlohmann::json& value) {
  // An explicit stack instead of recursion, so deep nesting cannot exhaust the call stack. The
  // root counts as 1: {"a":[1]} has depth 3.
  std::vector<std::pair<const nlohmann::json*, std::size_t>> stack{{&value, 1}};
  std::size_t deepest = 1;
  std::size_t examined = 0;
  while (!stack.empty()) {
    auto [current, depth] = stack.back();
    stack.pop_back();
    // Reported as just over the limit, which makes the caller refuse the document.
    if (examined >= kDepthWalkLimit) return MAX_TELEMETRY_JSON_DEPTH + 1;
    deepest = std::max(deepest, depth);
    if (current->is_array() || current->is_object()) {
      for (const auto& child : *current) stack.emplace_back(&child, depth + 1);
    }
    ++examined;
  }
  return deepest;
}

std::string truncate_telemetry_json(const nlohmann::json& value,
                                    std::optional<std::size_t> max_bytes) {
  // Checked before dump(), which recurses into nested values.
  if (measure_json_depth(value) > MAX_TELEMETRY_JSON_DEPTH) {
    // The 48 is written out here, so it must be changed together with MAX_TELEMETRY_JSON_DEPTH.
    return R"({"truncation":"json_depth_exceeded","max_depth_allowed":48})";
  }
  std::string text;
  try {
    // Throws when a string holds invalid UTF-8.
    text = value.dump();
  } catch (const nlohmann::json::exception& e) {
    std::string message;
    try {
      // Dumped as a JSON string to get its quotes and escapes; invalid bytes are replaced instead
      // of throwing again.
      message = nlohmann::json(std::string(e.what()))
                    .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const nlohmann::json::exception&) {
      message = "\"<error>\"";
    }
    return R"({"truncation":"json_serialization_failed","error":)" + message + "}";
  }
  if (!max_bytes || text.size() <= *max_bytes) return text;
  // For a limit of 1024 the cut starts at 960, then moves back while the first dropped byte is a
  // continuation, so no character is split.
  std::size_t keep = *max_bytes >= kLimitHeadroom ? *max_bytes - kLimitHeadroom : 0;
  while (keep > 0 && is_continuation(text[keep])) --keep;
  text.resize(keep);
  // The result is no longer valid JSON, which readers of payload_json must expect.
  text += kTruncatedMarker;
  return text;
}

}  // namespace velmiros::memory
