// The audit trail: hashing, appending, loading at boot and checking the chain.
#include "velmiros/memory/audit/audit_log.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velmiros/base/crypto/sha256.hpp"
#include "velmiros/base/log/log.hpp"
#include "velmiros/base/time.hpp"
#include "velmiros/base/uuid.hpp"
#include "velmiros/memory/db/sql.hpp"
#include "velmiros/memory/db/stored_values.hpp"
#include "velmiros/memory/turn_writes/checkout.hpp"
#include "velmiros/memory/turn_writes/turn_writes.hpp"
#include "velmiros/text/utf8.hpp"

namespace velmiros::memory {
namespace {

const base::Logger& logger() {
  static const base::Logger instance{std::string(kAuditLogTarget)};
  return instance;
}

// Entries kept past kAuditKeptEntries, for those taken back after a failed commit (the newest
// go first): the trail still holds kAuditKeptEntries after as many.
constexpr std::size_t kAuditUndoRoom = 256;

// The hashed message: each field as "<length>:<bytes>", so that no two field lists give the
// same message. Gathered in one buffer and hashed at once: every turn appends an entry.
class FieldHash {
 public:
  explicit FieldHash(std::size_t bytes) { message_.reserve(bytes); }

  void field(std::string_view bytes) {
    number(bytes.size());
    message_.push_back(':');
    message_.append(bytes);
  }
  void field(std::uint64_t value) {
    char digits[std::numeric_limits<std::uint64_t>::digits10 + 1];
    field(std::string_view(digits, std::to_chars(digits, std::end(digits), value).ptr));
  }

  std::string hex() {
    base::Sha256 sha;
    sha.update(message_);
    return sha.finish_hex();
  }

 private:
  void number(std::size_t value) {
    char digits[std::numeric_limits<std::size_t>::digits10 + 1];
    message_.append(digits, std::to_chars(digits, std::end(digits), value).ptr);
  }

  std::string message_;
};

constexpr std::size_t kDigestBytes = 32;
constexpr std::string_view kHexDigits = "0123456789abcdef";

// Each byte's value as a lower-case hex digit, -1 for any other: a kept entry's two digests are
// read through it, inside the turn's write transaction.
constexpr std::array<std::int8_t, 256> kHexValues = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (std::size_t digit = 0; digit < kHexDigits.size(); ++digit) {
    values[static_cast<unsigned char>(kHexDigits[digit])] = static_cast<std::int8_t>(digit);
  }
  return values;
}();

int hex_value(char digit) {
  return kHexValues[static_cast<unsigned char>(digit)];
}

// Whether `text` is 64 lower-case hex digits, and so is written back from its bytes unchanged.
bool packable(std::string_view text) {
  return text.size() == 2 * kDigestBytes &&
         std::ranges::all_of(text, [](char digit) { return hex_value(digit) >= 0; });
}

constexpr std::size_t kIdBytes = sizeof(base::Uuid::bytes), kTimeBytes = sizeof(std::int64_t);

// The id `text` names, when writing it back from its 16 bytes gives the same text.
std::optional<base::Uuid> packed_id(std::string_view text) {
  auto id = base::parse_uuid(text);
  if (!id || base::UuidText(*id).view() != text) return std::nullopt;
  return id;
}

// The instant a timestamp names, as nanoseconds since 1970, when writing that instant as
// append() does gives back the same text.
std::optional<std::int64_t> packed_time(std::string_view text) {
  const auto time = base::parse_rfc3339(text);
  if (!time) return std::nullopt;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time->time_since_epoch());
  if (db_timestamp(base::TimePoint(std::chrono::duration_cast<base::TimePoint::duration>(nanos))) !=
      text)
    return std::nullopt;
  return nanos.count();
}

std::string time_text(std::int64_t nanos) {
  return db_timestamp(base::TimePoint(
      std::chrono::duration_cast<base::TimePoint::duration>(std::chrono::nanoseconds(nanos))));
}

std::string entry_hash(const AuditEntry& entry) {
  return audit_entry_hash(entry.seq, entry.timestamp, entry.agent_id, entry.action, entry.detail,
                          entry.outcome, entry.prev_hash);
}

// A stored row's cells in place (valid until the statement's next step), or nothing when a
// cell is missing, of another type or not UTF-8.
std::optional<AuditLog::LoadedRow> view_row(const base::Statement& row) {
  if (row.column_type(0) != base::ColumnType::Integer) return std::nullopt;
  const std::int64_t seq = row.column_int64(0);
  std::array<std::string_view, 7> texts;
  for (int column = 1; column <= 7; ++column) {
    if (row.column_type(column) != base::ColumnType::Text) return std::nullopt;
    texts[column - 1] = row.column_text_view(column);
    if (!text::is_valid_utf8(texts[column - 1])) return std::nullopt;
  }
  if (seq < 0) return std::nullopt;
  return AuditLog::LoadedRow{
      .seq = static_cast<std::uint64_t>(seq),
      .timestamp = texts[0],
      .agent_id = texts[1],
      // Any other text becomes ToolInvoke; the hash then no longer matches and the check says so.
      .action = document::parse_written_name<types::AuditAction>(texts[2]).value_or(
          types::AuditAction::ToolInvoke),
      .detail = texts[3],
      .outcome = texts[4],
      .prev_hash = texts[5],
      .hash = texts[6]};
}

}  // namespace

std::string audit_entry_hash(std::uint64_t seq, std::string_view timestamp,
                             std::string_view agent_id, types::AuditAction action,
                             std::string_view detail, std::string_view outcome,
                             std::string_view prev_hash) {
  const std::string_view action_name = document::written_name(action);
  // Seven fields, each with a length of at most 20 digits and its colon.
  FieldHash sha(timestamp.size() + agent_id.size() + action_name.size() + detail.size() +
                outcome.size() + prev_hash.size() + 8 * 21);
  sha.field(seq);
  sha.field(timestamp);
  sha.field(agent_id);
  sha.field(action_name);
  sha.field(detail);
  sha.field(outcome);
  sha.field(prev_hash);
  return sha.hex();
}

nlohmann::ordered_json audit_entry_json(const AuditEntry& entry) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["seq"] = entry.seq;
  out["timestamp"] = entry.timestamp;
  out["agent_id"] = entry.agent_id;
  out["action"] = std::string(document::written_name(entry.action));
  out["detail"] = entry.detail;
  out["outcome"] = entry.outcome;
  out["prev_hash"] = entry.prev_hash;
  out["hash"] = entry.hash;
  return out;
}

AuditLog::KeptEntry::KeptEntry(const AuditEntry& entry, bool follows,
                               std::optional<std::int64_t> nanos)
    : seq_(entry.seq), action_(entry.action) {
  const std::array<const std::string*, FieldCount> fields{&entry.timestamp, &entry.agent_id,
                                                          &entry.detail,    &entry.outcome,
                                                          &entry.prev_hash, &entry.hash};
  const auto time = nanos ? nanos : packed_time(entry.timestamp);
  const auto id = packed_id(entry.agent_id);
  if (follows) packed_ |= kFollows;
  std::size_t end = 0;
  for (std::size_t field = 0; field < FieldCount; ++field) {
    const std::string& text = *fields[field];
    std::size_t size = text.size();
    bool packs = false;
    if (field == Timestamp) {
      packs = time.has_value();
      if (packs) size = kTimeBytes;
    } else if (field == AgentId) {
      packs = id.has_value();
      if (packs) size = kIdBytes;
    } else if (field == PrevHash && (packed_ & kFollows) != 0) {
      size = 0;
    } else if (field == PrevHash || field == Hash) {
      packs = packable(text);
      if (packs) size = kDigestBytes;
    }
    if (packs) packed_ |= static_cast<std::uint8_t>(1u << field);
    end += size;
    ends_[field] = end;
  }
  bytes_ = std::make_unique_for_overwrite<char[]>(end);
  for (std::size_t field = 0; field < FieldCount; ++field) {
    char* out = bytes_.get() + (field == 0 ? 0 : ends_[field - 1]);
    const std::string& text = *fields[field];
    if (field == PrevHash && (packed_ & kFollows) != 0) continue;
    if (!packed(static_cast<Field>(field))) {
      std::ranges::copy(text, out);
      continue;
    }
    if (field == Timestamp) {
      std::memcpy(out, &*time, kTimeBytes);
      continue;
    }
    if (field == AgentId) {
      std::memcpy(out, id->bytes.data(), kIdBytes);
      continue;
    }
    for (std::size_t at = 0; at < kDigestBytes; ++at) {
      out[at] = static_cast<char>(hex_value(text[2 * at]) << 4 | hex_value(text[2 * at + 1]));
    }
  }
}

std::string_view AuditLog::KeptEntry::bytes(Field field) const {
  const std::size_t begin = field == 0 ? 0 : ends_[field - 1];
  return {bytes_.get() + begin, ends_[field] - begin};
}

std::string AuditLog::KeptEntry::text(Field field) const {
  const std::string_view held = bytes(field);
  if (!packed(field)) return std::string(held);
  if (field == Timestamp) {
    std::int64_t nanos = 0;
    std::memcpy(&nanos, held.data(), kTimeBytes);
    return time_text(nanos);
  }
  if (field == AgentId) {
    base::Uuid id;
    std::memcpy(id.bytes.data(), held.data(), kIdBytes);
    return std::string(base::UuidText(id).view());
  }
  std::string digits(2 * held.size(), '0');
  for (std::size_t i = 0; i < held.size(); ++i) {
    const auto byte = static_cast<unsigned char>(held[i]);
    digits[2 * i] = kHexDigits[byte >> 4];
    digits[2 * i + 1] = kHexDigits[byte & 0xf];
  }
  return digits;
}

AuditEntry AuditLog::KeptEntry::entry(std::string_view before) const {
  return AuditEntry{.seq = seq_,
                    .timestamp = text(Timestamp),
                    .agent_id = text(AgentId),
                    .action = action_,
                    .detail = text(Detail),
                    .outcome = text(Outcome),
                    .prev_hash = (packed_ & kFollows) != 0 ? std::string(before) : text(PrevHash),
                    .hash = text(Hash)};
}

std::string AuditLog::KeptEntry::hash() const {
  return text(Hash);
}

bool AuditLog::KeptEntry::hash_is(std::string_view text) const {
  const std::string_view held = bytes(Hash);
  if (!packed(Hash)) return held == text;
  if (text.size() != 2 * held.size()) return false;
  for (std::size_t i = 0; i < held.size(); ++i) {
    const auto byte = static_cast<unsigned char>(held[i]);
    if (text[2 * i] != kHexDigits[byte >> 4] || text[2 * i + 1] != kHexDigits[byte & 0xf])
      return false;
  }
  return true;
}

std::shared_ptr<AuditLog> AuditLog::verify_audit_chain(std::shared_ptr<ConnectionPool> pool) {
  auto log = std::make_shared<AuditLog>();
  log->pool_ = std::move(pool);
  if (auto connection = log->pool_->acquire()) {
    auto statement = connection->db().prepare(
        "SELECT seq, timestamp, agent_id, action, detail, outcome, prev_hash, hash FROM "
        "audit_entries ORDER BY seq ASC");
    // Every stored entry is checked, but only the newest rows are made into kept entries: those
    // before them would be let go again at once. (Rows that cannot be read count among them, so
    // such rows near the end leave a few fewer in the undo room.)
    // The next entry follows the highest stored seq: a row that cannot be read still holds its
    // seq, and an entry given it would never be stored.
    std::uint64_t rows = 0;
    if (auto counted = connection->db().prepare("SELECT count(*), max(seq) FROM audit_entries");
        counted && counted->step().value_or(false)) {
      rows = static_cast<std::uint64_t>(std::max<std::int64_t>(counted->column_int64(0), 0));
      const std::int64_t highest = counted->column_int64(1);
      if (rows > 0 && highest >= 0 && highest < std::numeric_limits<std::int64_t>::max()) {
        log->next_seq_ = static_cast<std::uint64_t>(highest) + 1;
      }
    }
    const std::uint64_t first_kept =
        rows > kAuditKeptEntries + kAuditUndoRoom ? rows - (kAuditKeptEntries + kAuditUndoRoom) : 0;
    if (statement) {
      for (std::uint64_t row = 0; statement->step().value_or(false); ++row) {
        const auto cells = view_row(*statement);
        if (!cells) continue;
        log->check_loaded(*cells);
        if (row >= first_kept) {
          log->push(AuditEntry{.seq = cells->seq,
                               .timestamp = std::string(cells->timestamp),
                               .agent_id = std::string(cells->agent_id),
                               .action = cells->action,
                               .detail = std::string(cells->detail),
                               .outcome = std::string(cells->outcome),
                               .prev_hash = std::string(cells->prev_hash),
                               .hash = std::string(cells->hash)});
        } else {
          ++log->count_;
          log->front_before_.assign(cells->hash);
        }
      }
    }
  }
  log->next_seq_ = std::max<std::uint64_t>(log->next_seq_, log->count_);
  if (log->count_ > 0) {
    if (auto checked = log->audit_log_verify(); !checked) {
      logger().error(
          fmt::format("Audit trail integrity check FAILED on boot: {}", checked.error().message));
    } else {
      logger().info(fmt::format("Audit trail loaded: {} entries, chain integrity OK", log->count_));
    }
  }
  return log;
}

MemoryResult<std::string> AuditLog::append(std::string_view agent_id, types::AuditAction action,
                                           std::string_view detail, std::string_view outcome) {
  AuditEntry entry;
  const auto now = std::chrono::system_clock::now();
  entry.timestamp = db_timestamp(now);
  entry.agent_id = std::string(agent_id);
  entry.action = action;
  entry.detail = std::string(detail);
  entry.outcome = std::string(outcome);

  // The database's write lock comes before the chain's locks, so that an entry takes its place
  // in the chain only together with its row. Inside a turn's write transaction the chain stays
  // locked until that commits, and the entry is taken back if it rolls back.
  std::optional<PooledConnection> connection;
  std::optional<base::Transaction> own;
  TurnWrites* turn = nullptr;
  if (pool_) {
    auto checked = checkout(*pool_);
    if (!checked) return std::unexpected(checked.error());
    connection.emplace(std::move(*checked));
    turn = TurnWrites::current(*pool_);
    if (!turn) {
      auto begun = base::Transaction::begin(connection->db());
      if (!begun) return std::unexpected(sqlite_failure(begun.error()));
      own.emplace(std::move(*begun));
    }
  }
  // Turns written together hold the chain's locks from the first entry of their transaction.
  const bool held = turn != nullptr && turn->holds(entries_mutex_);
  std::unique_lock entries_lock(entries_mutex_, std::defer_lock);
  std::unique_lock tip_lock(tip_mutex_, std::defer_lock);
  if (!held) {
    entries_lock.lock();
    tip_lock.lock();
  }
  entry.seq = next_seq_;
  entry.prev_hash = tip_;
  entry.hash = entry_hash(entry);
  if (connection) {
    auto inserted =
        execute(connection->db(),
                "INSERT INTO audit_entries (seq, timestamp, agent_id, action, detail, outcome, "
                "prev_hash, hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                {entry.seq, entry.timestamp, entry.agent_id, document::written_name(action),
                 entry.detail, entry.outcome, entry.prev_hash, entry.hash});
    if (!inserted) return std::unexpected(inserted.error());
    if (own) {
      if (auto committed = own->commit(); !committed) {
        return std::unexpected(sqlite_failure(committed.error()));
      }
    }
  }
  tip_ = entry.hash;
  ++next_seq_;
  push(entry, std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  std::string hash = std::move(entry.hash);
  std::string prev = std::move(entry.prev_hash);
  if (turn) {
    if (!held) turn->hold_until_end(std::move(tip_lock), {});
    turn->hold_until_end(std::move(entries_lock), [this, hash, prev = std::move(prev)] {
      if (!entries_.empty() && entries_.back().hash_is(hash)) {
        entries_.pop_back();
        --count_;
        --next_seq_;
        tip_ = prev;
      }
    });
  }
  return hash;
}

void AuditLog::check_loaded(const LoadedRow& row) {
  if (!first_break_) {
    if (row.prev_hash != tip_) {
      first_break_ =
          AuditBreak{AuditBreakKind::ChainBreak, row.seq,
                     fmt::format("chain break at seq {}: expected prev_hash {} but found {}",
                                 row.seq, tip_, row.prev_hash)};
    } else if (std::string computed =
                   audit_entry_hash(row.seq, row.timestamp, row.agent_id, row.action, row.detail,
                                    row.outcome, row.prev_hash);
               computed != row.hash) {
      first_break_ = AuditBreak{AuditBreakKind::HashMismatch, row.seq,
                                fmt::format("hash mismatch at seq {}: expected {} but found {}",
                                            row.seq, computed, row.hash)};
    }
  }
  tip_.assign(row.hash);
}

void AuditLog::push(const AuditEntry& entry, std::optional<std::int64_t> nanos) {
  ++count_;
  entries_.emplace_back(entry,
                        entries_.empty() ? entry.prev_hash == front_before_
                                         : entries_.back().hash_is(entry.prev_hash),
                        nanos);
  if (entries_.size() > kAuditKeptEntries + kAuditUndoRoom) {
    front_before_ = entries_.front().hash();
    entries_.pop_front();
  }
}

std::expected<void, AuditBreak> AuditLog::audit_log_verify() const {
  std::lock_guard lock(entries_mutex_);
  if (first_break_) return std::unexpected(*first_break_);
  return {};
}

std::vector<AuditEntry> AuditLog::audit_log_recent(std::size_t n) const {
  std::lock_guard lock(entries_mutex_);
  const std::size_t skip = entries_.size() - std::min({n, kAuditKeptEntries, entries_.size()});
  std::vector<AuditEntry> out;
  out.reserve(entries_.size() - skip);
  auto it = entries_.begin() + static_cast<std::ptrdiff_t>(skip);
  std::string before = skip == 0 ? front_before_ : std::prev(it)->hash();
  for (; it != entries_.end(); ++it) {
    out.push_back(it->entry(before));
    before = out.back().hash;
  }
  return out;
}

std::string AuditLog::audit_log_tip_hash() const {
  std::lock_guard lock(tip_mutex_);
  return tip_;
}

std::size_t AuditLog::size() const {
  std::lock_guard lock(entries_mutex_);
  return count_;
}

}  // namespace velmiros::memory
