// Statements with their bindings, and payload rows read as nodes.
#include "store/store_rows.hpp"

#include <atomic>

#include <sqlite3.h>

namespace vesk::memory::store_rows {

namespace {

// Whether a statement's texts are copied by SQLite or bound where they are (for a statement
// that is done with before its bindings are).
enum class TextBinding { Copied, InPlace };

// Bindings go in span order to the parameters numbered 1, 2, 3 and so on, and the first failure to
// prepare or bind ends the call with SQLite's error. With `InPlace` the statement holds on to the
// caller's texts, so these must stay alive and unmoved until it is finished.
StoreResult<velmiros::base::Statement> prepare_bound(velmiros::base::Database& db,
                                                     std::string_view sql,
                                                     std::span<const Binding> bindings,
                                                     TextBinding texts) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(StoreError::sqlite(stmt.error()));
  // SQLite numbers parameters from 1, while the result columns read further down are numbered from
  // 0.
  int index = 1;
  for (const auto& b : bindings) {
    velmiros::base::SqliteResult<void> r;
    switch (b.kind) {
      case Binding::Kind::Text:
        r = texts == TextBinding::InPlace ? stmt->bind_text_borrowed(index, b.text())
                                          : stmt->bind_text(index, b.text());
        break;
      case Binding::Kind::Integer:
        r = stmt->bind_int64(index, b.integer);
        break;
      case Binding::Kind::Real:
        r = stmt->bind_double(index, b.real);
        break;
      case Binding::Kind::Null:
        r = stmt->bind_null(index);
        break;
    }
    if (!r) return std::unexpected(StoreError::sqlite(r.error()));
    ++index;
  }
  return std::move(*stmt);
}

}  // namespace

// The texts are copied, so the returned statement may be stepped after the bindings are gone.
StoreResult<velmiros::base::Statement> prepare(velmiros::base::Database& db, std::string_view sql,
                                               std::span<const Binding> bindings) {
  return prepare_bound(db, sql, bindings, TextBinding::Copied);
}

StoreResult<void> run(velmiros::base::Database& db, std::string_view sql,
                      std::span<const Binding> bindings) {
  // The statement is run and let go (its bindings cleared) before the bindings end: SQLite
  // needs no copy of their texts.
  auto stmt = prepare_bound(db, sql, bindings, TextBinding::InPlace);
  if (!stmt) return std::unexpected(stmt.error());
  auto r = stmt->run();
  if (!r) return std::unexpected(StoreError::sqlite(r.error()));
  return {};
}

// Both statements get the same bindings, so their parameters must be numbered alike. The replace
// runs only when the insert succeeded without changing a row, as when a conflicting row is
// ignored; an insert that fails returns its error at once.
StoreResult<void> insert_else_replace(velmiros::base::Database& db, std::string_view insert,
                                      std::string_view replace, std::span<const Binding> bindings) {
  VELMIROS_TRY_STATUS(run(db, insert, bindings));
  // The count belongs to the latest write on the connection, so nothing else may write between the
  // insert and this test.
  if (db.changes() > 0) return {};
  return run(db, replace, bindings);
}

StoreResult<VeskMemoryNode> node_from_payload(std::string_view payload) {
  auto node = memory_node_from_stored_json(payload);
  if (!node) return std::unexpected(StoreError::invalid_row(node.error().json_text()));
  return std::move(*node);
}

namespace {

StoreError column_type_error(velmiros::base::Statement& stmt, int index) {
  return StoreError::invalid_row(
      "Invalid column type " +
      std::string(velmiros::base::column_type_name(stmt.column_type(index))) +
      " at index: " + std::to_string(index) + ", name: " + stmt.column_name(index));
}

}  // namespace

// The type is tested before the read because SQLite would turn a number into text by itself; here
// a number, blob or null becomes an error that names the column. The returned string is a copy and
// outlives the row.
StoreResult<std::string> text_column(velmiros::base::Statement& stmt, int index) {
  if (stmt.column_type(index) != velmiros::base::ColumnType::Text)
    return std::unexpected(column_type_error(stmt, index));
  return stmt.column_text(index);
}

// The view points into the current row, so it must be used or copied before the statement is
// stepped, reset or destroyed.
StoreResult<std::string_view> text_column_view(velmiros::base::Statement& stmt, int index) {
  if (stmt.column_type(index) != velmiros::base::ColumnType::Text)
    return std::unexpected(column_type_error(stmt, index));
  return stmt.column_text_view(index);
}

namespace {

// The node of every row the statement yields (its payload in the first column), each parsed
// by `parse`; a payload that does not parse fails the read or is skipped.
template <class Parse>
StoreResult<std::vector<VeskMemoryNode>> collect_nodes(velmiros::base::Statement& stmt, Parse parse,
                                                       UnreadableRows unreadable) {
  std::vector<VeskMemoryNode> nodes;
  while (true) {
    auto row = stmt.step();
    if (!row) return std::unexpected(StoreError::sqlite(row.error()));
    if (!*row) break;
    auto payload = text_column(stmt, 0);
    // A payload column that is not text fails the read even when unreadable rows are to be
    // skipped; only a text that does not parse can be passed over.
    if (!payload) return std::unexpected(payload.error());
    auto node = parse(std::move(*payload));
    if (node) {
      nodes.push_back(std::move(*node));
    } else if (unreadable == UnreadableRows::Fail) {
      return std::unexpected(node.error());
    }
  }
  return nodes;
}

}  // namespace

StoreResult<std::vector<VeskMemoryNode>> read_nodes(velmiros::base::Database& db,
                                                    std::string_view sql,
                                                    const std::vector<Binding>& bindings,
                                                    UnreadableRows unreadable) {
  auto stmt = prepare(db, sql, bindings);
  if (!stmt) return std::unexpected(stmt.error());
  return collect_nodes(
      *stmt, [](const std::string& payload) { return node_from_payload(payload); }, unreadable);
}

namespace {

// The payload bytes every store's kept nodes hold together.
std::atomic<std::size_t>& process_payload_bytes() {
  // One total for the whole process, atomic because stores on different threads may change it
  // together. What a store adds on keeping a payload it must subtract on dropping it, or the bound
  // is used up for all the others.
  static std::atomic<std::size_t> bytes{0};
  return bytes;
}

}  // namespace

ParsedNodes::~ParsedNodes() {
  forget_all();
}

// The store's share is given back before its own count is zeroed. `by_rowid_` points into `kept_`,
// so the two are cleared together. Nodes already handed out live on through their shared pointers.
void ParsedNodes::forget_all() {
  process_payload_bytes() -= payload_bytes_;
  by_rowid_.clear();
  kept_.clear();
  payload_bytes_ = 0;
}

// Links a kept payload to its row so that `node_of_row` can find it by rowid. An entry holds one
// rowid: if rows 5 and 9 have the same text and 9 is read last, the link of 5 is removed and 5 has
// to be read by its payload again. `kept_row` is true only when the link stands on return.
StoreResult<std::shared_ptr<const VeskMemoryNode>> ParsedNodes::shared_node_of_row(
    std::int64_t rowid, std::string_view payload, bool keep_row, bool& kept_row) {
  kept_row = false;
  auto node = shared_node(payload);
  if (!node || !keep_row) return node;
  auto it = kept_.find(payload);
  // Past the process's bound the node was parsed without being kept.
  if (it == kept_.end()) return node;
  kept_row = true;
  // This address is stored in `by_rowid_`, so entries of `kept_` must not move when others are
  // added.
  Entry* entry = &*it;
  if (entry->second.rowid == rowid) return node;
  if (entry->second.rowid != kNoRow) by_rowid_.erase(entry->second.rowid);
  if (auto other = by_rowid_.find(rowid); other != by_rowid_.end()) {
    // The row was linked to another text. That older entry stays kept but must lose its rowid, or
    // dropping it in `end_read` would erase the link that now belongs to the new entry.
    other->second->second.rowid = kNoRow;
    other->second = entry;
  } else {
    by_rowid_.emplace(rowid, entry);
  }
  entry->second.rowid = rowid;
  return node;
}

// Finds the node without looking at the row's payload, so the links must have been dropped for
// rows changed since. A hit counts as a use in the current read, which keeps the entry from ageing
// out.
std::shared_ptr<const VeskMemoryNode> ParsedNodes::node_of_row(std::int64_t rowid) {
  auto it = by_rowid_.find(rowid);
  if (it == by_rowid_.end()) return nullptr;
  it->second->second.read = reads_;
  return it->second->second.node;
}

// Only the link goes; the text stays kept and can still be found by its payload.
void ParsedNodes::forget_row(std::int64_t rowid) {
  auto it = by_rowid_.find(rowid);
  if (it == by_rowid_.end()) return;
  it->second->second.rowid = kNoRow;
  by_rowid_.erase(it);
}

void ParsedNodes::forget_rows() {
  for (auto& [rowid, entry] : by_rowid_) entry->second.rowid = kNoRow;
  by_rowid_.clear();
}

// Each kept value carries the connection's total change count at which it was true. The
// constructor notes which of them are current, and the destructor moves just those stamps past the
// writes made in between. With a count of 40 and a write of 3 rows, a stamp of 40 becomes 43,
// while a stamp of 38 stays behind and remains out of date.
AccountedWrite::AccountedWrite(GraphMemoryStore& store) : store_(store) {
  const std::int64_t changes = sqlite3_total_changes64(store.database().handle());
  notes_current_ = store.accounted_changes_ == changes;
  newest_episode_current_ = store.newest_episode_ && store.newest_episode_->changes == changes;
  listing_current_ = store.kept_listing_ && store.kept_listing_->changes == changes;
  counted_fact_current_ = store.counted_fact_ && store.counted_fact_->changes == changes;
  parsed_ = store.parsed_.get();
  if (!parsed_) return;
  current_ =
      parsed_->rows_stamp.total_changes == sqlite3_total_changes64(store.database().handle());
}

AccountedWrite::~AccountedWrite() {
  if (notes_current_)
    store_.accounted_changes_ = sqlite3_total_changes64(store_.database().handle());
  // The value is tested again because it may have been dropped while the write was under way.
  if (newest_episode_current_ && store_.newest_episode_) {
    store_.newest_episode_->changes = sqlite3_total_changes64(store_.database().handle());
  }
  if (listing_current_ && store_.kept_listing_) {
    store_.kept_listing_->changes = sqlite3_total_changes64(store_.database().handle());
  }
  if (counted_fact_current_ && store_.counted_fact_) {
    store_.counted_fact_->changes = sqlite3_total_changes64(store_.database().handle());
  }
  if (parsed_ && current_) {
    parsed_->rows_stamp.total_changes = sqlite3_total_changes64(store_.database().handle());
  }
}

// Needed for a row whose payload the write changes: the destructor marks the links as current, and
// a link left in place would then give the old node.
void AccountedWrite::forget_row(std::int64_t rowid) {
  if (parsed_) parsed_->forget_row(rowid);
}

std::size_t ParsedNodes::PayloadHash::operator()(std::string_view payload) const {
  return payload_ends_hash(payload);
}

// Hashes the length and both ends, so that long payloads cost no more than short ones. Up to 128
// bytes the whole text is hashed; of 1000 bytes only 0 to 63 and 936 to 999 are. Texts of equal
// length that differ only in the middle collide, and the comparison of keys must tell them apart.
std::size_t payload_ends_hash(std::string_view payload) {
  constexpr std::size_t kEnd = 64;
  const std::hash<std::string_view> hash;
  std::size_t h = std::hash<std::size_t>()(payload.size());
  if (payload.size() <= 2 * kEnd) return h ^ (hash(payload) + 0x9e3779b97f4a7c15ULL + (h << 6));
  h ^= hash(payload.substr(0, kEnd)) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= hash(payload.substr(payload.size() - kEnd)) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

StoreResult<std::shared_ptr<const VeskMemoryNode>> ParsedNodes::shared_node(
    std::string_view payload) {
  bool written = false;
  return shared_node(payload, written);
}

// `written` comes back true only for a text that `keep` put in, and false for one parsed here.
StoreResult<std::shared_ptr<const VeskMemoryNode>> ParsedNodes::shared_node(
    std::string_view payload, bool& written) {
  written = false;
  if (auto it = kept_.find(payload); it != kept_.end()) {
    it->second.read = reads_;
    written = it->second.written;
    return it->second.node;
  }
  auto parsed = node_from_payload(payload);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto node = std::make_shared<const VeskMemoryNode>(std::move(*parsed));
  auto& total = process_payload_bytes();
  // The bytes are reserved first and tested after, so two threads cannot both take the last free
  // space. `fetch_add` returns the old total, hence the second addition. Past the bound the
  // reservation is undone and the node is returned without being kept.
  if (total.fetch_add(payload.size()) + payload.size() > kMaxProcessPayloadBytes) {
    total -= payload.size();
    return node;
  }
  payload_bytes_ += payload.size();
  kept_.emplace(std::string(payload), Kept{.node = node, .read = reads_});
  return node;
}

// Does not mark the entry as used, so looking here does not delay its removal.
std::shared_ptr<const VeskMemoryNode> ParsedNodes::kept_node(std::string_view payload) const {
  auto it = kept_.find(payload);
  return it == kept_.end() ? nullptr : it->second.node;
}

void ParsedNodes::keep(std::string_view payload, std::shared_ptr<const VeskMemoryNode> node) {
  // Past the store's own bounds nothing more is kept (a read would let all of them go).
  if (kept_.size() >= kMaxNodes || payload_bytes_ + payload.size() > kMaxPayloadBytes) return;
  // A text kept already stays as it is. The text is looked for once, by its insertion: a
  // written text is new but for a write that changed nothing.
  const auto [entry, added] = kept_.try_emplace(
      std::string(payload), Kept{.node = std::move(node), .read = reads_, .written = true});
  if (!added) return;
  auto& total = process_payload_bytes();
  // The entry is already in the map, so going past the bound means erasing it as well as returning
  // the bytes. `payload_bytes_` has not been raised yet and needs no correction.
  if (total.fetch_add(payload.size()) + payload.size() > kMaxProcessPayloadBytes) {
    total -= payload.size();
    kept_.erase(entry);
    return;
  }
  payload_bytes_ += payload.size();
}

void ParsedNodes::asked_for(std::string_view payload) {
  if (auto it = kept_.find(payload); it != kept_.end()) it->second.read = reads_;
}

void ParsedNodes::end_read() {
  // `read` is the number of the read now ending; later uses are stamped with the next one.
  const auto read = reads_++;
  // Recall asks for a few kinds one read each: what none of the latest reads wanted goes (an
  // episode that left the newest hundred is not asked for again), so that the kept nodes are
  // those recall reads, not all it ever read.
  constexpr std::uint64_t kRecentReads = 8;
  if (read >= kRecentReads) {
    std::size_t dropped = 0;
    std::erase_if(kept_, [&](const auto& entry) {
      // When read 10 ends, entries last used in read 2 or before go and those of reads 3 to 10
      // stay. Adding on the left avoids an unsigned subtraction that could wrap.
      const bool old = entry.second.read + kRecentReads <= read;
      if (old) {
        dropped += entry.first.size();
        // The link must go with its entry, or `by_rowid_` would point at freed memory.
        if (entry.second.rowid != kNoRow) by_rowid_.erase(entry.second.rowid);
      }
      return old;
    });
    payload_bytes_ -= dropped;
    process_payload_bytes() -= dropped;
  }
  // `shared_node` does not test the store's own bounds, so a read may overshoot them until here.
  // Exactly at a bound everything stays; beyond it all is dropped and parsed anew when next asked
  // for.
  if (kept_.size() > kMaxNodes || payload_bytes_ > kMaxPayloadBytes) forget_all();
}

StoreResult<std::vector<VeskMemoryNode>> read_nodes(velmiros::base::Database& db,
                                                    std::string_view sql,
                                                    const std::vector<Binding>& bindings,
                                                    ParsedNodes& parsed) {
  auto shared = read_shared_nodes(db, sql, bindings, parsed);
  if (!shared) return std::unexpected(std::move(shared.error()));
  std::vector<VeskMemoryNode> nodes;
  nodes.reserve(shared->size());
  // Callers get copies of their own, as the kept nodes are shared and const.
  for (const auto& node : *shared) nodes.push_back(*node);
  return nodes;
}

StoreResult<std::vector<std::shared_ptr<const VeskMemoryNode>>> read_shared_nodes(
    velmiros::base::Database& db, std::string_view sql, const std::vector<Binding>& bindings,
    ParsedNodes& parsed) {
  auto stmt = prepare(db, sql, bindings);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::shared_ptr<const VeskMemoryNode>> nodes;
  auto read = for_each_shared_node(*stmt, parsed, [&](std::shared_ptr<const VeskMemoryNode> node) {
    nodes.push_back(std::move(node));
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return nodes;
}

// Steps once and ignores later rows. No row gives an empty optional, not an error, while a first
// row that cannot be read fails the call instead of trying the next.
StoreResult<std::optional<VeskMemoryNode>> read_first_node(velmiros::base::Database& db,
                                                           std::string_view sql,
                                                           const std::vector<Binding>& bindings) {
  auto stmt = prepare(db, sql, bindings);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(StoreError::sqlite(row.error()));
  if (!*row) return std::optional<VeskMemoryNode>();
  auto payload = text_column(*stmt, 0);
  if (!payload) return std::unexpected(payload.error());
  auto node = node_from_payload(*payload);
  if (!node) return std::unexpected(node.error());
  return std::optional<VeskMemoryNode>(std::move(*node));
}

}  // namespace vesk::memory::store_rows
