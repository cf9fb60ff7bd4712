// An agent's memory graph as the turn and the graph-extractor pass read it, kept beside the
// store and brought up to date from the node rows changed since its last use, so that a turn
// over a graph of thousands of nodes parses only the rows written since the one before:
//
//   auto& index = agent_graph_index(store, agent_id);
//   if (auto synced = index.sync(store); !synced) ...  // the store's read error
//   if (index.any_unreadable()) ...                       // read the graph in full instead
//   for (const auto* row : index.own_of_kind("semantic")) ...
//
// Each row keeps what its readers derive from its node (the persona signals, the ranking's and
// the detector's inputs), not the node itself. A row whose payload does not read is kept as
// unreadable; the readers then take the full reads, which fail as they always did.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vesk/memory/graph_store.hpp"
#include "vesk/runtime/persona/memory_ranking.hpp"
#include "vesk/runtime/persona/persona_axes.hpp"
#include "vesk/runtime/persona/turn_signals.hpp"

namespace vesk::runtime {

// What the memory block ranks a fact by; `key` is fact_dedupe_key of its text.
struct RecalledFact {
  float confidence = 0;
  std::uint64_t last_referenced_at = 0;
  std::uint32_t reference_count = 0;
  std::uint32_t recurrence_count = 0;
  std::string key;
};

class AgentGraphIndex {
 public:
  struct Row {
    std::int64_t rowid = 0;
    std::string kind;            // the row's node_type
    std::int64_t timestamp = 0;  // the row's time
    bool integer_time = true;    // held as an integer (a cell of another class orders otherwise)
    memory::Uuid id;
    bool own = false;  // the node's agent is the index's
    bool unreadable = false;
    // The stored payload's length and hash, when it is text: a row read again with the same
    // columns derives the same, and is kept as it is.
    std::optional<std::pair<std::size_t, std::size_t>> payload_print;
    std::vector<RawSignal> signals;  // extract_node_signals of the node
    // A fact's.
    FactRankFeatures rank;
    float rank_without_topics = 0;  // its score for a message without topics: the vitals terms
    bool owes_recurrence = false;   // referenced again since its recurrence was last counted
    std::optional<TopicFact> topic;
    std::optional<RecalledFact> recalled;  // none for a row of the kind that holds no fact
    // An episode's.
    std::int64_t episode_time = 0;
    std::optional<EpisodeFeatures> episode;
    std::vector<std::string> emitted;  // its "det:" and other persona tags
  };

  explicit AgentGraphIndex(std::string agent_id) : agent_id_(std::move(agent_id)) {}

  // Brings the rows up to date with the store: the rows changed since the last call read
  // again, or all of them when those are not known. After a sync that failed the next reads
  // them all.
  memory::StoreResult<void> sync(memory::GraphMemoryStore& store);

  bool any_unreadable() const { return unreadable_ > 0; }
  std::size_t own_nodes() const { return own_count_; }
  // The agent's rows of `kind`, newest first (rows of one time in the order they were stored),
  // as a read of the kind ordered by time lists them.
  std::vector<const Row*> own_of_kind(std::string_view kind) const;
  bool any_own_of_kind(std::string_view kind) const;
  // The rows of `kind`, the agent's and any other's, at or after `since`, newest first and at
  // most `limit`: the rows a read of the kind since that time, ordered by time and limited,
  // lists. None when the index cannot tell them (a row that does not read, or one of the kind
  // whose time is no integer): read the store then.
  std::optional<std::vector<const Row*>> newest_of_kind_since(std::string_view kind,
                                                              std::int64_t since,
                                                              std::size_t limit) const;
  // The agent's episodes oldest first by the episode's own time, ties in the order above.
  std::vector<const Row*> own_episodes_oldest_first() const;
  // The agent's facts that owe a recurrence count, newest first.
  std::vector<const Row*> facts_owing_recurrence() const;
  // The rowids of the agent's `limit` facts best for `query`, best first, as
  // rank_semantics_by_topic ranks all of them (read in rowid order).
  std::vector<std::int64_t> top_facts(std::string_view query, std::size_t limit) const;

  // The mark at which the agent's edges were last found to have no end missing.
  std::optional<memory::GraphMemoryStore::ChangesMark> edges_checked;

  // How many rows the last sync read (for the tests: a sync after a few writes reads a few).
  std::size_t last_rows_read() const { return last_rows_read_; }
  // How many syncs read the whole graph (for the tests: a write the index was told of is
  // read as its rows, not as a new reading of the graph).
  std::size_t rebuilds() const { return rebuilds_; }

 private:
  // A row by its time and rowid, with the row itself (the rows never move in their map), so
  // that a list by kind is made without looking each row up.
  struct TimeKey {
    std::int64_t time = 0;
    std::int64_t rowid = 0;
    const Row* row = nullptr;
  };
  struct TimeOrder {
    bool operator()(const TimeKey& a, const TimeKey& b) const {
      if (a.time != b.time) return a.time > b.time;
      return a.rowid < b.rowid;
    }
  };
  // The same order backwards: the lists by kind are kept oldest first, so that a new row, the
  // newest, is added at their end.
  struct OldestFirst {
    bool operator()(const TimeKey& a, const TimeKey& b) const { return TimeOrder{}(b, a); }
  };
  // Keys of distinct rows sorted by `Order` in one array: a list of thousands is walked
  // without a pointer chase for each key.
  template <typename Key, typename Order>
  class SortedKeys {
   public:
    void insert(const Key& key) {
      keys_.insert(std::upper_bound(keys_.begin(), keys_.end(), key, Order{}), key);
    }
    // Many keys at once (a graph read whole): added in any order, then sorted once.
    void add_unsorted(const Key& key) { keys_.push_back(key); }
    void sort() { std::sort(keys_.begin(), keys_.end(), Order{}); }
    void erase(const Key& key) {
      auto at = std::lower_bound(keys_.begin(), keys_.end(), key, Order{});
      if (at != keys_.end() && !Order{}(key, *at)) keys_.erase(at);
    }
    bool empty() const { return keys_.empty(); }
    std::size_t size() const { return keys_.size(); }
    auto begin() const { return keys_.begin(); }
    auto end() const { return keys_.end(); }
    auto rbegin() const { return keys_.rbegin(); }
    auto rend() const { return keys_.rend(); }

   private:
    std::vector<Key> keys_;
  };
  // The agent's episodes by the episode's own time, ties in the order of TimeOrder.
  struct EpisodeKey {
    std::int64_t episode_time = 0;
    TimeKey key;
  };
  struct EpisodeOrder {
    bool operator()(const EpisodeKey& a, const EpisodeKey& b) const {
      if (a.episode_time != b.episode_time) return a.episode_time < b.episode_time;
      return TimeOrder{}(a.key, b.key);
    }
  };
  struct RankKey {
    float score = 0;
    std::uint32_t recurrence = 0;
    std::int64_t rowid = 0;
  };
  struct RankOrder {
    bool operator()(const RankKey& a, const RankKey& b) const;
  };
  void clear();
  memory::StoreResult<void> rebuild(memory::GraphMemoryStore& store);
  memory::StoreResult<void> reload(memory::GraphMemoryStore& store, std::int64_t rowid);
  void erase(std::int64_t rowid);
  void insert(Row row);
  // While the graph is read whole, the lists by time are sorted once at its end.
  bool reading_whole_ = false;

  std::string agent_id_;
  std::optional<memory::GraphMemoryStore::ChangesMark> mark_;
  // The position the next sync reads from when the transaction its last sync ran in has ended
  // by then: rows that transaction changed may have been rolled back to a savepoint.
  std::optional<std::uint64_t> transaction_start_;
  std::unordered_map<std::int64_t, Row> rows_;
  std::size_t unreadable_ = 0;
  std::size_t own_count_ = 0;
  using TimeSet = std::set<TimeKey, TimeOrder>;
  using KindRows = SortedKeys<TimeKey, OldestFirst>;
  std::map<std::string, KindRows, std::less<>> by_kind_;
  // Other agents' rows by kind (a graph's file seldom holds any), and the rows of each kind
  // whose time is no integer.
  std::map<std::string, KindRows, std::less<>> others_by_kind_;
  std::map<std::string, std::size_t, std::less<>> odd_times_by_kind_;
  TimeSet owing_;
  SortedKeys<EpisodeKey, EpisodeOrder> episodes_by_time_;
  // The agent's facts by their score without topics, and by recurrence alone.
  std::set<RankKey, RankOrder> by_vitals_;
  std::set<RankKey, RankOrder> by_recurrence_;
  // The agent's facts by each lower-cased topic piece and "topic:" tag they hold.
  std::unordered_map<std::string, std::set<std::int64_t>> by_topic_;
  std::size_t last_rows_read_ = 0;
  std::size_t rebuilds_ = 0;
};

// The index of `agent_id`'s graph kept with `store` (made empty at the first call).
AgentGraphIndex& agent_graph_index(memory::GraphMemoryStore& store, std::string_view agent_id);

// The node of row `rowid`, or none when the row is gone.
memory::StoreResult<std::optional<memory::VeskMemoryNode>> read_node_at_row(
    memory::GraphMemoryStore& store, std::int64_t rowid);

}  // namespace vesk::runtime
