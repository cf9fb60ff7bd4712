// The index of an agent's graph: its rows read once and kept by rowid, each with what the turn
// and the pass derive from its node, brought up to date from the rows changed since.
#include "vesk/runtime/persona/agent_graph_index.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "velmiros/base/result.hpp"
#include "vesk/memory/memory_node.hpp"

namespace vesk::runtime {

namespace {

namespace vm = vesk::memory;
using velmiros::base::ColumnType;
using Mark = vm::GraphMemoryStore::ChangesMark;

// Both queries give kind, time and payload as columns 0, 1 and 2, the positions that
// payload_print, same_row and row_of read by number; a column can only move in both queries and in
// those functions together.
constexpr std::string_view kRowSql =
    "SELECT node_type, timestamp, payload FROM vesk_graph_nodes WHERE rowid = ?1";
// There is no filter on the agent: rows of other agents are indexed too, as newest_of_kind_since
// merges them in. The rowid comes last so that the first three columns keep their positions.
constexpr std::string_view kAllRowsSql =
    "SELECT node_type, timestamp, payload, rowid FROM vesk_graph_nodes";

vm::StoreError index_sqlite_error(const velmiros::base::SqliteError& error) {
  return vm::StoreError::sqlite(error);
}

// Size and hash stand for the payload, so the index can notice a changed row without keeping its
// text. Payloads equal in both count as the same; a payload that is not text has no print.
std::optional<std::pair<std::size_t, std::size_t>> payload_print(velmiros::base::Statement& stmt) {
  if (stmt.column_type(2) != ColumnType::Text) return std::nullopt;
  const auto payload = stmt.column_text_view(2);
  return std::pair{payload.size(), std::hash<std::string_view>{}(payload)};
}

// Whether the row as the statement reads it is the row kept: the same kind, time and payload.
bool same_row(velmiros::base::Statement& stmt, const AgentGraphIndex::Row& kept) {
  // With no print there is nothing to compare, so the row counts as changed and is read again.
  if (!kept.payload_print) return false;
  const auto kind =
      stmt.column_type(0) == ColumnType::Text ? stmt.column_text_view(0) : std::string_view();
  return kind == kept.kind && stmt.column_int64(1) == kept.timestamp &&
         (stmt.column_type(1) == ColumnType::Integer) == kept.integer_time &&
         payload_print(stmt) == kept.payload_print;
}

// The row's columns as the index keeps them; `payload` is read as the node, the one the store
// holds parsed from it where it does (the rows a turn has just written, mostly).
AgentGraphIndex::Row row_of(vm::GraphMemoryStore& store, velmiros::base::Statement& stmt,
                            std::int64_t rowid, std::string_view agent_id) {
  AgentGraphIndex::Row row;
  row.rowid = rowid;
  row.kind = stmt.column_type(0) == ColumnType::Text ? stmt.column_text(0) : std::string();
  row.timestamp = stmt.column_int64(1);
  row.integer_time = stmt.column_type(1) == ColumnType::Integer;
  if (stmt.column_type(2) != ColumnType::Text) {
    // The row is still returned and kept: insert counts it in unreadable_, and
    // newest_of_kind_since gives no answer while that count is above zero.
    row.unreadable = true;
    return row;
  }
  // Taken before the parse, so text that does not parse as a node has a print too and is not
  // parsed again while it stays the same.
  row.payload_print = payload_print(stmt);
  const auto payload = stmt.column_text_view(2);
  auto kept = store.parsed_node_of(payload);
  std::optional<vm::VeskMemoryNode> parsed;
  if (!kept) {
    auto read = vm::memory_node_from_stored_json(payload);
    if (!read) {
      row.unreadable = true;
      return row;
    }
    parsed = std::move(*read);
  }
  const vm::VeskMemoryNode* node = kept ? kept.get() : &*parsed;
  row.id = node->id;
  // The owner is taken from the node inside the payload, as the queries select no agent column.
  row.own = node->agent_id == agent_id;
  row.signals = extract_node_signals(*node);
  if (const auto* fact = std::get_if<vm::SemanticNode>(&node->node_type)) {
    row.rank = fact_rank_features(*node);
    // Without topics only the vitals terms are left. For a fact that shares no topic with a
    // message this is its whole score, which lets top_facts take such facts straight from
    // by_vitals_.
    row.rank_without_topics = fact_topic_score(row.rank, {});
    row.owes_recurrence = fact->reference_count > fact->last_ref_snapshot;
    if (auto key = fact_topic_key(*fact)) {
      row.topic = TopicFact{std::move(*key), fact->recurrence_count, fact->source_turn_id};
    }
    row.recalled = RecalledFact{.confidence = fact->confidence,
                                .last_referenced_at = fact->last_referenced_at,
                                .reference_count = fact->reference_count,
                                .recurrence_count = fact->recurrence_count,
                                .key = fact_dedupe_key(fact->fact)};
  } else if (const auto* episode = std::get_if<vm::EpisodicNode>(&node->node_type)) {
    row.episode_time = episode->timestamp;
    row.episode = episode_features(*node, *episode);
    row.emitted = episode->persona_signals_emitted;
  } else {
    // The ranking reads a row of the facts' kind that holds another node as no fact.
    row.rank = fact_rank_features(*node);
  }
  return row;
}

// A score that is no number sorts last rather than breaking the order.
float sortable(float score) {
  // NaN is neither above nor below any score, so as a key it would tie with scores that are
  // themselves ordered. insert and erase both have to map it this way, or erase would not find the
  // key.
  return std::isnan(score) ? -INFINITY : score;
}

}  // namespace

// Best first. The rowid decides last, so facts equal in score and recurrence remain separate keys.
// by_recurrence_ uses the same order with a score of 0 throughout, which leaves recurrence and
// rowid to decide.
bool AgentGraphIndex::RankOrder::operator()(const RankKey& a, const RankKey& b) const {
  if (a.score != b.score) return a.score > b.score;
  if (a.recurrence != b.recurrence) return a.recurrence > b.recurrence;
  return a.rowid < b.rowid;
}

void AgentGraphIndex::clear() {
  rows_.clear();
  by_kind_.clear();
  others_by_kind_.clear();
  odd_times_by_kind_.clear();
  owing_.clear();
  episodes_by_time_ = {};
  by_vitals_.clear();
  by_recurrence_.clear();
  by_topic_.clear();
  unreadable_ = 0;
  own_count_ = 0;
  // What was found about the edges rested on the rows dropped here, so it goes with them.
  edges_checked.reset();
}

// Undoes insert by building each key again from the kept row, so the fields that go into keys must
// not change while the row is in rows_. A rowid that is not indexed is ignored.
void AgentGraphIndex::erase(std::int64_t rowid) {
  auto found = rows_.find(rowid);
  if (found == rows_.end()) return;
  const Row& row = found->second;
  if (row.unreadable) --unreadable_;
  if (!row.integer_time) {
    if (auto odd = odd_times_by_kind_.find(row.kind); odd != odd_times_by_kind_.end()) {
      // The entry has to go at zero, as newest_of_kind_since asks only whether the kind is
      // present, not how many rows it counts.
      if (--odd->second == 0) odd_times_by_kind_.erase(odd);
    }
  }
  // This key carries no row pointer, unlike the one insert builds; the time and the rowid have to
  // be enough to find the entry.
  const TimeKey key{row.timestamp, row.rowid};
  if (!row.own && !row.unreadable) {
    if (auto kind = others_by_kind_.find(row.kind); kind != others_by_kind_.end()) {
      kind->second.erase(key);
    }
  }
  if (row.own) {
    --own_count_;
    if (auto kind = by_kind_.find(row.kind); kind != by_kind_.end()) kind->second.erase(key);
    if (row.kind == "episode") episodes_by_time_.erase({row.episode_time, key});
    if (row.kind == "semantic") {
      owing_.erase(key);
      by_vitals_.erase({sortable(row.rank_without_topics), row.rank.recurrence, row.rowid});
      by_recurrence_.erase({0, row.rank.recurrence, row.rowid});
      for (const auto& piece : row.rank.topic_pieces) by_topic_[piece].erase(row.rowid);
      for (const auto& tag : row.rank.topic_tags) by_topic_[tag].erase(row.rowid);
    }
  }
  // This comes last, as `row` refers to the entry removed here.
  rows_.erase(found);
}

// The rowid must not be indexed already: insert_or_assign would replace the row but leave behind
// the keys made from the old one. rebuild clears everything first and reload erases first.
void AgentGraphIndex::insert(Row kept) {
  const auto rowid = kept.rowid;
  const Row& row = rows_.insert_or_assign(rowid, std::move(kept)).first->second;
  if (row.unreadable) ++unreadable_;
  if (!row.integer_time) ++odd_times_by_kind_[row.kind];
  // The key points at the row inside rows_, so it can be made only after the row has been moved
  // there. Readers then reach the row from the key without a lookup.
  const TimeKey key{row.timestamp, row.rowid, &row};
  // During a rebuild the time-ordered lists are only appended to and are sorted once at the end;
  // at other times each key goes straight to its place.
  const auto add = [&](auto& keys, const auto& added) {
    if (reading_whole_) {
      keys.add_unsorted(added);
    } else {
      keys.insert(added);
    }
  };
  if (!row.own && !row.unreadable) add(others_by_kind_[row.kind], key);
  if (row.own) {
    ++own_count_;
    add(by_kind_[row.kind], key);
    if (row.kind == "episode") add(episodes_by_time_, EpisodeKey{row.episode_time, key});
    // This goes by the stored kind, so a semantic row that holds another node is ranked as well,
    // with the features of a node that is no fact.
    if (row.kind == "semantic") {
      if (row.owes_recurrence) owing_.insert(key);
      by_vitals_.insert({sortable(row.rank_without_topics), row.rank.recurrence, row.rowid});
      by_recurrence_.insert({0, row.rank.recurrence, row.rowid});
      for (const auto& piece : row.rank.topic_pieces) by_topic_[piece].insert(row.rowid);
      for (const auto& tag : row.rank.topic_tags) by_topic_[tag].insert(row.rowid);
    }
  }
}

vm::StoreResult<void> AgentGraphIndex::rebuild(vm::GraphMemoryStore& store) {
  clear();
  ++rebuilds_;
  auto stmt = store.database().prepare(kAllRowsSql);
  if (!stmt) return std::unexpected(index_sqlite_error(stmt.error()));
  reading_whole_ = true;
  // The reading sits in a lambda so that a failed step still passes through the lines below: the
  // flag is reset and the lists are sorted, even when only part of the rows came in.
  const auto read = [&]() -> vm::StoreResult<void> {
    while (true) {
      auto step = stmt->step();
      if (!step) return std::unexpected(index_sqlite_error(step.error()));
      if (!*step) return {};
      insert(row_of(store, *stmt, stmt->column_int64(3), agent_id_));
      ++last_rows_read_;
    }
  };
  auto done = read();
  reading_whole_ = false;
  for (auto& [kind, keys] : by_kind_) keys.sort();
  for (auto& [kind, keys] : others_by_kind_) keys.sort();
  episodes_by_time_.sort();
  return done;
}

// A failure drops the row instead of keeping a copy that may be stale. The error also ends the
// sync before it sets a new mark, so the next sync rebuilds the index.
vm::StoreResult<void> AgentGraphIndex::reload(vm::GraphMemoryStore& store, std::int64_t rowid) {
  auto stmt = store.database().prepare(kRowSql);
  if (!stmt) {
    erase(rowid);
    return std::unexpected(index_sqlite_error(stmt.error()));
  }
  if (auto bound = stmt->bind_int64(1, rowid); !bound) {
    erase(rowid);
    return std::unexpected(index_sqlite_error(bound.error()));
  }
  auto step = stmt->step();
  if (!step) {
    erase(rowid);
    return std::unexpected(index_sqlite_error(step.error()));
  }
  ++last_rows_read_;
  // A row changed and changed back, or read again as its transaction ended (the rows a sync
  // read inside a transaction are read again after it), holds what the index keeps of it.
  if (*step) {
    if (auto kept = rows_.find(rowid); kept != rows_.end() && same_row(*stmt, kept->second)) {
      return {};
    }
  }
  // A row that is gone from the table is erased here and not inserted again.
  erase(rowid);
  if (*step) insert(row_of(store, *stmt, rowid, agent_id_));
  return {};
}

// Reads only the rows changed since the last mark. Without a usable mark, or when `changed` comes
// back empty-handed (no value, as opposed to an empty list), the whole table is read.
vm::StoreResult<void> AgentGraphIndex::sync(vm::GraphMemoryStore& store) {
  last_rows_read_ = 0;
  const auto now = store.changes_mark();
  std::optional<std::vector<std::int64_t>> changed;
  if (mark_ && now) {
    Mark since = *mark_;
    // The transaction the last sync ran in has ended: what it changed is read again, as a
    // savepoint rolled back inside it may have changed it back.
    if (transaction_start_ && now->transaction_ends != mark_->transaction_ends) {
      // If the last mark stood at position 40 and its transaction had started at 25, the changes
      // are read again from 25 once that transaction has ended.
      since.node_position = std::min(since.node_position, *transaction_start_);
    }
    changed = store.changed_node_rows_since(since);
  }
  // Dropped before any row is read: if a reload or the rebuild fails, the index may be half
  // updated, and the missing mark makes the next sync rebuild it.
  mark_.reset();
  if (changed) {
    for (const auto rowid : *changed) VELMIROS_TRY_STATUS(reload(store, rowid));
  } else {
    VELMIROS_TRY_STATUS(rebuild(store));
  }
  mark_ = store.changes_mark();
  transaction_start_.reset();
  // Kept only when the sync ran inside a transaction, so the wider reading above applies to that
  // case alone.
  if (mark_ && mark_->in_transaction) transaction_start_ = mark_->transaction_start;
  return {};
}

// Newest first, as the list is walked from its back. The pointers lead into rows_, so they hold
// only until a sync replaces or erases the rows.
std::vector<const AgentGraphIndex::Row*> AgentGraphIndex::own_of_kind(std::string_view kind) const {
  std::vector<const Row*> out;
  auto found = by_kind_.find(kind);
  if (found == by_kind_.end()) return out;
  out.reserve(found->second.size());
  for (auto key = found->second.rbegin(); key != found->second.rend(); ++key) {
    out.push_back(key->row);
  }
  return out;
}

bool AgentGraphIndex::any_own_of_kind(std::string_view kind) const {
  auto found = by_kind_.find(kind);
  return found != by_kind_.end() && !found->second.empty();
}

// Covers the rows of all agents, not just the index's own. No value means the index cannot answer:
// a row that is unreadable may belong to the result, and a time that is not an integer has no
// reliable place in the order. An empty list, by contrast, means that nothing matched.
std::optional<std::vector<const AgentGraphIndex::Row*>> AgentGraphIndex::newest_of_kind_since(
    std::string_view kind, std::int64_t since, std::size_t limit) const {
  if (unreadable_ > 0 || odd_times_by_kind_.contains(kind)) return std::nullopt;
  std::vector<const Row*> out;
  static const KindRows kNone;
  const auto own_kind = by_kind_.find(kind);
  const auto other_kind = others_by_kind_.find(kind);
  const KindRows& own = own_kind == by_kind_.end() ? kNone : own_kind->second;
  const KindRows& others = other_kind == others_by_kind_.end() ? kNone : other_kind->second;
  // Both lists in the store's order (time descending, then rowid), merged.
  auto a = own.rbegin();
  auto b = others.rbegin();
  const TimeOrder before;
  while (out.size() < limit) {
    const bool take_a = a != own.rend() && (b == others.rend() || before(*a, *b));
    if (!take_a && b == others.rend()) break;
    const TimeKey& key = take_a ? *a++ : *b++;
    // Both lists run from new to old, so once the newest key left is too old the rest are too. Own
    // times 50 and 30 with another agent's 40 and `since` 35 give 50, 40 and then stop at 30.
    if (key.time < since) break;
    out.push_back(key.row);
  }
  return out;
}

// Ordered by the time inside the episode node, which is kept apart from the row's timestamp
// column.
std::vector<const AgentGraphIndex::Row*> AgentGraphIndex::own_episodes_oldest_first() const {
  std::vector<const Row*> out;
  out.reserve(episodes_by_time_.size());
  for (const auto& episode : episodes_by_time_) out.push_back(episode.key.row);
  return out;
}

std::vector<const AgentGraphIndex::Row*> AgentGraphIndex::facts_owing_recurrence() const {
  std::vector<const Row*> out;
  out.reserve(owing_.size());
  for (const auto& key : owing_) out.push_back(key.row);
  return out;
}

// Gives the rowids that rank_semantics_by_topic would put first if it were handed the same facts
// in rowid order, but scores only those that can make the list.
std::vector<std::int64_t> AgentGraphIndex::top_facts(std::string_view query,
                                                     std::size_t limit) const {
  std::vector<std::int64_t> out;
  if (limit == 0) return out;
  const auto topics = query_topics(query);
  if (!ranks_by_topic(query, topics)) {
    // By recurrence alone, ties in rowid order.
    for (const auto& key : by_recurrence_) {
      if (out.size() == limit) break;
      out.push_back(key.rowid);
    }
    return out;
  }
  // The facts that hold one of the message's topics, each scored in full; of the others only
  // the best `limit` by their score without topics can be among the answer.
  std::set<std::int64_t> matched;
  for (const auto& topic : topics) {
    auto found = by_topic_.find(topic);
    if (found != by_topic_.end()) matched.insert(found->second.begin(), found->second.end());
  }
  std::vector<RankKey> candidates;
  for (const auto rowid : matched) {
    const Row& row = rows_.at(rowid);
    candidates.push_back({fact_topic_score(row.rank, topics), row.rank.recurrence, rowid});
  }
  std::size_t others = 0;
  // by_vitals_ runs best first, so a fact without a matching topic that comes after `limit` others
  // of its sort cannot reach the answer. With a limit of 3 and 2 matched facts, at most 5
  // candidates are sorted.
  for (const auto& key : by_vitals_) {
    if (others == limit) break;
    if (matched.contains(key.rowid)) continue;
    const Row& row = rows_.at(key.rowid);
    candidates.push_back({row.rank_without_topics, row.rank.recurrence, key.rowid});
    ++others;
  }
  // The ranking's own order: a stable sort of the rowid order by score, then recurrence.
  std::sort(candidates.begin(), candidates.end(),
            [](const RankKey& a, const RankKey& b) { return a.rowid < b.rowid; });
  std::stable_sort(candidates.begin(), candidates.end(), [](const RankKey& a, const RankKey& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.recurrence > b.recurrence;
  });
  for (std::size_t i = 0; i < candidates.size() && out.size() < limit; ++i) {
    out.push_back(candidates[i].rowid);
  }
  return out;
}

// The indexes are attached to the store, one per agent id, so later calls with the same store find
// the same index. It is returned as it was left: nothing is read from the table until sync is
// called.
AgentGraphIndex& agent_graph_index(vm::GraphMemoryStore& store, std::string_view agent_id) {
  using Indexes = std::map<std::string, AgentGraphIndex, std::less<>>;
  // The address of this static is the key, not its value, so it has to be one object for all
  // calls.
  static const char kKey = 0;
  auto& indexes = store.attached<Indexes>(&kKey, [] { return std::make_shared<Indexes>(); });
  auto found = indexes.find(agent_id);
  if (found == indexes.end()) {
    found = indexes.emplace(std::string(agent_id), AgentGraphIndex(std::string(agent_id))).first;
  }
  return found->second;
}

// Parses the node afresh from the table, past the index. A missing row is a success with an empty
// optional; a failed statement or a payload that does not parse is an error.
vm::StoreResult<std::optional<vm::VeskMemoryNode>> read_node_at_row(vm::GraphMemoryStore& store,
                                                                    std::int64_t rowid) {
  auto stmt = store.database().prepare("SELECT payload FROM vesk_graph_nodes WHERE rowid = ?1");
  if (!stmt) return std::unexpected(index_sqlite_error(stmt.error()));
  if (auto bound = stmt->bind_int64(1, rowid); !bound) {
    return std::unexpected(index_sqlite_error(bound.error()));
  }
  auto step = stmt->step();
  if (!step) return std::unexpected(index_sqlite_error(step.error()));
  if (!*step) return std::optional<vm::VeskMemoryNode>();
  auto node = vm::memory_node_from_stored_json(stmt->column_text_view(0));
  if (!node) return std::unexpected(vm::StoreError::invalid_row(node.error().json_text()));
  return std::optional<vm::VeskMemoryNode>(std::move(*node));
}

}  // namespace vesk::runtime
