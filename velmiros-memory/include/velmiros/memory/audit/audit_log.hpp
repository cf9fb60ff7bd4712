// The audit trail: an append-only chain of audited actions, each entry carrying the hash of the
// one before it, stored row by row in `audit_entries`. The process keeps the trail's newest
// entries, its tip and the outcome of checking the whole chain as it grew. The hash frames every
// field with its length, so text moved from one field to the next breaks the chain. An entry
// joins the chain only once its row is stored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velmiros/memory/db/connection_pool.hpp"
#include "velmiros/memory/memory_error.hpp"
#include "velmiros/types/events/audit_action.hpp"

namespace velmiros::memory {

// The `prev_hash` of the first entry and the tip of an empty trail: 64 ASCII zeros.
inline constexpr std::string_view kAuditGenesisHash =
    "0000000000000000000000000000000000000000000000000000000000000000";

// Fixed actors of entries that concern no agent.
inline constexpr std::string_view kAuditSystemActor = "system";    // actions through the API
inline constexpr std::string_view kAuditUnknownActor = "unknown";  // shell guard without agent
// The desktop shell's own entries (update checks and installs): a fixed id that no agent has.
inline constexpr std::string_view kAuditDesktopActor = "00000000-0000-0000-0000-000000000001";

inline constexpr std::string_view kAuditLogTarget = "velmiros_runtime::audit";

// The first entry of a trail that does not hold: its prev_hash is not the hash of the entry
// before it (ChainBreak), or its fields do not give its stored hash (HashMismatch).
enum class AuditBreakKind { ChainBreak, HashMismatch };

struct AuditBreak {
  AuditBreakKind kind = AuditBreakKind::ChainBreak;
  std::uint64_t seq = 0;
  // "chain break at seq N: expected prev_hash X but found Y" or "hash mismatch at seq N:
  // expected X but found Y".
  std::string message;

  const std::string& text() const { return message; }
  bool operator==(const AuditBreak&) const = default;
};

// The newest entries the process keeps, as many as any reader of audit_log_recent() asks for (a
// page of cron runs takes up to 2,000). Every turn adds entries: the trail as a whole is only
// stored.
inline constexpr std::size_t kAuditKeptEntries = 2000;

struct AuditEntry {
  std::uint64_t seq = 0;
  std::string timestamp;  // RFC 3339, UTC, offset +00:00
  std::string agent_id;
  types::AuditAction action = types::AuditAction::ToolInvoke;
  std::string detail;
  std::string outcome;
  std::string prev_hash;
  std::string hash;
  bool operator==(const AuditEntry&) const = default;
};

// SHA-256, as 64 lower-case hex digits, over the fields each written as its byte length in
// decimal, a colon and its bytes: seq (decimal digits), timestamp, agent id, action name,
// detail, outcome, previous hash.
std::string audit_entry_hash(std::uint64_t seq, std::string_view timestamp,
                             std::string_view agent_id, types::AuditAction action,
                             std::string_view detail, std::string_view outcome,
                             std::string_view prev_hash);

// {seq, timestamp, agent_id, action, detail, outcome, prev_hash, hash} in this order.
nlohmann::ordered_json audit_entry_json(const AuditEntry& entry);

class AuditLog {
 public:
  // A trail held in memory only (no rows are written).
  AuditLog() = default;
  // Loads the stored rows in seq order and checks the chain, logging the outcome. Rows that
  // cannot be read are skipped; the trail then fails its check at the next row. Never fails.
  static std::shared_ptr<AuditLog> verify_audit_chain(std::shared_ptr<ConnectionPool> pool);

  // Appends one entry and returns its hash. With a database the row is inserted first; when no
  // connection is had or the insert fails, the error is returned and the chain does not move.
  MemoryResult<std::string> append(std::string_view agent_id, types::AuditAction action,
                                   std::string_view detail, std::string_view outcome);

  // Empty on success, else the first break. The whole trail is checked, as it was loaded and
  // then appended to.
  std::expected<void, AuditBreak> audit_log_verify() const;
  // The last n entries, oldest first; at most kAuditKeptEntries.
  std::vector<AuditEntry> audit_log_recent(std::size_t n) const;
  // A stored row's fields as a start checks them, its texts lent from the row.
  struct LoadedRow {
    std::uint64_t seq = 0;
    std::string_view timestamp, agent_id;
    types::AuditAction action = types::AuditAction::ToolInvoke;
    std::string_view detail, outcome, prev_hash, hash;
  };
  std::string audit_log_tip_hash() const;
  std::size_t size() const;

 private:
  // An entry as the trail keeps it, in one allocation: its texts back to back, each in a
  // shorter form where it is written back from it unchanged: a hash of 64 lower-case hex digits
  // (every hash append() makes) as its 32 bytes, an agent id written lower-case 8-4-4-4-12 as
  // its 16, a timestamp in the form append() writes as its nanoseconds since 1970, and a
  // previous hash that is the hash of the entry kept before it (`follows`) not at all. Any other
  // text is held as it is. entry() gives back the very texts it was made from, given the hash
  // of the entry kept before it as `before`.
  class KeptEntry {
   public:
    // `nanos`, when given, is the instant `entry.timestamp` was written from by db_timestamp()
    // (which writes every instant back exactly), so that the text needs no parse.
    KeptEntry(const AuditEntry& entry, bool follows, std::optional<std::int64_t> nanos = {});
    AuditEntry entry(std::string_view before) const;
    std::string hash() const;
    // Whether hash() is `text`.
    bool hash_is(std::string_view text) const;

   private:
    // The fields held in bytes_, in this order.
    enum Field : std::size_t { Timestamp, AgentId, Detail, Outcome, PrevHash, Hash, FieldCount };
    static constexpr unsigned kFollows = 1u << FieldCount;  // the previous hash is `before`
    std::string text(Field field) const;
    std::string_view bytes(Field field) const;
    bool packed(Field field) const { return (packed_ & (1u << field)) != 0; }

    std::unique_ptr<char[]> bytes_;
    std::array<std::size_t, FieldCount> ends_{};  // where each field ends in bytes_
    std::uint64_t seq_ = 0;
    types::AuditAction action_ = types::AuditAction::ToolInvoke;
    std::uint8_t packed_ = 0;  // bit `field` set: held in its shorter form; and kFollows
  };

  // Checks a stored row against the tip while the trail is loaded and makes it the tip.
  void check_loaded(const LoadedRow& row);
  // Adds an entry to the trail unchecked (one append() made chains onto the tip, or one of the
  // newest loaded), letting go of the oldest kept one past the bound; `nanos` as for KeptEntry.
  void push(const AuditEntry& entry, std::optional<std::int64_t> nanos = {});

  std::shared_ptr<ConnectionPool> pool_;
  mutable std::mutex entries_mutex_;             // taken before tip_mutex_; guards the five below
  std::deque<KeptEntry> entries_;                // the newest entries of the trail
  std::string front_before_{kAuditGenesisHash};  // the hash of the entry before the first kept
  std::size_t count_ = 0;                        // entries in the trail
  std::uint64_t next_seq_ = 0;                   // the next entry's, past every stored row's
  std::optional<AuditBreak> first_break_;        // audit_log_verify()'s error, once one entry fails
  mutable std::mutex tip_mutex_;
  std::string tip_{kAuditGenesisHash};
};

}  // namespace velmiros::memory
